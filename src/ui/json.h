// A small streaming JSON writer for machine-readable reports.
//
// The writer builds the document in memory and prints nothing; the command
// that owns the output writes text() out in one piece. It places commas,
// line breaks and indentation itself, and refuses a call that would make the
// document malformed (a value in an object without a key, a key outside an
// object, a close that does not match, anything after the top-level value):
// the call is ignored and done() stays false for good.
//
// Strings are bytes. Valid UTF-8 passes unchanged except for the escapes
// below; anything else is replaced following the Unicode "maximal subpart"
// practice (the one WHATWG decoders and Python's errors="replace" use): at a
// byte that does not begin a well-formed sequence, the longest prefix that
// could still have begun one (a lead byte and the continuation bytes it
// accepts, or just the one byte) becomes one U+FFFD and decoding resumes
// after it. So "\xe2\x82" (a truncated euro sign) is one U+FFFD, "\xc0\xaf"
// (an overlong "/") is two, "\xed\xa0\x80" (a surrogate) is three and
// "\xf4\x90\x80\x80" (above U+10FFFF) is four. Since that loses the exact
// bytes, bytes_member() writes a lowercase hex copy next to the text.
//
// Escapes: '"' and '\' as \" and \\; \b \f \n \r \t; every other byte below
// 0x20, and DEL (0x7f), as \u00XX with lowercase hex. DEL is legal raw in
// JSON, but it is a control byte everywhere else in this program's output,
// so it is not let through here either. '/' and everything from U+0080 up
// are written as they are.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

enum class json_style {
  pretty,   // two-space indent, one member or element per line
  compact,  // no whitespace at all between tokens
};

// bytes as a JSON string literal, quotes included, as described above.
std::string json_quoted(std::string_view bytes);

// The lowercase hex of every byte of bytes ("" for none).
std::string hex_bytes(std::string_view bytes);

class json_writer {
 public:
  explicit json_writer(json_style style = json_style::pretty) : pretty_(style == json_style::pretty) {}

  json_writer& begin_object();
  json_writer& end_object();
  json_writer& begin_array();
  json_writer& end_array();

  // The name of the next member of the innermost object.
  json_writer& key(std::string_view name);

  json_writer& string(std::string_view bytes);
  json_writer& signed_integer(std::int64_t value);
  json_writer& unsigned_integer(std::uint64_t value);
  // Any integer type but bool, by its own signedness, so an unsigned 64-bit
  // count is never written through int64_t.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  json_writer& integer(T value) {
    if constexpr (std::is_signed_v<T>)
      return signed_integer(value);
    else
      return unsigned_integer(value);
  }
  json_writer& boolean(bool value);
  json_writer& null();

  // Two members of the innermost object: name with bytes as text, and
  // name + "_hex" with hex_bytes(bytes), always, so a reader can recover
  // the exact bytes whatever the text had to replace.
  json_writer& bytes_member(std::string_view name, std::string_view bytes);

  // True once the top-level value is complete and no call was refused.
  bool done() const { return finished_ && !failed_; }

  // The document so far; a complete one ends with a newline in both styles.
  const std::string& text() const { return out_; }

 private:
  struct frame {
    bool object;
    bool has_items = false;
  };

  bool fail();
  bool before_value();
  void next_item(frame& f);
  void after_value();
  json_writer& open(char bracket, bool object);
  json_writer& close(char bracket, bool object);
  json_writer& raw_value(std::string_view token);

  std::string out_;
  std::vector<frame> stack_;
  bool pretty_;
  bool key_pending_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

// The document a run that ends before its report prints: {"error":
// message, "summary": {"exit_status": status}}, so that a script that
// asked for JSON always gets one.
std::string json_error_document(std::string_view message, int status);
