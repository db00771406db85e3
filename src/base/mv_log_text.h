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

// A line of lws's own, which may carry client text (a header it quotes):
// printable, without its line end (each log call is one line), bounded.
inline std::string printable_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return printable(line, Quotes::KEEP, 512);
}

// Lines lws logs at its error or warning level that any client can cause
// at will (a malformed Basic authorization header, a request without a
// URI, headers larger than lws keeps). They say nothing is wrong with the
// server, so the program writes them as notices.
inline bool is_client_caused_lws_error(std::string_view line) {
  constexpr std::string_view kStarts[] = {
      "auth missing basic", "basic auth format broken", "plain auth too long", "b64 auth too long",
      "Missing URI in HTTP request", "Ran out of header data space",
  };
  for (std::string_view start : kStarts)
    if (line.substr(0, start.size()) == start) return true;
  constexpr std::string_view kContains[] = {"fragmented basic auth header", "basic auth lookup failed"};
  for (std::string_view part : kContains)
    if (line.find(part) != std::string_view::npos) return true;
  return false;
}

}  // namespace mv_log_text
