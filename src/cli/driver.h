// The two programs' drivers, in the library so that a test can run either
// whole in a child process (its signals and exit included) as main does.
#pragma once

// planestore: the command line, the configuration, one command; the exit
// status.
int planestore_main(int argc, char** argv);

// planestore-scrub: its options, the configuration, the scrub; the exit
// status.
int scrub_main(int argc, char** argv);

// What a run's status becomes when its result never reached standard
// output: each program's own order of statuses.
int planestore_output_failed(int status);
int scrub_output_failed(int status);

// What both programs' main() does around their run: descriptors 0, 1 and
// 2 made sure to be open before anything else is (so no volume file can
// become one of them), the out-of-memory handler, the interrupt handlers
// (io/interrupt.h), standard output flushed line by line (so results and
// diagnostics sent to one place come out in order), every allocation
// failure to out_of_memory(), and a result that never reached standard
// output made a failure (output_failed gives the status then). A run a
// signal interrupted ends by that signal once it has cleaned up. Returns
// the exit status.
int run_program(int argc, char** argv, int (*run)(int, char**), int (*output_failed)(int status));

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed: for
// reading where a program would write and writing where it would read, so
// that using one fails instead of touching a file. Exits 2 when it cannot.
void open_standard_descriptors();
