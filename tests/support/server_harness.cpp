/*
 * Moves a test process into private mount and network namespaces, then runs the server binary
 * there and watches it through two pipes. The sandbox comes first: the server inherits the
 * namespaces and the MV_WSS_CONFIG setting, and the reader thread that spawn() starts would make
 * enter() refuse. The reader thread turns pipe bytes into lines_ under mutex_, while pid_, reaped_
 * and status_ belong to the test's thread and have no lock. An exit is noticed just when
 * poll_exit() runs inside a wait, so the exit queries report what the last wait saw.
 */
#include "server_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "test_support.h"
#include "ws_client.h"

// Handed to posix_spawn, so the server sees the variables as enter() left them.
extern char** environ;

namespace testsupport {

namespace {

// Reads errno when called, so it has to follow the failed call before a close() can overwrite the
// value.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The directories the server's fixed paths live in (the image ring lives
// in /dev/shm); each gets a fresh tmpfs.
constexpr const char* PRIVATE_DIRS[] = {"/var/run", "/tmp", "/srv", "/dev/shm"};

// Each thread has one entry in /proc/self/task; the dot entries are skipped. An unreadable
// directory gives 0, which enter() refuses too, since it accepts exactly 1.
int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

bool loopback_up(std::string& error) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno_text("socket for loopback set-up");
    return false;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first, so that setting them back adds to them instead of clearing
  // the others.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  if (!ok) error = errno_text("bringing up lo");
  close(fd);
  return ok;
}

std::string parent_dir(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// True when `path` lies strictly below `dir` (both without symbolic links).
bool lies_under(const std::string& path, const std::string& dir) {
  // The slash test keeps "/tmpfoo" from counting as below "/tmp". The size test needs at least one
  // character after the slash: "/tmp/a" has 6, more than 4 + 1, and passes.
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The paths of `dirs` without symbolic links (/var/run is often /run).
// With `drop_inner`, any that lies within another is dropped: binding the
// outer one back brings the inner one with it.
bool resolve_dirs(const std::vector<std::string>& dirs, std::vector<std::string>& out, std::string& error,
                  bool drop_inner) {
  std::vector<std::string> real;
  for (const auto& d : dirs) {
    char buf[PATH_MAX];
    // realpath fails on a missing path, so every directory given must exist.
    if (!realpath(d.c_str(), buf)) {
      error = errno_text("resolving " + d);
      return false;
    }
    real.emplace_back(buf);
  }
  out.clear();
  for (const auto& r : real) {
    bool inner = false;
    // A path is not below itself, so duplicates do not drop each other here; the search of `out`
    // keeps one. With drop_inner, {/a, /a/b, /a} becomes {/a}.
    for (const auto& other : real) inner = inner || (drop_inner && lies_under(r, other));
    if (!inner && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return true;
}

// Mounts a fresh tmpfs over `dir`, then binds each of `keep` that lies
// under it back at its own path. The host's directory is held open across
// the mount: through that descriptor its hidden contents stay reachable.
bool cover_dir(const std::string& dir, const std::vector<std::string>& keep, std::string& error) {
  // Has to come before the mount, after which the path leads to the empty tmpfs. O_PATH is enough,
  // as the descriptor only serves as a starting point for path lookup.
  const int host = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (host < 0) {
    error = errno_text("opening " + dir);
    return false;
  }
  bool ok = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
  if (!ok) error = errno_text("mounting tmpfs over " + dir);
  // After a failure the remaining entries are skipped, so `error` keeps the first cause and the
  // descriptor is still closed below.
  for (const auto& k : keep) {
    if (!ok || !lies_under(k, dir)) continue;
    // With dir "/tmp", k "/tmp/src" and descriptor 5 this is "/proc/self/fd/5/src", the host's
    // directory beneath the tmpfs.
    const std::string source = "/proc/self/fd/" + std::to_string(host) + k.substr(dir.size());
    std::error_code ec;
    // A bind mount needs an existing target, and the fresh tmpfs has none.
    std::filesystem::create_directories(k, ec);
    ok = !ec && mount(source.c_str(), k.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    if (!ok) error = ec ? "creating " + k + ": " + ec.message() : errno_text("binding " + k + " back");
  }
  close(host);
  return ok;
}

}  // namespace

std::string mvwss_binary_path() { return MVWSS_BINARY_PATH; }

bool ServerSandbox::is_root() { return geteuid() == 0; }

// Paths and threads are checked before unshare, while a refusal still leaves the process as it
// was. A failure from there on leaves it in the new namespaces.
bool ServerSandbox::enter(std::string& error, const std::vector<std::string>& keep) {
  if (!is_root()) {
    error = "running the server needs root (private mount and network namespaces)";
    return false;
  }
  std::vector<std::string> wanted{MVWSS_SOURCE_DIR, MVWSS_BUILD_DIR, parent_dir(mvwss_binary_path())};
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. If the
  // link cannot be read, this directory is simply not added.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) wanted.push_back(parent_dir(std::string(self, static_cast<size_t>(n))));
  wanted.insert(wanted.end(), keep.begin(), keep.end());
  std::vector<std::string> covered, kept;
  if (!resolve_dirs({std::begin(PRIVATE_DIRS), std::end(PRIVATE_DIRS)}, covered, error, false) ||
      !resolve_dirs(wanted, kept, error, true))
    return false;
  // cover_dir binds back only what lies strictly below the covered directory, so an equal path
  // would silently end up empty; it is refused instead.
  for (const auto& k : kept) {
    if (std::find(covered.begin(), covered.end(), k) != covered.end()) {
      error = k + " is itself a directory the sandbox covers; keep a directory below it";
      return false;
    }
  }
  if (int threads = thread_count(); threads != 1) {
    error = "the process already runs " + std::to_string(threads) +
            " threads; enter the sandbox before starting any";
    return false;
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    error = errno_text("unshare(CLONE_NEWNS | CLONE_NEWNET)");
    return false;
  }
  // Without this our mounts would propagate back to the host's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error = errno_text("making mounts private");
    return false;
  }
  for (const auto& dir : covered)
    if (!cover_dir(dir, kept, error)) return false;
  // A kept directory under /srv/http has made it already.
  if (mkdir("/srv/http", 0755) != 0 && errno != EEXIST) {
    error = errno_text("mkdir /srv/http");
    return false;
  }
  // The server's settings file: one of the sandbox's own (absent unless a
  // test writes it), never the machine's.
  setenv("MV_WSS_CONFIG", SANDBOX_CONFIG_PATH, 1);
  // Must follow unshare, or it would change the host's own interface.
  return loopback_up(error);
}

bool ServerSandbox::write_file(const std::string& path, std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // write may take just part of the content; what it took is cut off the front and the rest is
  // tried again.
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.remove_prefix(static_cast<size_t>(n));
  }
  // close comes first in the condition, so the descriptor is released even when content is left
  // over.
  return close(fd) == 0 && content.empty();
}

// ---------------------------------------------------------------------------
// MvWssProcess

MvWssProcess::MvWssProcess(std::string binary) : binary_(std::move(binary)) {}

// The process is stopped first, which normally ends both pipes and with them the reader. The flag
// covers a pipe that some other process still holds open. The join must finish before the members
// the reader uses are destroyed.
MvWssProcess::~MvWssProcess() {
  if (pid_ > 0 && !reaped_) stop();
  stop_reader_.store(true);
  if (reader_.joinable()) reader_.join();
}

bool MvWssProcess::spawn(const std::vector<std::string>& args) {
  if (pid_ > 0) return false;  // one process per object
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other programs the test starts; a stray write end would
  // delay end of file. The dup2 actions below give the server its own copies without that flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return false;
  }
  // Pointers into these strings are taken only once the vector is complete, since growing it could
  // move them.
  std::vector<std::string> argv_text{binary_};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The server starts with default dispositions and nothing blocked,
  // whatever the test process has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so an ignored SIGPIPE in the test would otherwise
  // reach the server.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGUSR1}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const int rc = posix_spawn(&pid_, binary_.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While this process holds a write end, the reader never sees end of file and wait_exit() would
  // run into its time-out.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    // Back to "no process", so that no later call waits for or signals a meaningless pid, and
    // spawn() may be tried again.
    pid_ = -1;
    close(out_pipe[0]);
    close(err_pipe[0]);
    return false;
  }
  // From here the reader thread owns both read ends and closes them.
  reader_ = std::thread([this, o = out_pipe[0], e = err_pipe[0]] { read_output(o, e); });
  return true;
}

// Reader thread: collects both pipes until both reach end of file (the
// server and anything holding its pipes are gone) or the owner stops it.
void MvWssProcess::read_output(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string partial[2];
  int open_fds = 2;
  while (open_fds > 0 && !stop_reader_.load()) {
    // The 50 ms limit bounds how long a set stop_reader_ goes unnoticed.
    if (poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other pipe can be read on alone.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      partial[i].append(buf, static_cast<size_t>(n));
      size_t eol;
      // One read may bring several lines or part of one: "a\nb" yields the line "a" and keeps "b"
      // for the next read.
      while ((eol = partial[i].find('\n')) != std::string::npos) {
        add_line(i == 0 ? OutStream::Stdout : OutStream::Stderr, partial[i].substr(0, eol));
        partial[i].erase(0, eol + 1);
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    // Text after the last newline still counts as a line.
    if (!partial[i].empty()) add_line(i == 0 ? OutStream::Stdout : OutStream::Stderr, partial[i]);
    if (fds[i].fd >= 0) close(fds[i].fd);
  }
  {
    // Set after the last add_line, so whoever sees it true also finds every collected line.
    std::lock_guard<std::mutex> lock(mutex_);
    output_done_ = true;
  }
  line_cv_.notify_all();
}

void MvWssProcess::add_line(OutStream stream, std::string raw) {
  OutputLine line{stream, std::move(raw), "", ""};
  // "YYYY-MM-DD HH:MM:SS.mmm [LEVEL] text"
  const size_t open = line.raw.find(" [");
  // Date, blank and time take 10 + 1 + 12 = 23 characters, so the first " [" of a log line is at
  // 23. For level INFO, "] " is then at 29: the level is 4 characters from 25, and the text starts
  // at 31.
  const size_t close_at = open == 23 ? line.raw.find("] ", open) : std::string::npos;
  if (close_at != std::string::npos) {
    line.level = line.raw.substr(open + 2, close_at - open - 2);
    line.text = line.raw.substr(close_at + 2);
  } else {
    line.text = line.raw;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  line_cv_.notify_all();
}

// Checks without blocking. Once the process is reaped it never calls waitpid again, because the
// system may give the pid to another process.
bool MvWssProcess::poll_exit() {
  if (reaped_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
  }
  return reaped_;
}

bool MvWssProcess::wait_listening(int port, std::chrono::milliseconds timeout) {
  // An exit also ends the wait, so a failed start need not use up the time-out; the second
  // poll_exit() turns that case into false.
  return wait_until([&] { return poll_exit() || tcp_port_open(port); }, timeout) && !poll_exit();
}

bool MvWssProcess::send_signal(int sig) const {
  // An unreaped child keeps its pid, so the signal cannot hit a stranger; after reaping that no
  // longer holds.
  return pid_ > 0 && !reaped_ && kill(pid_, sig) == 0;
}

bool MvWssProcess::wait_exit(std::chrono::milliseconds timeout) {
  // One deadline covers both stages: if the exit takes 3 of 10 seconds, 7 remain for the output.
  // When just the output is late the result is false, although exited() is already true.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (pid_ <= 0 || !wait_until([&] { return poll_exit(); }, timeout)) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  return line_cv_.wait_until(lock, deadline, [&] { return output_done_; });
}

bool MvWssProcess::stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  if (reaped_) return true;
  send_signal(SIGTERM);
  if (wait_exit(timeout)) return true;
  send_signal(SIGKILL);
  // Reaps the killed process and lets its last output arrive; the result stays false, as SIGTERM
  // was not enough.
  wait_exit(std::chrono::seconds(10));
  return false;
}

int MvWssProcess::exit_code() const {
  return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int MvWssProcess::term_signal() const { return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

std::chrono::milliseconds MvWssProcess::cpu_time() const {
  if (pid_ <= 0 || reaped_) return std::chrono::milliseconds(-1);
  const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::chrono::milliseconds(-1);
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return std::chrono::milliseconds(-1);
  const std::string stat(buf, static_cast<size_t>(n));
  // Fields after the command name (which may hold blanks and parentheses):
  // state is the first, utime the 12th and stime the 13th.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return std::chrono::milliseconds(-1);
  long long utime = -1, stime = -1;
  const char* p = stat.c_str() + paren + 1;
  // Field 1 is a letter, so strtoll consumes nothing and strchr moves on to the next blank; later
  // fields are numbers, and `end` is where the next one begins.
  for (int i = 1; i <= 13 && *p; ++i) {
    while (*p == ' ') ++p;
    char* end = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    if (i == 12) utime = v;
    if (i == 13) stime = v;
    p = end && end != p ? end : std::strchr(p, ' ');  // state (field 1) is a letter
    if (!p) break;
  }
  // Still -1 when the text ended before field 13.
  if (utime < 0 || stime < 0) return std::chrono::milliseconds(-1);
  // Multiplying first keeps fractions of a second: 25 ticks at 100 per second give 250 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

// Returns a copy, so the queries below search a snapshot without holding up the reader.
std::vector<OutputLine> MvWssProcess::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> MvWssProcess::texts(OutStream stream) const {
  std::vector<std::string> out;
  for (const auto& l : lines())
    if (l.stream == stream) out.push_back(l.raw);
  return out;
}

int MvWssProcess::count_text(std::string_view text) const {
  int n = 0;
  for (const auto& l : lines()) n += l.text == text;
  return n;
}

int MvWssProcess::count_containing(std::string_view part) const {
  int n = 0;
  for (const auto& l : lines()) n += l.text.find(part) != std::string::npos;
  return n;
}

// Lines are only ever appended, so the index stays valid in later calls of lines().
int MvWssProcess::find_line(std::string_view part) const {
  const auto all = lines();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].text.find(part) != std::string::npos) return static_cast<int>(i);
  return -1;
}

bool MvWssProcess::wait_for_line(std::string_view part, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return line_cv_.wait_for(lock, timeout, [&] {
    // Searches lines_ directly: the lock is already held here, and lines() would try to take it
    // again. Lines that arrived before the call count too.
    for (const auto& l : lines_)
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  });
}

// Lines stand in the order the reader collected them, which across the two streams may differ from
// the order they were written.
std::string MvWssProcess::output() const {
  std::string out;
  for (const auto& l : lines()) out += (l.stream == OutStream::Stderr ? "stderr| " : "stdout| ") + l.raw + "\n";
  return out;
}

}  // namespace testsupport
