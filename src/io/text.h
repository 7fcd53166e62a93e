// Text as this program shows it and builds it: printf into a string, and
// the one escaping of bytes from a volume or a command line for a terminal
// or a line-oriented listing. Low in the tree, so that every module that
// words a verdict can use it.
#pragma once

#include <string>
#include <string_view>

// printf into a std::string.
std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// text as it may be shown on a terminal or in a line-oriented listing: each
// control byte (below 0x20, and 0x7f) becomes "\x" and two lowercase hex
// digits, so a stored name cannot forge a line or send an escape sequence.
// Bytes of 0x80 and above pass unchanged (names are often UTF-8).
std::string printable(std::string_view text);
