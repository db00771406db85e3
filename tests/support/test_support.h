// Helpers shared by the tests: private temporary directories, log capture
// and bounded waits on conditions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh directory under /tmp, removed with its contents on destruction.
// Short paths: UNIX socket paths must stay under 108 bytes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

struct LogLine {
  int level;
  std::string text;
};

// Captures every log line while alive (installs the logger's test hook).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<LogLine> lines() const;
  // Number of lines whose text equals `text` exactly (and level, if >= 0).
  int count(std::string_view text, int level = -1) const;
  // Number of lines whose text contains `part`.
  int count_containing(std::string_view part, int level = -1) const;
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// A yescrypt hash of `password` at the cheapest cost, for credentials
// files of tests (which verify often); "" if libcrypt cannot make one.
std::string cheap_password_hash(const std::string& password);

// Writes `content` to `path` (created or truncated). False on any failure.
bool write_text_file(const std::string& path, std::string_view content);

// Runs a command found on PATH (openssl, curl, ...) to its end, standard
// input from /dev/null; its exit status, or -1. Its standard output goes to
// `out` when given, with its standard error when `with_errors`; the rest
// to /dev/null.
int run_command(const std::vector<std::string>& args, std::string* out = nullptr, bool with_errors = false);

// Starts the program at args[0] (a path) with the rest as its arguments,
// its standard output and error written to the files `out` and `err`; its
// pid, or -1. The caller waits for it.
pid_t spawn_program(const std::vector<std::string>& args, const std::string& out, const std::string& err);

// Makes a self-signed certificate for localhost and 127.0.0.1 with
// openssl: /tmp/cert.pem, its key /tmp/key.pem (in a ServerSandbox, the
// sandbox's /tmp). False when openssl failed.
bool make_test_certificate();

// Polls `pred` until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testsupport
