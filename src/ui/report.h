// Error reporting shared by every command: the program's name, the
// reporters, and the one out-of-memory path.
//
// Two reporters end the process: config_error (cli/config.h, status 1,
// prefixed with the configuration path) and fatal_error (status 2).
// Everything else below the commands returns 0 or -1 (or a verdict) and
// leaves the wording to the command.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "io/text.h"

// Command-line word 0, exactly as typed; every diagnostic starts with it.
const char* program_name();
void set_program_name(const char* name);


// "<program>: " + prefix + the message + "\n" on stderr (the progress line
// taken off first), then exit(status): the one way a reporter ends the
// process (fatal_error here, config_error in cli/config.h).
[[noreturn]] void report_and_exit(int status, const char* prefix, const char* fmt, va_list ap);

// "<program>: <message>\n" on stderr, then exit(2).
[[noreturn]] void fatal_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The same line as fatal_error, without ending the process: for a command
// that returns its failure status itself (so a test can run it in process).
void report_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Whether standard error is a terminal, where a person reads it: the
// aids for one (the progress line, hints) are shown only then, so that a
// pipe or a file gets exactly the documented output.
bool stderr_is_terminal();

// "<program>: hint: <text>\n" on stderr for each of hints, once standard
// output is flushed and the progress line taken off: what a person is told
// to do next, after a command's own output.
void print_hints(std::span<const std::string> hints);

// The single out-of-memory path: prints "out of memory" and exits 2.
[[noreturn]] void out_of_memory();

// A new buffer of at least size bytes (1 for a request of 0), never null:
// failure is out_of_memory(). For raw buffers outside the standard
// containers, which report failure through the same path.
std::unique_ptr<std::uint8_t[]> alloc_or_die(std::size_t size);

// Installs a new-handler so that any failed operator new (every std container
// included) ends in out_of_memory() instead of an exception.
void install_out_of_memory_handler();
