// JSON writer: separators, escaping of every kind of byte, and a counting
// writer that always agrees with a writing one (the register protocol
// decides what fits a reply by counting).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mv_json_writer.h"

namespace {

// Text of one string member, for the escaping cases.
std::string escaped(const std::string& text) {
  std::string out;
  json_escape(&out, text);
  return out;
}

// True when text is well-formed UTF-8 with no raw control byte: what a
// browser accepts as a text message and a JSON parser as string content.
bool valid_json_string_content(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = p[i];
    if (c < 0x20 || c == 0x7F) return false;
    if (c == '"' && (i == 0 || p[i - 1] != '\\')) return false;
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c >= 0x80 && (c < 0xC2 || c > 0xF4)) return false;
    if (i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Writes the same calls to a writing and to a counting writer.
template <class F>
std::string write_and_count(F calls, size_t& counted) {
  std::string out;
  JsonWriter w(out);
  JsonWriter c;
  calls(w);
  calls(c);
  EXPECT_EQ(w.size(), out.size());
  counted = c.size();
  return out;
}

}  // namespace

TEST(JsonWriter, SeparatorsBetweenMembersAndElementsOnly) {
  std::string out;
  JsonWriter w(out);
  w.open_object().string("action", "load").number("sn", 0);
  w.open_object("pkginfo").string("a", "1").string("b", "").close_object();
  w.open_array("fields");
  w.open_object().string("X", "1").close_object();
  w.open_object().string("", "2").number("n", 4294967295u).close_object();
  w.close_array();
  w.open_array("empty").close_array();
  w.close_object();
  EXPECT_EQ(out,
            R"({"action":"load","sn":0,"pkginfo":{"a":"1","b":""},"fields":[{"X":"1"},{"":"2","n":4294967295}],"empty":[]})");
}

TEST(JsonWriter, AppendsToTextAlreadyThere) {
  std::string out = "head:";
  JsonWriter w(out);
  w.open_array("k").close_array();
  EXPECT_EQ(out, R"(head:"k":[])");
  EXPECT_EQ(w.size(), 6u);
}

TEST(JsonWriter, EscapingOfEveryKindOfByte) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "abc XYZ 09 ~", "abc XYZ 09 ~"},
      {"quote and lone backslash", "say \"hi\"\\ now", "say \\\"hi\\\"\\\\ now"},
      // Escapes the client already wrote come back as it sent them.
      {"escaped backslash", R"(A\\B)", R"(A\\B)"},
      {"escaped quote", R"(a\"b)", R"(a\"b)"},
      {"short escapes", R"(\/\b\f\n\r\t)", R"(\/\b\f\n\r\t)"},
      {"unicode escape", R"(caf\u00e9 \uD83D\uDE00)", R"(caf\u00e9 \uD83D\uDE00)"},
      {"not an escape", R"(\x \u12 \u00g0)", R"(\\x \\u12 \\u00g0)"},
      {"backslash at the end", "end\\", "end\\\\"},
      {"escape then quote", R"(\\")", R"(\\\")"},
      {"controls and DEL", std::string("\x01\n\t\x1F\x7F", 5), "\\u0001\\u000a\\u0009\\u001f\\u007f"},
      {"NUL", std::string("a\0b", 3), "a\\u0000b"},
      {"UTF-8 of 2, 3, 4 bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"stray high bytes", "\xFF\x80", "\\u00ff\\u0080"},
      {"lead byte without its continuation", "\xC3\x28", "\\u00c3("},
      {"sequence cut by the end", "x\xE2\x82", "x\\u00e2\\u0082"},
      {"overlong form", "\xC0\xAF", "\\u00c0\\u00af"},
      {"surrogate", "\xED\xA0\x80", "\\u00ed\\u00a0\\u0080"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escaped(c.in), c.out);
    EXPECT_TRUE(valid_json_string_content(escaped(c.in)));
    EXPECT_EQ(json_escape(nullptr, c.in), c.out.size()) << "counting agrees with writing";
  }
}

TEST(JsonWriter, EveryByteValueGivesValidContent) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (int b = 0; b < 256; ++b) all += std::string("\xE2") + static_cast<char>(b) + "\x82";
  const std::string out = escaped(all);
  EXPECT_TRUE(valid_json_string_content(out));
}

TEST(JsonWriter, CountingAgreesWithWriting) {
  size_t counted = 0;
  const std::string text = write_and_count(
      [](JsonWriter& w) {
        w.open_object().string("na\"me", "v\xC3\xA9\x01").number("n", 12345);
        w.open_array("list");
        for (int i = 0; i < 3; ++i) w.open_object().string("k", std::string(i, '\xFF')).close_object();
        w.close_array().close_object();
      },
      counted);
  EXPECT_EQ(counted, text.size());

  // A copy goes on counting from where the original was.
  JsonWriter c;
  c.open_array("fields");
  JsonWriter fork = c;
  fork.open_object().string("A", "1").close_object();
  EXPECT_EQ(c.size(), std::string(R"("fields":[)").size());
  EXPECT_EQ(fork.size(), std::string(R"("fields":[{"A":"1"})").size());
  fork.open_object().string("B", "2").close_object();
  EXPECT_EQ(fork.size(), std::string(R"("fields":[{"A":"1"},{"B":"2"})").size()) << "separator counted";
}
