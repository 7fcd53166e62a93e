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
