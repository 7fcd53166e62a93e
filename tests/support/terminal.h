// Runs a program with its standard input, output and error on a new
// pseudo-terminal, as a person at a terminal would: for the aids shown
// only there (the progress line, hints).
#pragma once

#include <functional>
#include <string>
#include <vector>

// The terminal's width.
inline constexpr int kTerminalColumns = 60;

// Runs program with argv (argv[0] as the user would type it) in dir with
// all three descriptors on a new terminal of kTerminalColumns columns in
// raw mode (a newline stays a newline), and returns everything the run
// wrote to it; status is the exit status, or 128 + the signal.
std::string run_on_terminal(const std::string& dir, const char* program, const std::vector<std::string>& argv,
                            int& status);

// The same with planestore run whole in the forked child, as its main()
// does, after setup (a fault armed, say), with one worker thread.
std::string run_forked_on_terminal(const std::string& dir, const std::vector<std::string>& argv,
                                   const std::function<void()>& setup, int& status);
