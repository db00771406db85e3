// The soak's summary table and its verdict.
#pragma once

#include "soak.h"
#include "soak_process.h"

namespace soak {

struct Report {
  const Config* cfg = nullptr;
  const Soak* soak = nullptr;
  double seconds = 0;       // measured time, from the first sample to the last phase's end
  double load_seconds = 0;  // from the clients' start (warm-up included): the counters' time
  long rss_start = -1, rss_end = -1;
  int fds_start = -1, fds_end = -1;
  int phases_live = 0, phases_playback = 0, phases_download = 0;
  bool server_lost = false;  // the server ended during the soak
  bool stopped = false;      // the server ended on SIGTERM within the bound
  int exit_code = -1;
  int exit_signal = 0;
  OutputFindings output;
};

// Prints the table, the failures and the verdict; returns the exit status
// (0 pass, 1 fail).
int print_report(const Report& r);

}  // namespace soak
