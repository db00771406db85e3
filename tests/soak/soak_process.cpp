/*
 * Samples another process through /proc and sorts its captured output into error lines, refusals
 * and checker reports. The samplers keep no state and give -1 on failure, so callers must rule out
 * negative values before comparing two samples.
 */
#include "soak_process.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>

namespace soak {

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // From "VmRSS:   5120 kB" atol skips the padding, stops at the unit and gives 5120.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int fd_count(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

namespace {

// "==123== ERROR SUMMARY: 0 errors from 0 contexts": a report only when not 0.
bool valgrind_errors(const std::string& text) {
  const size_t at = text.find("ERROR SUMMARY: ");
  // 15 is the length of the searched text, so atoi starts at the count.
  return at != std::string::npos && std::atoi(text.c_str() + at + 15) != 0;
}

}  // namespace

OutputFindings scan_output(const std::vector<testsupport::OutputLine>& lines) {
  static const char* const kMarkers[] = {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                         "ERROR: LeakSanitizer", "runtime error:", "ThreadSanitizer: reported"};
  OutputFindings f;
  for (const auto& l : lines) {
    if (l.level == "ERR" || l.level == "CRIT") {
      ++f.error_lines;
      // A refused second download client is expected in every download phase.
      if (l.text == "User code denied connection")
        ++f.refusals;
      else if (f.error_samples.size() < 12)
        f.error_samples.push_back(l.raw);
    }
    // Tested at every log level; a line matching several markers is still added once.
    bool report = valgrind_errors(l.raw);
    for (const char* m : kMarkers) report = report || l.raw.find(m) != std::string::npos;
    if (report) f.reports.push_back(l.raw);
  }
  return f;
}

}  // namespace soak
