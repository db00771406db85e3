// Running the real mv_wss binary in tests.
//
// mv_wss uses fixed places: "/var/run/CameraServer.socket", its own socket
// "/tmp/wss-mrp.queue", the web root "/srv/http" and a TCP port (7681 by
// default). ServerSandbox gives the test process (and so the server it
// starts) private copies of all of them: a private mount namespace with
// fresh tmpfs over /var/run, /tmp, /srv and /dev/shm, and a private network
// namespace with only the loopback interface. Tests in parallel processes
// therefore never meet, and every test may use the default port.
//
// What the sandboxed processes need from the host (the checkout, the build
// tree, the programs they run) stays reachable at its own path even when it
// lies under one of those directories, as a checkout cloned under /tmp does:
// it is bound back over the fresh tmpfs, and nothing else of the host's
// directory shows.
//
// MvWssProcess starts the binary, collects its standard output and standard
// error line by line, and stops it. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// Path of the mv_wss binary built with the tests.
std::string mvwss_binary_path();

class ServerSandbox {
 public:
  // The settings file of every mv_wss started inside the sandbox
  // (MV_WSS_CONFIG); it does not exist until a test writes it.
  static constexpr const char* SANDBOX_CONFIG_PATH = "/tmp/mv_wss-sandbox.conf";
  // Moves this process into a new mount and network namespace, mounts an
  // empty tmpfs over /var/run, /tmp, /srv and /dev/shm, creates /srv/http
  // and brings the loopback interface up. Needs root and a process that has
  // started no threads yet (namespaces are per thread; later threads and
  // children inherit them). The source tree, the build tree, the mv_wss
  // binary's directory, this program's directory and the directories in
  // `keep` stay reachable (each must exist and must not be one of the
  // covered directories itself). False with `error` set on any failure.
  static bool enter(std::string& error, const std::vector<std::string>& keep = {});
  static bool is_root();
  // Writes `content` to `path`, creating missing directories.
  static bool write_file(const std::string& path, std::string_view content);
};

enum class OutStream { Stdout, Stderr };

// One line of the server's output. Log lines ("<date> <time> [LEVEL] text")
// are split into level name and text; other lines have an empty level and
// the whole line as text.
struct OutputLine {
  OutStream stream;
  std::string raw;
  std::string level;
  std::string text;
};

class MvWssProcess {
 public:
  explicit MvWssProcess(std::string binary = mvwss_binary_path());
  // Stops the process (SIGTERM, then SIGKILL) if it still runs.
  ~MvWssProcess();
  MvWssProcess(const MvWssProcess&) = delete;
  MvWssProcess& operator=(const MvWssProcess&) = delete;

  // Starts the binary with `args` (argv[0] is the binary), standard input
  // from /dev/null, output collected. Does not wait for anything.
  bool spawn(const std::vector<std::string>& args);
  // Waits until 127.0.0.1:port accepts TCP connections. False when the
  // time-out passes or the process exits first.
  bool wait_listening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  pid_t pid() const { return pid_; }
  bool send_signal(int sig) const;
  // Waits until the process has exited (reaped) and all its output has
  // been collected. True if both happened in time.
  bool wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // SIGTERM, up to `timeout` for the exit, then SIGKILL. True when the
  // process ended within the time-out (after SIGTERM).
  bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Valid once wait_exit or stop returned true.
  bool exited() const { return reaped_; }
  int exit_code() const;    // -1 unless it exited normally
  int term_signal() const;  // 0 unless a signal killed it

  // The process's CPU time so far (user + system, all threads), from
  // /proc/<pid>/stat in clock ticks; -1 ms once it has been reaped.
  std::chrono::milliseconds cpu_time() const;

  // Output collected so far.
  std::vector<OutputLine> lines() const;
  std::vector<std::string> texts(OutStream stream) const;  // raw lines of one stream
  // Lines of any stream whose text equals `text` / contains `part`.
  int count_text(std::string_view text) const;
  int count_containing(std::string_view part) const;
  // Index in lines() of the first line whose text contains `part`, or -1.
  int find_line(std::string_view part) const;
  bool wait_for_line(std::string_view part,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Every line, for failure messages.
  std::string output() const;

 private:
  void read_output(int out_fd, int err_fd);
  void add_line(OutStream stream, std::string raw);
  bool poll_exit();

  std::string binary_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;  // waitpid status once reaped_

  // Output: appended by the reader thread, read by the test's thread; these
  // members are guarded by mutex_. Nothing else is shared with the reader.
  mutable std::mutex mutex_;
  mutable std::condition_variable line_cv_;  // a line arrived, or the output ended
  std::vector<OutputLine> lines_;
  bool output_done_ = false;  // both pipes reached end of file

  std::atomic<bool> stop_reader_{false};
  std::thread reader_;  // owner: this object; joined by the destructor
};

}  // namespace testsupport
