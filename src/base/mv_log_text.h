// Client text in log lines. Whatever a client sends (a header, a message)
// may hold line breaks, control bytes and any length; written as it is, it
// could forge a line of its own or flood the log. Every piece of it that
// reaches a log line goes through printable() first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mv_log_text {

// Longest piece of client text a log line carries.
inline constexpr size_t CLIENT_TEXT_MAX = 128;

// KEEP: double quotes stay (JSON messages stay readable); REPLACE: they
// become '?' too, for text the line itself puts between double quotes.
enum class Quotes { KEEP, REPLACE };

// Printable ASCII only (everything else, line breaks included, becomes
// '?'), at most `max` characters, then "..." when the text was longer.
inline std::string printable(std::string_view text, Quotes quotes = Quotes::KEEP, size_t max = CLIENT_TEXT_MAX) {
  std::string out;
  const std::string_view head = text.substr(0, max);
  out.reserve(head.size() + 3);
  for (unsigned char c : head) {
    const bool keep = c >= 0x20 && c < 0x7f && !(c == '"' && quotes == Quotes::REPLACE);
    out += keep ? static_cast<char>(c) : '?';
  }
  if (text.size() > max) out += "...";
  return out;
}

}  // namespace mv_log_text
