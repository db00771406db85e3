/*
 * Prints the result of a soak and turns it into an exit status. print_report writes the table
 * first, then the recorded errors and checker lines, and last the verdict, whose list of reasons
 * decides between PASS and FAIL. The Report is only read, and its cfg and soak pointers must be
 * valid. Some printed figures, such as the server's ERR and CRIT lines, are information and do not
 * affect the verdict.
 */
#include "soak_report.h"

#include <cstdio>
#include <string>
#include <vector>

namespace soak {

namespace {

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

void print_table(const Report& r) {
  const Config& c = *r.cfg;
  std::printf("\nmv_soak: %.0f s measured after %.0f s of warm-up, %ux%u images at %u fps, recording of %u images;\n"
              "server %s%s%s\n",
              r.seconds, r.load_seconds - r.seconds, c.width, c.height, c.fps, c.recording, c.server.c_str(), c.wrapper.empty() ? "" : " under ",
              c.wrapper.empty() ? "" : c.wrapper[0].c_str());
  std::printf("phases: %d live view, %d playback, %d download (of %.0f s; %d complete downloads each)\n\n",
              r.phases_live, r.phases_playback, r.phases_download, c.phase_seconds, c.downloads_per_phase);
  std::printf("%-25s %7s %7s %10s %10s %9s %9s %8s %8s %7s\n", "protocol", "clients", "short", "frames rx",
              "verified", "frames/s", "requests", "req/s", "notifs", "errors");
  // The fallback of 1 avoids a division by zero when no load time was recorded.
  const double secs = r.load_seconds > 0 ? r.load_seconds : 1;  // the counters include the warm-up
  for (int p = 0; p < P_COUNT; ++p) {
    const ProtoStats& s = r.soak->stats[static_cast<size_t>(p)];
    // These two flags choose the columns that apply to a protocol; the others show "-".
    const bool stream = p == P_LIVE || p == P_PLAYBACK || p == P_DOWNLOAD;
    const bool requests = p == P_MRP || p == P_HTTP;
    char clients[32];
    if (p == P_DOWNLOAD)
      std::snprintf(clients, sizeof clients, "%d seq", s.clients.load());  // sessions one after another
    else
      std::snprintf(clients, sizeof clients, "%d", s.clients.load());
    // The temporary strings behind c_str() live until the whole printf call is finished. Rates are
    // cut to whole numbers: 1999 verified frames in 100 s print as 19.
    std::printf("%-25s %7s %7llu %10s %10s %9s %9s %8s %8s %7llu\n", proto_name(static_cast<Proto>(p)), clients,
                static_cast<unsigned long long>(s.churn.load()),
                stream ? std::to_string(s.frames.load()).c_str() : "-",
                stream ? std::to_string(s.verified.load()).c_str() : "-",
                stream ? std::to_string(static_cast<long long>(static_cast<double>(s.verified.load()) / secs)).c_str() : "-",
                requests ? std::to_string(s.requests.load()).c_str() : "-",
                requests ? std::to_string(static_cast<long long>(static_cast<double>(s.requests.load()) / secs)).c_str() : "-",
                p == P_LISTENER ? std::to_string(s.notifications.load()).c_str() : "-",
                static_cast<unsigned long long>(s.errors.load()));
  }
  std::printf("\nserver RSS: %.1f MiB after warm-up, %.1f MiB at the end (%+.1f MiB, margin %.0f MiB)\n",
              mib(r.rss_start), mib(r.rss_end), mib(r.rss_end - r.rss_start), mib(c.rss_margin_kib));
  std::printf("server descriptors: %d after warm-up, %d at the end\n", r.fds_start, r.fds_end);
  std::printf("close handshakes of streaming clients in mid-frame ended without the server's close frame: %llu\n",
              static_cast<unsigned long long>(r.soak->unanswered_closes.load()));
  std::printf("server log lines at level ERR/CRIT: %d, of which %d refused connections (a second download\n"
              "client), the others (a client leaving in mid-frame gives some) first:\n",
              r.output.error_lines, r.output.refusals);
  for (const std::string& l : r.output.error_samples) std::printf("  %s\n", l.c_str());
}

// Collects every reason instead of stopping at the first; an empty list means the soak passed.
std::vector<std::string> verdict(const Report& r) {
  std::vector<std::string> why;
  if (const uint64_t n = r.soak->error_count()) why.push_back(std::to_string(n) + " verification errors");
  if (r.server_lost) why.push_back("the server ended during the soak");
  // A server that was lost earlier is not also blamed for failing to stop.
  if (!r.server_lost && !r.stopped) why.push_back("the server did not stop on SIGTERM in time");
  if (r.exit_code != 0)
    why.push_back("server exit status " + std::to_string(r.exit_code) +
                  (r.exit_signal ? ", signal " + std::to_string(r.exit_signal) : ""));
  if (!r.output.reports.empty()) why.push_back(std::to_string(r.output.reports.size()) + " checker report lines");
  // The samplers give -1 on failure. Without this test a failed last sample would look like
  // shrinkage and slip through the two growth tests below.
  if (r.fds_start < 0 || r.fds_end < 0 || r.rss_start < 0 || r.rss_end < 0) why.push_back("no samples of the server");
  // No margin here: going from 40 to 41 descriptors fails the soak, whereas RSS growth of exactly
  // the margin still passes.
  if (r.fds_end > r.fds_start) why.push_back("descriptors grew");
  if (r.rss_end - r.rss_start > r.cfg->rss_margin_kib) why.push_back("RSS grew beyond the margin");
  return why;
}

}  // namespace

// Gives 0 for a pass and 1 for a failure.
int print_report(const Report& r) {
  print_table(r);
  // Printed whatever the verdict, ahead of it, so that the PASS or FAIL line ends the output.
  for (const std::string& e : r.soak->error_texts()) std::printf("  error: %s\n", e.c_str());
  for (const std::string& l : r.output.reports) std::printf("  server: %s\n", l.c_str());
  const std::vector<std::string> why = verdict(r);
  if (why.empty()) {
    std::printf("\nmv_soak: PASS\n");
    return 0;
  }
  std::printf("\nmv_soak: FAIL:");
  for (size_t i = 0; i < why.size(); ++i) std::printf("%s %s", i ? ";" : "", why[i].c_str());
  std::printf("\n");
  return 1;
}

}  // namespace soak
