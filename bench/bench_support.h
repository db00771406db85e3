// What every benchmark that runs the real server reads from its command
// line and from /proc around the figures it prints.
#pragma once

#include <cstring>
#include <fstream>
#include <string>

namespace benchsupport {

// "--server PATH" (taken out of argv): the mv_wss binary to measure, for
// comparing builds; empty: the one built with the benchmark.
inline std::string take_server_flag(int& argc, char** argv) {
  std::string path;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
      path = argv[i + 1];
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  return path;
}

// The machine's load from /proc/loadavg: the whole line, or only the
// three load averages.
inline std::string loadavg(bool averages_only = false) {
  std::ifstream in("/proc/loadavg");
  if (averages_only) {
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
  }
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace benchsupport
