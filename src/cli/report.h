// Error reporting shared by every command.
//
// Two reporters end the process: config_error (status 1, prefixed with the
// configuration path) and fatal_error (status 2). Everything else below the
// commands returns 0 or -1 and leaves the wording to the command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct volume_config;

// Command-line word 0, exactly as typed; every diagnostic starts with it.
const char* program_name();
void set_program_name(const char* name);

// "<program>: <config_path>: <message>\n" on stderr, then exit(1).
[[noreturn]] void config_error(const volume_config& cfg, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// "<program>: <message>\n" on stderr, then exit(2).
[[noreturn]] void fatal_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The same line as fatal_error, without ending the process: for a command
// that returns its failure status itself (so a test can run it in process).
void report_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The single out-of-memory path: prints "out of memory" and exits 2.
[[noreturn]] void out_of_memory();

// A new buffer of at least size bytes (1 for a request of 0), never null:
// failure is out_of_memory(). For raw buffers outside the standard
// containers, which report failure through the same path.
std::unique_ptr<std::uint8_t[]> alloc_or_die(std::size_t size);

// Installs a new-handler so that any failed operator new (every std container
// included) ends in out_of_memory() instead of an exception.
void install_out_of_memory_handler();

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

// printf into a std::string.
std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// text as it may be shown on a terminal or in a line-oriented listing: each
// control byte (below 0x20, and 0x7f) becomes "\x" and two lowercase hex
// digits, so a stored name cannot forge a line or send an escape sequence.
// Bytes of 0x80 and above pass unchanged (names are often UTF-8).
std::string printable(std::string_view text);
