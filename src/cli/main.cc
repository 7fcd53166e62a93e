// planestore's entry point; the driver is in driver.cc.
#include "cli/driver.h"
#include "ui/report.h"

int main(int argc, char** argv) { return run_program(argc, argv, planestore_main, planestore_output_failed); }
