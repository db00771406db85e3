/*
 * Builds the exact JSON texts expected from the server and takes received ones apart by matching
 * characters, without a general JSON parser. Spacing, key order and quoting are therefore part of
 * what is checked. The builders nest, with pkginfo and the field list placed inside a reply, and
 * parse_notification reuses reply_sn and pkginfo so that both directions share one notion of the
 * format.
 */
#include "soak_replies.h"

#include <cctype>

namespace soak {

namespace {

// Inserts names and values unescaped, so they must contain no quotes or backslashes. An empty list
// gives "fields":[].
std::string fields_text(const Fields& fields) {
  std::string s = "\"fields\":[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) s += ",";
    s += "{\"" + fields[i].first + "\":\"" + fields[i].second + "\"}";
  }
  return s + "]";
}

// Reads "<text>" at `at`: no escapes are expected in what the soak sends.
bool quoted(const std::string& s, size_t& at, std::string& out) {
  if (at >= s.size() || s[at] != '"') return false;
  const size_t end = s.find('"', at + 1);
  if (end == std::string::npos) return false;
  out = s.substr(at + 1, end - at - 1);
  at = end + 1;
  return true;
}

// Moves at past the text only on a match. at must not exceed the size of s, or compare throws.
bool literal(const std::string& s, size_t& at, const char* text) {
  const std::string t(text);
  if (s.compare(at, t.size(), t) != 0) return false;
  at += t.size();
  return true;
}

}  // namespace

std::string pkginfo(int code, const std::string& info, int parser_code) {
  return "{\"status_code\":\"" + std::to_string(code) + "\",\"status_info\":\"" + info +
         "\",\"json_parser_code\":\"" + std::to_string(parser_code) + "\"}";
}

std::string load_reply(unsigned sn, const std::string& pkg, const Fields& fields) {
  return "{\"action\":\"load\",\"sn\":" + std::to_string(sn) + ",\"pkginfo\":" + pkg + "," + fields_text(fields) +
         "}";
}

std::string store_reply(const std::string& pkg, const Fields& fields) {
  return "{\"action\":\"store\",\"pkginfo\":" + pkg + "," + fields_text(fields) + "}";
}

std::string unknown_reply(const std::string& pkg) {
  return "{\"action\":\"unknown\",\"pkginfo\":" + pkg + "," + fields_text({}) + "}";
}

bool reply_sn(const std::string& reply, const std::string& action, unsigned& sn) {
  const std::string head = "{\"action\":\"" + action + "\",\"sn\":";
  if (reply.compare(0, head.size(), head) != 0) return false;
  size_t at = head.size();
  unsigned v = 0;
  size_t digits = 0;
  // Stopping after four digits keeps v from overflowing and still exposes long numbers: 12345 is
  // read as 1234 and refused for exceeding 255.
  while (at < reply.size() && std::isdigit(static_cast<unsigned char>(reply[at])) && digits < 4) {
    v = v * 10 + static_cast<unsigned>(reply[at++] - '0');
    ++digits;
  }
  if (digits == 0 || v > 255 || at >= reply.size() || reply[at] != ',') return false;
  sn = v;
  return true;
}

bool parse_notification(const std::string& text, Fields& fields, std::string& why) {
  fields.clear();
  unsigned sn = 0;
  if (!reply_sn(text, "notify", sn)) {
    why = "notification does not begin as one: " + text.substr(0, 80);
    return false;
  }
  // reply_sn has already matched the action and a comma after the number, so both searches
  // succeed.
  size_t at = text.find(',') ;  // the one after the action
  at = text.find(',', at + 1);  // the one after "sn"
  const std::string pkg = ",\"pkginfo\":" + pkginfo(1, "Complete") + ",\"fields\":[";
  if (!literal(text, at, pkg.c_str())) {
    why = "notification without a complete package: " + text.substr(0, 160);
    return false;
  }
  while (at < text.size() && text[at] != ']') {
    // Every element but the first needs a comma before it.
    if (!fields.empty() && !literal(text, at, ",")) break;
    std::string name, value;
    if (!literal(text, at, "{") || !quoted(text, at, name) || !literal(text, at, ":") ||
        !quoted(text, at, value) || !literal(text, at, "}"))
      break;
    fields.emplace_back(std::move(name), std::move(value));
  }
  if (!literal(text, at, "]}") || at != text.size()) {
    why = "notification elements malformed: " + text.substr(0, 200);
    return false;
  }
  // An empty element list is well-formed up to here and gets its own message.
  if (fields.empty()) {
    why = "notification without elements";
    return false;
  }
  return true;
}

// Each three bytes become four characters, with = filling up a short last group. The single byte
// "s" (0x73) splits into 28 and 48, giving "cw==".
std::string base64(const std::vector<uint8_t>& bytes) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace soak
