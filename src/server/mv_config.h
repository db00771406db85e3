// The server's settings file: what the command line does not carry
// (security). A missing file means every default; anything the
// server cannot take as written (a malformed line, an unknown key, a file a
// setting names that cannot be read) stops the start-up, since a server
// that guessed would run with less protection than its operator asked for.
//
// Format: one `key = value` per line; blank lines and lines starting with
// '#' are skipped; a key may be given once.
//
// Threads: loaded once by the main thread before the server starts, read
// only afterwards.
#pragma once

#include <string>
#include <vector>

// Where the settings file is looked for unless MV_WSS_CONFIG names another.
inline constexpr const char* CONFIG_DEFAULT_PATH = "/etc/mv_wss.conf";
inline constexpr const char* CONFIG_PATH_VARIABLE = "MV_WSS_CONFIG";

// A setting that names a file, with where it was given (for messages).
struct ConfigFile {
  std::string path;  // empty: not set
  int line = 0;      // line of the settings file that set it
  bool set() const { return !path.empty(); }
};

struct ServerConfig {
  std::string source;  // the settings file read ("" when none was there)
  // Origins a WebSocket upgrade may come from besides the server's own
  // (scheme://host[:port], normalised); "*" in the file allows any origin.
  std::vector<std::string> allowed_origins;
  bool allow_any_origin = false;
  // Host names the server answers to besides IP literals, "localhost" and
  // the machine's own names (lower case); "*" in the file allows any name.
  std::vector<std::string> allowed_hosts;
  bool allow_any_host = false;
  // With a credentials file, every request needs HTTP Basic credentials.
  ConfigFile credentials_file;
  // TLS: both or neither.
  ConfigFile tls_certificate;
  ConfigFile tls_private_key;
  // Least urgent log level written (syslog numbering; 7 writes debug and
  // trace lines); -1: not given, the logging layer's default (6) holds.
  int log_level = -1;
  // Connections one client address (an IPv6 /64) may hold at once.
  int max_connections_per_address = 32;
  // Seconds a connection has for its TLS handshake and request headers.
  int request_timeout_s = 5;
  // Seconds without traffic after which the holder of a listener slot or
  // of the download loses it to a client that asks for it.
  int idle_slot_timeout_s = 30;
};

// Overrides log_level of the settings file for one run.
inline constexpr const char* LOG_LEVEL_VARIABLE = "MV_WSS_LOG_LEVEL";

// The log level to use: $MV_WSS_LOG_LEVEL when set, not empty and valid,
// else the settings file's, else -1 (keep the default). A value the
// variable holds that is not a level is reported in `warning`.
int config_log_level(const ServerConfig& c, std::string& warning);

// "<file>:<line>: ", the start of every message about a line of a file.
std::string config_place(const std::string& file, int line);

// The settings file's path: $MV_WSS_CONFIG when set and not empty, else
// the default.
std::string config_path();

// Reads `path` into `out`. False with `error` set ("<file>:<line>: what")
// on any fault; a file that does not exist gives the defaults and true.
bool config_load(const std::string& path, ServerConfig& out, std::string& error);
// Parses settings text as if read from `name` (the loader's core; tests
// use it directly).
bool config_parse(const std::string& name, const std::string& text, ServerConfig& out, std::string& error);
