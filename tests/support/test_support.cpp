/*
 * Gives tests their scratch directories, a record of log lines, polling waits, cheap password
 * hashes and child processes. The log hook appends under a mutex while tests read, so the readers
 * take the same lock and hand back a copy or a count. Both process starters build an argv and a
 * list of descriptor actions for posix_spawn; one waits for the exit status and can collect
 * output, the other returns at once with the pid.
 */
#include "test_support.h"

#include <crypt.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "mvr_log.h"

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a string
  // literal.
  char templ[] = "/tmp/mvwss-XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports file system errors there instead of throwing, which in
  // a destructor would end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() {
  // The hook keeps a pointer to this object, so the destructor must remove it before the members
  // go away.
  loggerSetTestHook([this](int level, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, std::string(text)});
  });
}

LogCapture::~LogCapture() { loggerSetTestHook(nullptr); }

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int LogCapture::count(std::string_view text, int level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& l : lines_)
    if (l.text == text && (level < 0 || l.level == level)) ++n;
  return n;
}

int LogCapture::count_containing(std::string_view part, int level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& l : lines_)
    if (l.text.find(part) != std::string::npos && (level < 0 || l.level == level)) ++n;
  return n;
}

bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds timeout) const {
  // The lock is taken anew inside each count, so the hook can add lines between two polls.
  return wait_until([&] { return count(text) > 0; }, timeout);
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string cheap_password_hash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libcrypt draws the salt from the system itself, so two hashes
  // of one password differ.
  if (crypt_gensalt_rn("$y$", 1, nullptr, 0, setting, sizeof setting) == nullptr) return {};
  crypt_data data{};
  const char* h = crypt_rn(password.c_str(), setting, &data, sizeof data);
  return h != nullptr ? h : "";
}

bool write_text_file(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Without the flush, a write error could stay hidden in the buffer until the destructor, too
  // late for the result.
  return static_cast<bool>(f.flush());
}

int run_command(const std::vector<std::string>& args, std::string* out, bool with_errors) {
  std::vector<char*> argv;
  // The pointers borrow from args, which must outlive the spawn call; posix_spawn does not write
  // through them.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2] = {-1, -1};
  // Close-on-exec keeps the pipe's own descriptors out of the program; the dup2 copies on 1 and 2
  // do not inherit the flag.
  if (out != nullptr && pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out != nullptr)
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (out != nullptr && with_errors)
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end first, or read would never see the end. Reading comes before
  // waitpid because a child with much output would block on a full pipe and not exit.
  if (out != nullptr) {
    ::close(fds[1]);
    char buf[512];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool make_test_certificate() {
  return run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                      "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", "/tmp/key.pem", "-out", "/tmp/cert.pem"}) ==
         0;
}

pid_t spawn_program(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, so it is copied there for the
  // caller.
  if (rc != 0) errno = rc;
  return rc == 0 ? pid : -1;
}

}  // namespace testsupport
