// What the soak watches of the server process from outside: resident
// memory, open descriptors, and the reports of memory and thread checkers
// in its output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "server_harness.h"

namespace soak {

long rss_kib(pid_t pid);  // VmRSS, -1 when unreadable
int fd_count(pid_t pid);  // entries of /proc/<pid>/fd, -1 when unreadable

struct OutputFindings {
  int error_lines = 0;                 // the server's own lines at level ERR or CRIT
  int refusals = 0;                    // of which refused connections ("User code denied connection")
  std::vector<std::string> error_samples;  // the first few others
  std::vector<std::string> reports;    // checker reports (sanitizers, valgrind), first line of each
};
OutputFindings scan_output(const std::vector<testsupport::OutputLine>& lines);

}  // namespace soak
