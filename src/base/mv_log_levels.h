// The logging layer's levels (syslog priorities), named once for the whole
// program.
#pragma once

namespace mv_log {

inline constexpr int CRIT = 2;
inline constexpr int ERR = 3;
inline constexpr int WARN = 4;
inline constexpr int NOTICE = 5;  // client mistakes: worth a line, nothing to act on
inline constexpr int INFO = 6;
inline constexpr int DEBUG = 7;

}  // namespace mv_log
