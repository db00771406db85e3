#include "mv_json_writer.h"

#include <cassert>
#include <charconv>

namespace {

// Length of the well-formed UTF-8 sequence starting at p (at most `left`
// bytes available), or 0 when the bytes there are not one.
size_t utf8_sequence(const unsigned char* p, size_t left) {
  size_t n = 0;
  uint32_t min = 0, cp = 0;
  if (p[0] >= 0xC2 && p[0] <= 0xDF) { n = 2; cp = p[0] & 0x1Fu; min = 0x80; }
  else if ((p[0] & 0xF0) == 0xE0) { n = 3; cp = p[0] & 0x0Fu; min = 0x800; }
  else if (p[0] >= 0xF0 && p[0] <= 0xF4) { n = 4; cp = p[0] & 0x07u; min = 0x10000; }
  else return 0;
  if (n > left) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of the JSON escape sequence starting with the backslash at p (at
// most `left` bytes available), or 0 when the backslash starts none.
size_t json_escape_sequence(const unsigned char* p, size_t left) {
  if (left < 2) return 0;
  switch (p[1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return 2;
    case 'u':
      if (left < 6) return 0;
      for (size_t i = 2; i < 6; ++i)
        if (!is_hex(p[i])) return 0;
      return 6;
    default:
      return 0;
  }
}

// Appends (or counts) one piece.
size_t emit(std::string* out, std::string_view piece) {
  if (out) out->append(piece);
  return piece.size();
}

}  // namespace

// Camera texts and client labels may hold quotes, backslashes, control
// bytes or bytes that are not UTF-8; left raw they would break the text for
// every client that parses it, and a browser closes a connection whose text
// message is not UTF-8. The request reader keeps a client's escapes as it
// sent them, so a backslash that already starts a valid escape is passed on
// untouched: the client reads back exactly the text it stored.
size_t json_escape(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t written = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = p[i];
    if (size_t esc_len = c == '\\' ? json_escape_sequence(p + i, text.size() - i) : 0; esc_len > 0) {
      written += emit(out, text.substr(i, esc_len));
      i += esc_len - 1;
    } else if (c == '"' || c == '\\') {
      const char esc[] = {'\\', static_cast<char>(c)};
      written += emit(out, std::string_view(esc, 2));
    } else if (c >= 0x20 && c < 0x7F) {
      written += emit(out, text.substr(i, 1));
    } else if (size_t n = c >= 0x80 ? utf8_sequence(p + i, text.size() - i) : 0; n > 0) {
      written += emit(out, text.substr(i, n));
      i += n - 1;
    } else {
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      written += emit(out, std::string_view(esc, sizeof esc));
    }
  }
  return written;
}

void JsonWriter::put(std::string_view text) { size_ += emit(out_, text); }

uint32_t JsonWriter::depth_bit() const { return depth_ < kMaxDepth ? 1u << depth_ : 0; }

void JsonWriter::separate() {
  if (depth_ == 0) return;
  if (has_items_ & depth_bit()) put(",");
  has_items_ |= depth_bit();
}

void JsonWriter::key(std::string_view name) {
  separate();
  put("\"");
  size_ += json_escape(out_, name);
  put("\":");
}

void JsonWriter::open(char bracket) {
  put(std::string_view(&bracket, 1));
  assert(depth_ + 1 < kMaxDepth && "JSON nested too deep");
  ++depth_;
  has_items_ &= ~depth_bit();
}

void JsonWriter::close(char bracket) {
  assert(depth_ > 0 && "JSON closed more than opened");
  if (depth_ > 0) --depth_;
  put(std::string_view(&bracket, 1));
}

JsonWriter& JsonWriter::open_object() {
  separate();
  open('{');
  return *this;
}

JsonWriter& JsonWriter::open_object(std::string_view k) {
  key(k);
  open('{');
  return *this;
}

JsonWriter& JsonWriter::open_array(std::string_view k) {
  key(k);
  open('[');
  return *this;
}

JsonWriter& JsonWriter::close_object() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::close_array() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view k, std::string_view value) {
  key(k);
  put("\"");
  size_ += json_escape(out_, value);
  put("\"");
  return *this;
}

JsonWriter& JsonWriter::number(std::string_view k, uint32_t value) {
  key(k);
  char digits[10];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  put(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
  return *this;
}
