// Logging layer: the calls the program makes to the device's logging library.
//
// Levels are syslog priorities (2 critical, 3 error, 4 warning, 6 info,
// 7 debug). After loggerUseStdout(1) every call writes exactly one line to
// standard output; otherwise lines go to syslog. All calls are thread-safe
// and a line is never interleaved with another thread's line.
#pragma once

#include <fmt/printf.h>

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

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
// (level, text without trailing newline). logTagMsg lines arrive with
// level 7 and mv_error_log_unlikely lines with level 3. Pass nullptr to
// remove. The program never installs one.
using LogHook = std::function<void(int level, std::string_view text)>;
void loggerSetTestHook(LogHook hook);
