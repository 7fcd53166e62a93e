#include "ui/json.h"

#include <charconv>

namespace {

constexpr char k_hex[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at the start of s (not
// empty), or, when there is none, minus the length of its maximal subpart:
// the lead byte and the continuation bytes that could still have followed
// it. The ranges are those of the Unicode table of well-formed sequences,
// which leave out overlong forms (C0, C1, E0 80..9F, F0 80..8F), surrogates
// (ED A0..BF) and code points above U+10FFFF (F4 90.., F5..FF).
int utf8_sequence(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return 1;
  int length;
  unsigned lo = 0x80;
  unsigned hi = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    if (static_cast<std::size_t>(k) >= s.size()) return -k;
    const auto c = static_cast<unsigned char>(s[k]);
    if (c < lo || c > hi) return -k;
    lo = 0x80;
    hi = 0xbf;
  }
  return length;
}

void append_escaped_ascii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7f) {
    out += "\\u00";
    out += k_hex[c >> 4];
    out += k_hex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

std::string json_quoted(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n == 1) {
      append_escaped_ascii(out, static_cast<unsigned char>(bytes[0]));
    } else if (n > 1) {
      out.append(bytes.substr(0, n));
    } else {
      out += "\xef\xbf\xbd";  // U+FFFD
    }
    bytes.remove_prefix(n > 0 ? n : -n);
  }
  out += '"';
  return out;
}

std::string hex_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += k_hex[c >> 4];
    out += k_hex[c & 15];
  }
  return out;
}

bool json_writer::fail() {
  failed_ = true;
  return false;
}

// The separator and, in pretty style, the line break and indent before an
// element or a key in the innermost container.
void json_writer::next_item(frame& f) {
  if (f.has_items) out_ += ',';
  f.has_items = true;
  if (pretty_) {
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
  }
}

// Whether a value may go here, with what has to come before it written.
bool json_writer::before_value() {
  if (failed_ || finished_) return fail();
  if (stack_.empty()) return true;
  frame& f = stack_.back();
  if (f.object) {
    if (!key_pending_) return fail();
    key_pending_ = false;
  } else {
    next_item(f);
  }
  return true;
}

void json_writer::after_value() {
  if (!stack_.empty()) return;
  finished_ = true;
  out_ += '\n';
}

json_writer& json_writer::open(char bracket, bool object) {
  if (!before_value()) return *this;
  out_ += bracket;
  stack_.push_back(frame{object});
  return *this;
}

json_writer& json_writer::close(char bracket, bool object) {
  if (failed_ || stack_.empty() || stack_.back().object != object || key_pending_) {
    fail();
    return *this;
  }
  const bool had_items = stack_.back().has_items;
  stack_.pop_back();
  if (pretty_ && had_items) {
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
  }
  out_ += bracket;
  after_value();
  return *this;
}

json_writer& json_writer::raw_value(std::string_view token) {
  if (!before_value()) return *this;
  out_ += token;
  after_value();
  return *this;
}

json_writer& json_writer::begin_object() { return open('{', true); }
json_writer& json_writer::end_object() { return close('}', true); }
json_writer& json_writer::begin_array() { return open('[', false); }
json_writer& json_writer::end_array() { return close(']', false); }

json_writer& json_writer::key(std::string_view name) {
  if (failed_ || stack_.empty() || !stack_.back().object || key_pending_) {
    fail();
    return *this;
  }
  next_item(stack_.back());
  out_ += json_quoted(name);
  out_ += pretty_ ? ": " : ":";
  key_pending_ = true;
  return *this;
}

json_writer& json_writer::string(std::string_view bytes) { return raw_value(json_quoted(bytes)); }

json_writer& json_writer::signed_integer(std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return raw_value(std::string_view(buf, r.ptr - buf));
}

json_writer& json_writer::unsigned_integer(std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return raw_value(std::string_view(buf, r.ptr - buf));
}

json_writer& json_writer::boolean(bool value) { return raw_value(value ? "true" : "false"); }
json_writer& json_writer::null() { return raw_value("null"); }

json_writer& json_writer::bytes_member(std::string_view name, std::string_view bytes) {
  key(name).string(bytes);
  std::string hex_name(name);
  hex_name += "_hex";
  return key(hex_name).string(hex_bytes(bytes));
}

std::string json_error_document(std::string_view message, int status) {
  json_writer w;
  w.begin_object();
  w.key("error").string(message);
  w.key("summary").begin_object();
  w.key("exit_status").integer(status);
  w.end_object();
  w.end_object();
  return w.text();
}
