#include "ui/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/e2e.h"

using namespace std::string_literals;

namespace {

struct quote_case {
  const char* what;
  std::string in;
  std::string out;  // without the surrounding quotes
};

const std::string k_fffd = "\xef\xbf\xbd";

TEST(JsonQuoted, EscapesAndReplacements) {
  const std::string R = k_fffd;
  const std::vector<quote_case> cases = {
      {"empty", "", ""},
      {"plain, slash kept", "a/b c~", "a/b c~"},
      {"quote", "say \"hi\"", "say \\\"hi\\\""},
      {"backslash", "a\\b", "a\\\\b"},
      {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"NUL", "a\0b"s, "a\\u0000b"},
      {"other controls", "\x01\x0b\x1b\x1f", "\\u0001\\u000b\\u001b\\u001f"},
      {"DEL", "\x7f", "\\u007f"},
      {"2-byte", "\xc2\x80 \xc3\xa9 \xdf\xbf", "\xc2\x80 \xc3\xa9 \xdf\xbf"},
      {"3-byte", "\xe0\xa0\x80 \xe2\x82\xac \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf",
       "\xe0\xa0\x80 \xe2\x82\xac \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf"},
      {"4-byte", "\xf0\x90\x80\x80 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       "\xf0\x90\x80\x80 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      {"stray continuation", "a\x80" "b\xbf\xbf", "a" + R + "b" + R + R},
      {"never a lead byte", "\xc0\xc1\xf5\xf8\xfe\xff", R + R + R + R + R + R},
      {"overlong 2-byte", "\xc0\xaf", R + R},
      {"overlong 3-byte", "\xe0\x80\xaf", R + R + R},
      {"overlong 4-byte", "\xf0\x8f\xbf\xbf", R + R + R + R},
      {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", R + R + R + R + R + R},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
      {"truncated at the end", "\xc3", R},
      {"truncated 3-byte", "\xe2\x82", R},
      {"truncated 4-byte", "\xf0\x9f\x98", R},
      {"truncated before ASCII", "\xe2\x82x\xf0\x9f" "A", R + "x" + R + "A"},
      {"truncated before a control", "\xc3\n", R + "\\n"},
      {"truncated before a new lead", "\xe2\xc3\xa9", R + "\xc3\xa9"},
      {"raw U+FFFD is valid", R, R},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quoted(c.in), "\"" + c.out + "\"") << c.what;
}

TEST(JsonQuoted, HexIsExactLowercaseBytes) {
  EXPECT_EQ(hex_bytes(""), "");
  EXPECT_EQ(hex_bytes("\x00\x7f\x80\xff" "Az"s), "007f80ff417a");
}

// One document with every kind of token, empty containers and nesting.
void write_sample(json_writer& w) {
  w.begin_object();
  w.key("volume").string("v1");
  w.key("ok").boolean(true);
  w.key("failed").boolean(false);
  w.key("missing").null();
  w.key("max").integer(std::numeric_limits<std::uint64_t>::max());
  w.key("min").integer(std::numeric_limits<std::int64_t>::min());
  w.key("empty_object").begin_object().end_object();
  w.key("empty_array").begin_array().end_array();
  w.key("stripes").begin_array();
  w.integer(0).integer(-1);
  w.begin_object().bytes_member("label", "d\n").end_object();
  w.begin_array().begin_array().end_array().end_array();
  w.end_array();
  w.end_object();
}

TEST(JsonWriter, PrettyLayout) {
  json_writer w;
  write_sample(w);
  EXPECT_TRUE(w.done());
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"volume\": \"v1\",\n"
            "  \"ok\": true,\n"
            "  \"failed\": false,\n"
            "  \"missing\": null,\n"
            "  \"max\": 18446744073709551615,\n"
            "  \"min\": -9223372036854775808,\n"
            "  \"empty_object\": {},\n"
            "  \"empty_array\": [],\n"
            "  \"stripes\": [\n"
            "    0,\n"
            "    -1,\n"
            "    {\n"
            "      \"label\": \"d\\n\",\n"
            "      \"label_hex\": \"640a\"\n"
            "    },\n"
            "    [\n"
            "      []\n"
            "    ]\n"
            "  ]\n"
            "}\n");
}

TEST(JsonWriter, CompactLayout) {
  json_writer w(json_style::compact);
  write_sample(w);
  EXPECT_TRUE(w.done());
  EXPECT_EQ(w.text(),
            "{\"volume\":\"v1\",\"ok\":true,\"failed\":false,\"missing\":null,"
            "\"max\":18446744073709551615,\"min\":-9223372036854775808,"
            "\"empty_object\":{},\"empty_array\":[],"
            "\"stripes\":[0,-1,{\"label\":\"d\\n\",\"label_hex\":\"640a\"},[[]]]}\n");
}

TEST(JsonWriter, ScalarDocument) {
  json_writer w;
  w.string("a\xff");
  EXPECT_TRUE(w.done());
  EXPECT_EQ(w.text(), "\"a" + k_fffd + "\"\n");
}

// Every call that would make the document malformed is refused: the text
// stays as it was and the writer never reports a finished document.
TEST(JsonWriter, RefusesMalformedSequences) {
  struct misuse {
    const char* what;
    std::function<void(json_writer&)> setup;
    std::function<void(json_writer&)> bad;
  };
  const auto nothing = [](json_writer&) {};
  const auto in_object = [](json_writer& w) { w.begin_object(); };
  const auto in_array = [](json_writer& w) { w.begin_array(); };
  const std::vector<misuse> cases = {
      {"value without a key", in_object, [](json_writer& w) { w.integer(1); }},
      {"object without a key", in_object, [](json_writer& w) { w.begin_array(); }},
      {"two keys", [](json_writer& w) { w.begin_object().key("a"); }, [](json_writer& w) { w.key("b"); }},
      {"close after a key", [](json_writer& w) { w.begin_object().key("a"); }, [](json_writer& w) { w.end_object(); }},
      {"key in an array", in_array, [](json_writer& w) { w.key("a"); }},
      {"key at the top", nothing, [](json_writer& w) { w.key("a"); }},
      {"bytes member in an array", in_array, [](json_writer& w) { w.bytes_member("a", "b"); }},
      {"mismatched close", in_object, [](json_writer& w) { w.end_array(); }},
      {"close at the top", nothing, [](json_writer& w) { w.end_object(); }},
      {"second top-level value", [](json_writer& w) { w.null(); }, [](json_writer& w) { w.null(); }},
  };
  for (const auto& c : cases) {
    json_writer w;
    c.setup(w);
    const std::string before = w.text();
    c.bad(w);
    EXPECT_EQ(w.text(), before) << c.what;
    // Whatever follows, the document is not reported complete.
    w.end_object().end_array().null();
    EXPECT_FALSE(w.done()) << c.what;
  }
  json_writer open;
  open.begin_array().null();
  EXPECT_FALSE(open.done()) << "unclosed array";
}

// Awkward byte strings: every class above, as names in one nested document.
const std::vector<std::string>& awkward_names() {
  static const std::vector<std::string> names = {
      "plain.txt", "quote\"back\\slash/", "\t\n\r\b\f", "nul\0in"s, "\x01\x1b[31m\x1f\x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\x80\xbf stray",
      "\xc0\xaf overlong \xe0\x80\xaf \xf0\x8f\xbf\xbf", "\xed\xa0\x80\xed\xbf\xbf surrogate",
      "\xf4\x90\x80\x80\xf5\xff big", "cut \xe2\x82", "cut \xf0\x9f\x98x\xc3", "",
  };
  return names;
}

void write_awkward(json_writer& w) {
  w.begin_object();
  w.bytes_member("volume", "vol\x7f\xff\n");
  w.key("files").begin_array();
  std::uint64_t size = 1;
  for (const auto& name : awkward_names()) {
    w.begin_object().bytes_member("name", name);
    w.key("size").integer(size *= 977).key("damaged").boolean(name.size() % 2 != 0);
    w.key("path").begin_array().string(name).string("/x").end_array().end_object();
  }
  w.end_array();
  w.key("nested").begin_object().key("deeper").begin_array().begin_object().end_object().null();
  w.end_array().end_object().end_object();
}

// A real parser's view: the output is strict UTF-8 and valid JSON, Python
// re-encodes it to the same text in both styles (so the layout matches its
// own), and every text member is what Python's own replacing decoder makes
// of the bytes in its _hex twin, which is the maximal-subpart practice.
TEST(JsonWriter, PythonParsesAndRoundTrips) {
  const std::string dir = make_test_dir("json");
  ASSERT_FALSE(dir.empty());
  if (run_sh(dir, "command -v python3 >/dev/null").status != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no python3";
  }
  json_writer pretty;
  json_writer compact(json_style::compact);
  write_awkward(pretty);
  write_awkward(compact);
  ASSERT_TRUE(pretty.done());
  ASSERT_TRUE(compact.done());
  write_file(dir + "/pretty.json", pretty.text());
  write_file(dir + "/compact.json", compact.text());
  write_file(dir + "/check.py", R"(import json, sys
def check(path, **style):
    text = open(path, "rb").read().decode("utf-8")
    doc = json.loads(text)
    again = json.dumps(doc, ensure_ascii=False, **style).replace("\x7f", "\\u007f") + "\n"
    assert again == text, path + " re-encodes differently"
    count = 0
    def walk(v):
        nonlocal count
        if isinstance(v, dict):
            for k in v:
                if k.endswith("_hex"):
                    assert bytes.fromhex(v[k]).decode("utf-8", "replace") == v[k[:-4]], v[k]
                    count += 1
                walk(v[k])
        elif isinstance(v, list):
            for x in v:
                walk(x)
    walk(doc)
    paths = [f["path"][0] for f in doc["files"]]
    assert paths == [f["name"] for f in doc["files"]]
    return count
print(check("pretty.json", indent=2), check("compact.json", separators=(",", ":")))
)");
  const run_result r = run_sh(dir, "python3 check.py");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::string n = std::to_string(awkward_names().size() + 1);
  EXPECT_EQ(r.out, n + " " + n + "\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
