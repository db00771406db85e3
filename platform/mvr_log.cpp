/*
 * Filters log lines and writes them to standard output or syslog. The public logging calls end in
 * emit(), which trims the line, offers it to the test hook, applies the threshold and then writes.
 * Settings are atomics that can change while other threads log; the hook and the writing itself
 * are covered by one mutex.
 */
#include "mvr_log.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace mvr_log_detail {
std::atomic<int> threshold{6};
std::atomic<bool> hook_active{false};
}  // namespace mvr_log_detail

namespace {

// Guards g_hook and serialises writes so lines never interleave.
std::mutex g_log_mutex;
// Called with the mutex held, so a hook must not log or replace itself: the mutex is not recursive
// and the thread would block on itself.
LogHook g_hook;                           // guarded by g_log_mutex
std::atomic<bool> g_use_stdout{false};

const char* level_name(int level) {
  switch (level) {
    case 0: return "EMERG";
    case 1: return "ALERT";
    case 2: return "CRIT";
    case 3: return "ERR";
    case 4: return "WARN";
    case 5: return "NOTICE";
    case 6: return "INFO";
    case 7: return "DEBUG";
    default: return "LOG";
  }
}

// Only narrows the view; the caller's text is not copied or changed.
std::string_view strip_newline(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// write() may accept only part of the buffer, so the loop advances by what was taken and retries
// when a signal interrupts it.
void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void emit(int level, std::string_view text) {
  text = strip_newline(text);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (g_hook) g_hook(level, text);
  // Tested again although logMsg asked logLevelOn(), which also lets lines through for the hook
  // alone. With threshold 3 and a hook installed, a level 6 line reaches the hook and stops here.
  // mv_error_log_unlikely does not ask beforehand at all.
  if (level <= 7 && level > mvr_log_detail::threshold.load(std::memory_order_relaxed)) return;
  if (g_use_stdout.load(std::memory_order_relaxed)) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char stamp[32];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Milliseconds are cut, not rounded, and padded to three digits: 45678901 ns prints as .045.
    std::string line = fmt::format("{}.{:03d} [{}] {}\n", std::string_view(stamp, n),
                                   ts.tv_nsec / 1000000, level_name(level), text);
    // One write per line: with the mutex no two lines mix in this process.
    write_all(STDOUT_FILENO, line.data(), line.size());
  } else {
    // lws levels (1, 2, 4, 8...) reach here too; clamp to what syslog knows.
    int prio = level < 0 ? LOG_ERR : (level > LOG_DEBUG ? LOG_DEBUG : level);
    // The explicit length is needed because a string_view need not end in a null byte; passing the
    // text as an argument keeps percent signs in it from being read as formats.
    syslog(prio, "%.*s", static_cast<int>(text.size()), text.data());
  }
}

}  // namespace

void logMsg(int level, const std::string& text) {
  if (logLevelOn(level)) emit(level, text);
}

void logTagMsg(const char* file, int line, const std::string& text) {
  // The level is checked first, so a dropped debug line costs no formatting.
  if (logLevelOn(LOG_DEBUG)) emit(LOG_DEBUG, fmtToString("%s:%d: %s", file ? file : "?", line, text));
}

void loggerSetLevel(int level) { mvr_log_detail::threshold.store(level, std::memory_order_relaxed); }

int loggerLevel() { return mvr_log_detail::threshold.load(std::memory_order_relaxed); }

// Names match exactly, in lower case. "4" and "warn" both give 4, while "8", "10" and an empty
// text return false and leave `level` untouched.
bool loggerParseLevel(const std::string& text, int& level) {
  static const struct {
    const char* name;
    int level;
  } names[] = {{"crit", 2}, {"critical", 2}, {"err", 3},   {"error", 3}, {"warn", 4},
               {"warning", 4}, {"info", 6},  {"debug", 7}, {"trace", 7}};
  for (const auto& n : names)
    if (text == n.name) {
      level = n.level;
      return true;
    }
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '7') {
    level = text[0] - '0';
    return true;
  }
  return false;
}

void loggerUseStdout(int use_stdout) { g_use_stdout.store(use_stdout != 0); }

void mv_error_log_unlikely(const char* signature, int line, int err) {
  char buf[128];
  // This strerror_r returns the message pointer, which may point to a static string instead of
  // `buf`, so only the returned pointer is used.
  const char* msg = strerror_r(err, buf, sizeof buf);
  emit(LOG_ERR, fmtToString("%s:%d: error %d(%s)", signature ? signature : "?", line, err, msg));
}

void loggerSetTestHook(LogHook hook) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_hook = std::move(hook);
  // Set under the same lock as g_hook, so concurrent calls cannot leave the flag and the hook
  // disagreeing.
  mvr_log_detail::hook_active.store(static_cast<bool>(g_hook), std::memory_order_relaxed);
}
