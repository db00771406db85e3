// Logging layer: the calls the program makes to the device's logging library.
//
// Levels are syslog priorities (2 critical, 3 error, 4 warning, 6 info,
// 7 debug). After loggerUseStdout(1) every call writes exactly one line to
// standard output; otherwise lines go to syslog. All calls are thread-safe
// and a line is never interleaved with another thread's line.
#pragma once

#include <fmt/printf.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

// Level threshold: lines of a level above it (less urgent) are dropped
// before they are formatted or written. Default 6 (informational and more
// urgent); 7 lets debug and trace (logTagMsg) lines through. Values above
// 7 are lws's own level bits, which lws filters itself (its log mask), so
// they always pass here.
void loggerSetLevel(int level);
int loggerLevel();
// Parses a level as a number 0-7 or a name ("error", "warning", "info",
// "debug"; also "err", "warn", "trace"); false when it is neither.
bool loggerParseLevel(const std::string& text, int& level);

namespace mvr_log_detail {
extern std::atomic<int> threshold;     // loggerSetLevel
extern std::atomic<bool> hook_active;  // a test hook wants every line
}  // namespace mvr_log_detail

// Whether a line of this level would be written: callers that format a
// line only for the log ask first, so a line nobody reads costs a load and
// a compare.
inline bool logLevelOn(int level) {
  return level <= mvr_log_detail::threshold.load(std::memory_order_relaxed) || level > 7 ||
         mvr_log_detail::hook_active.load(std::memory_order_relaxed);
}

void logMsg(int level, const std::string& text);
void logTagMsg(const char* file, int line, const std::string& text);
void loggerUseStdout(int use_stdout);
// Reports a failed system call: the function's signature text, the source
// line and the errno value.
void mv_error_log_unlikely(const char* signature, int line, int err);

// printf-style formatting on fmt that never throws: a formatting failure
// becomes the text of the line instead, so a bad format never takes the
// caller (often an error path already) down with it.
template <typename... Args>
std::string fmtToString(std::string_view format, const Args&... args) noexcept {
  try {
    return fmt::sprintf(format, args...);
  } catch (const std::system_error& e) {
    return std::string("System Error: ") + e.what();
  } catch (const fmt::format_error& e) {
    return std::string("Format Error: ") + e.what();
  } catch (...) {
    return "Unknown exception!";
  }
}

// Test seam: while a hook is installed, every line is also handed to it
// (level, text without trailing newline), whatever the level threshold
// (which still decides what is written). logTagMsg lines arrive with
// level 7 and mv_error_log_unlikely lines with level 3. Pass nullptr to
// remove. The program never installs one.
using LogHook = std::function<void(int level, std::string_view text)>;
void loggerSetTestHook(LogHook hook);
