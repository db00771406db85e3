/*
 * Turns the text of a settings file into a ServerConfig and stops at the first fault. config_load
 * reads the whole file and hands it to config_parse, which cuts each line into key and value;
 * apply picks the setter for the key, and check_files judges the file settings together once every
 * line is in. A step that fails sets `error` and returns false, which is passed straight up.
 * Settings taken before the fault stay in `out`, so it is not to be used after a false.
 */
#include "mv_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "mv_host_check.h"
#include "mv_origin.h"
#include "mvr_log.h"

namespace {

// Cuts blanks from both ends, and the '\r' a CRLF file leaves behind; text of blanks alone gives
// an empty string. For " a b\r", b is 1 and e is 3, so substr(1, 3) gives "a b".
std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// A file setting must name a file the server can read now: finding out
// only when the first client arrives would leave a server up that cannot
// do what it was configured for.
bool check_readable(const std::string& name, const ConfigFile& f, const char* key, std::string& error) {
  // Opening is the whole test, made with the rights the process has at this moment; the contents
  // are not looked at here.
  const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = config_place(name, f.line) + key + ": cannot read \"" + f.path + "\": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

// Takes a list separated by blanks. After "*" the loop goes on, so a malformed origin later in the
// list is still reported; an empty value adds nothing and is no error.
bool set_origins(const std::string& value, ServerConfig& out, std::string& error, const std::string& at) {
  std::istringstream words(value);
  std::string word;
  while (words >> word) {
    if (word == "*") {
      out.allow_any_origin = true;
      continue;
    }
    const std::optional<Origin> o = parse_origin(word);
    if (!o) {
      error = at + "allowed_origins: \"" + word + "\" is not an origin (scheme://host[:port])";
      return false;
    }
    // With its port written out an origin may grow past what a browser's
    // Origin header can be checked at; no page could then come from it.
    if (o->text().size() > ORIGIN_MAX_LENGTH) {
      error = at + "allowed_origins: an origin of more than " + std::to_string(ORIGIN_MAX_LENGTH) + " characters";
      return false;
    }
    // What is stored is the parsed origin's text, the same text whose length was just checked, not
    // the word as written in the file.
    out.allowed_origins.push_back(o->text());
  }
  return true;
}

// Names only: a port or a scheme there would never match, and an IP
// literal needs no entry.
bool set_hosts(const std::string& value, ServerConfig& out, std::string& error, const std::string& at) {
  std::istringstream words(value);
  std::string word;
  while (words >> word) {
    if (word == "*") {
      out.allow_any_host = true;
      continue;
    }
    std::string name = word;
    // One trailing dot only marks a name as fully qualified, so "Example.com." is stored as
    // "example.com". The size test leaves a lone "." for host_name_valid to judge instead of
    // making it empty.
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!host_name_valid(name)) {
      error = at + "allowed_hosts: \"" + word + "\" is not a host name (letters, digits, '-', '.'; no port)";
      return false;
    }
    out.allowed_hosts.push_back(name);
  }
  return true;
}

// Only notes the path and its line; check_files tries the file later and needs the line for its
// message.
bool set_file(const std::string& value, int line, ConfigFile& f, std::string& error, const std::string& at,
              const char* key) {
  if (value.empty()) {
    error = at + key + ": a file path is needed";
    return false;
  }
  f.path = value;
  f.line = line;
  return true;
}

// A whole number from `low` to `high`.
bool set_number(const std::string& value, int low, int high, int& out, std::string& error, const std::string& at,
                const char* key) {
  char* end = nullptr;
  errno = 0;
  // An empty value skips strtol and leaves `end` null, so the test below must look at
  // value.empty() before *end. "60s" fails because `end` stops at the 's', and a number too large
  // for a long fails through errno. The range is checked as a long, before the cast to int could
  // cut it.
  const long v = value.empty() ? 0 : std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || v < low || v > high) {
    error = at + key + ": \"" + value + "\" is not a number from " + std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

// Keys are compared exactly, case included, so "Log_Level" falls through to the unknown key
// message.
bool apply(const std::string& key, const std::string& value, int line, ServerConfig& out, std::string& error,
           const std::string& at) {
  if (key == "allowed_origins") return set_origins(value, out, error, at);
  if (key == "allowed_hosts") return set_hosts(value, out, error, at);
  if (key == "credentials_file") return set_file(value, line, out.credentials_file, error, at, "credentials_file");
  if (key == "tls_certificate") return set_file(value, line, out.tls_certificate, error, at, "tls_certificate");
  if (key == "tls_private_key") return set_file(value, line, out.tls_private_key, error, at, "tls_private_key");
  if (key == "max_connections_per_address")
    return set_number(value, 2, 1000, out.max_connections_per_address, error, at, "max_connections_per_address");
  if (key == "request_timeout") return set_number(value, 1, 60, out.request_timeout_s, error, at, "request_timeout");
  if (key == "idle_slot_timeout")
    return set_number(value, 1, 3600, out.idle_slot_timeout_s, error, at, "idle_slot_timeout");
  if (key == "log_level") {
    if (loggerParseLevel(value, out.log_level)) return true;
    error = at + "log_level: \"" + value + "\" is not a level (0-7, error, warning, info, debug)";
    return false;
  }
  error = at + "unknown key \"" + key + "\"";
  return false;
}

// Runs after the last line because the certificate and the key may be given in either order.
bool check_files(const std::string& name, const ServerConfig& c, std::string& error) {
  if (c.tls_certificate.set() != c.tls_private_key.set()) {
    // Exactly one of the two is set here; the message takes its line, since the other's is still
    // 0.
    const ConfigFile& given = c.tls_certificate.set() ? c.tls_certificate : c.tls_private_key;
    error = config_place(name, given.line) + "tls_certificate and tls_private_key go together";
    return false;
  }
  if (c.credentials_file.set() && !check_readable(name, c.credentials_file, "credentials_file", error)) return false;
  if (c.tls_certificate.set() && !check_readable(name, c.tls_certificate, "tls_certificate", error)) return false;
  if (c.tls_private_key.set() && !check_readable(name, c.tls_private_key, "tls_private_key", error)) return false;
  return true;
}

}  // namespace

std::string config_place(const std::string& file, int line) { return file + ":" + std::to_string(line) + ": "; }

// A bad value in the variable does not stop the start-up: it fills `warning` and the file's level
// is used. `warning` is not touched otherwise, so it should be empty on entry.
int config_log_level(const ServerConfig& c, std::string& warning) {
  const char* v = std::getenv(LOG_LEVEL_VARIABLE);
  if (v != nullptr && *v != '\0') {
    int level = -1;
    if (loggerParseLevel(v, level)) return level;
    warning = std::string(LOG_LEVEL_VARIABLE) + ": \"" + v + "\" is not a level (0-7, error, warning, info, debug)";
  }
  return c.log_level;
}

std::string config_path() {
  const char* env = std::getenv(CONFIG_PATH_VARIABLE);
  return env != nullptr && *env != '\0' ? env : CONFIG_DEFAULT_PATH;
}

bool config_parse(const std::string& name, const std::string& text, ServerConfig& out, std::string& error) {
  out = ServerConfig{};
  out.source = name;
  std::istringstream in(text);
  std::string raw;
  std::vector<std::string> seen;
  // Skipped lines are counted too, so the number in a message matches the file.
  for (int line = 1; std::getline(in, raw); ++line) {
    const std::string s = trim(raw);
    if (s.empty() || s.front() == '#') continue;
    const std::string at = config_place(name, line);
    // The first '=' splits the line and later ones belong to the value: "credentials_file = /a=b"
    // names "/a=b".
    const size_t eq = s.find('=');
    if (eq == std::string::npos) {
      error = at + "expected \"key = value\"";
      return false;
    }
    const std::string key = trim(s.substr(0, eq));
    if (key.empty()) {
      error = at + "expected \"key = value\"";
      return false;
    }
    // Without this check a second allowed_origins line would add to the first, while a second
    // number would replace it.
    for (const std::string& k : seen) {
      if (k == key) {
        error = at + "\"" + key + "\" is given twice";
        return false;
      }
    }
    seen.push_back(key);
    if (!apply(key, trim(s.substr(eq + 1)), line, out, error, at)) return false;
  }
  return check_files(name, out, error);
}

bool config_load(const std::string& path, ServerConfig& out, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that does not exist gives the defaults, with `source` left empty. One that
    // exists but cannot be opened is an error, so its settings are not silently dropped.
    if (errno == ENOENT) {
      out = ServerConfig{};
      return true;
    }
    error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  // A read broken off by a signal is tried again; the loop ends with n at 0 for the end of the
  // file or below 0 for a real error.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  // Saved first, because close may change errno.
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) {
    error = path + ": cannot read: " + std::strerror(read_errno);
    return false;
  }
  return config_parse(path, text, out, error);
}
