// planestore-scrub's entry point; the driver is in scrub_driver.cc.
#include "cli/driver.h"
#include "ui/report.h"

int main(int argc, char** argv) { return run_program(argc, argv, scrub_main, scrub_output_failed); }
