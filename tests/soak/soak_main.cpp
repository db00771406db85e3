// mv_soak: runs the real mv_wss for a bounded time under mixed load and
// checks everything it sends.
//
// In private mount and network namespaces (root), this process is the
// camera (the Camera Server simulator with a small live image, a recording
// and the image ring) and starts mv_wss, optionally behind a wrapper such
// as valgrind. Long-lived clients run on all the time: live view and
// playback clients checking every byte of every frame, register clients
// checking every reply, listeners checking every notification. The camera
// moves through phases as a camera would: live view, playback, download
// (complete downloads, one client at a time), while short connections come
// and go. The server's RSS and descriptors are sampled after the warm-up
// and at the end, back in the same phase with the same clients.
//
// Exit status 0 only when nothing failed a check, the server neither
// crashed nor reported a checker error, and it ended with no more
// descriptors and at most the RSS margin more memory than after warm-up.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cs_sim_camera.h"
#include "mv_cs_regs.h"
#include "server_harness.h"
#include "soak.h"
#include "soak_churn.h"
#include "soak_process.h"
#include "soak_registers.h"
#include "soak_report.h"
#include "soak_stream.h"
#include "test_support.h"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

// Everything one run owns, torn down in reverse order.
class Run {
 public:
  Run(const Config& cfg, cssim::CameraServerSim& sim) : soak_(cfg, sim), churn_(soak_), events_(soak_) {}
  int main();

 private:
  bool start_server();
  bool start_clients();
  bool warm_up();
  bool alive();
  bool hold(double seconds);
  void set_phase(Phase p);
  bool live_phase(double seconds);
  bool playback_phase(double seconds);
  bool download_phase();
  bool finish();
  bool clients_progress(const std::vector<std::unique_ptr<StreamClient>>& clients, Proto p, double seconds);
  bool listeners_caught_up();
  int stop_server(Report& report);

  Soak soak_;
  std::unique_ptr<testsupport::MvWssProcess> server_;
  pid_t pid_ = -1;
  std::vector<std::unique_ptr<StreamClient>> live_, playback_;
  std::vector<std::unique_ptr<MrpClient>> mrp_;
  std::vector<std::unique_ptr<ListenerClient>> listeners_;
  Churn churn_;
  EventDriver events_;
  bool server_lost_ = false;
  int phases_[3] = {1, 0, 0};  // the soak starts in live view
};

bool Run::start_server() {
  const Config& cfg = soak_.cfg;
  std::vector<std::string> args;
  std::string binary = cfg.server;
  if (!cfg.wrapper.empty()) {
    // env finds the wrapper on PATH and runs it in this pid, so the pid
    // sampled is the wrapped server's.
    binary = "/usr/bin/env";
    args = cfg.wrapper;
    args.push_back(cfg.server);
  }
  server_ = std::make_unique<testsupport::MvWssProcess>(binary);
  if (!server_->spawn(args) || !server_->wait_listening(kPort, soak_.bound(20000))) {
    std::fprintf(stderr, "mv_soak: mv_wss did not start\n%s\n", server_->output().c_str());
    return false;
  }
  pid_ = server_->pid();
  return true;
}

bool Run::start_clients() {
  const Config& cfg = soak_.cfg;
  const auto fixed = fixed_registers(soak_.sim);
  for (int i = 0; i < cfg.live; ++i) live_.push_back(std::make_unique<StreamClient>(soak_, P_LIVE, i));
  for (int i = 0; i < cfg.playback; ++i) playback_.push_back(std::make_unique<StreamClient>(soak_, P_PLAYBACK, i));
  for (int i = 0; i < cfg.mrp; ++i) mrp_.push_back(std::make_unique<MrpClient>(soak_, i));
  for (int i = 0; i < cfg.listeners; ++i) listeners_.push_back(std::make_unique<ListenerClient>(soak_, i, fixed));
  bool ok = true;
  for (auto& c : live_) ok = c->start() && ok;
  for (auto& c : playback_) ok = c->start() && ok;
  for (auto& c : mrp_) ok = c->start() && ok;
  for (auto& c : listeners_) ok = c->start() && ok;
  events_.start();
  return ok;
}

// Every long-lived client has done some of its work (playback clients wait
// for their phase), then the load runs a little before the first sample.
bool Run::warm_up() {
  const bool ok = testsupport::wait_until(
      [&] {
        for (auto& c : live_)
          if (c->frames() < 3) return false;
        for (auto& c : mrp_)
          if (c->replies() < 3) return false;
        for (auto& c : listeners_)
          if (c->notifications() < 1) return false;
        return true;
      },
      soak_.bound(30000));
  if (!ok) soak_.error(P_LIVE, "warm-up: not every client got going within 30 s");
  return ok && soak_.error_count() == 0 && alive() && hold(soak_.cfg.warmup_seconds);
}

bool Run::alive() {
  if (server_lost_) return false;
  server_->wait_exit(std::chrono::milliseconds(1));
  if (!server_->exited()) return true;
  server_lost_ = true;
  std::fprintf(stderr, "mv_soak: mv_wss ended during the soak (status %d, signal %d)\n", server_->exit_code(),
               server_->term_signal());
  return false;
}

// Lets the load run for `seconds`, watching the server.
bool Run::hold(double seconds) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    if (!alive()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return alive();
}

// The camera's registers for each phase, part state before camera state as
// the camera changes them; the epoch goes up first, so a frame cut short by
// the change is never taken for a gap.
void Run::set_phase(Phase p) {
  ++soak_.epoch;
  soak_.phase.store(static_cast<int>(p));
  ++phases_[static_cast<int>(p)];
  if (p == Phase::LIVE) {
    soak_.sim.set_reg(GIGE_REG_PART_STATE, 0);
    soak_.sim.set_reg(GIGE_REG_CAMERA_STATE, 2);
  } else if (p == Phase::PLAYBACK) {
    soak_.sim.set_reg(GIGE_REG_PART_STATE, 3);
    soak_.sim.set_reg(GIGE_REG_CAMERA_STATE, 8);
  }
}

// Every client of the phase's protocol received frames during it.
bool Run::clients_progress(const std::vector<std::unique_ptr<StreamClient>>& clients, Proto p, double seconds) {
  std::vector<uint64_t> before;
  for (auto& c : clients) before.push_back(c->frames());
  if (!hold(seconds)) return false;
  for (size_t i = 0; i < clients.size(); ++i)
    if (clients[i]->frames() == before[i])
      soak_.error(p, "client " + std::to_string(i) + " received no frame in a " + std::to_string(seconds) +
                         " s phase");
  return true;
}

bool Run::live_phase(double seconds) {
  set_phase(Phase::LIVE);
  return clients_progress(live_, P_LIVE, seconds);
}

// Halfway, bit 0 of PB control selects the other playback mode: local
// streaming is rewritten (1 <-> 2) and the clients go on receiving.
bool Run::playback_phase(double seconds) {
  set_phase(Phase::PLAYBACK);
  if (!clients_progress(playback_, P_PLAYBACK, seconds / 2)) return false;
  soak_.sim.set_reg(GIGE_REG_PB_CONTROL, soak_.sim.reg(GIGE_REG_PB_CONTROL) ^ 1u);
  return clients_progress(playback_, P_PLAYBACK, seconds / 2);
}

// From playback, as the camera offers its recording for download.
bool Run::download_phase() {
  std::lock_guard<std::mutex> lock(soak_.download_mutex);
  set_phase(Phase::DOWNLOAD);
  for (int i = 0; i < soak_.cfg.downloads_per_phase; ++i)
    if (!run_download_session(soak_) || !alive()) return alive();
  return true;
}

bool Run::listeners_caught_up() {
  return testsupport::wait_until(
      [&] {
        for (auto& l : listeners_)
          for (int j = 0; j < kEventRegs; ++j)
            if (l->seen(j) != soak_.event_value[static_cast<size_t>(j)].load()) return false;
        return true;
      },
      soak_.bound(10000));
}

// Back to live view with the long-lived clients only: frames flow again and
// every listener has heard of the camera's last changes.
bool Run::finish() {
  churn_.stop();
  events_.stop();
  if (soak_.current_phase() != Phase::LIVE) set_phase(Phase::LIVE);
  std::vector<uint64_t> before;
  for (auto& c : live_) before.push_back(c->frames());
  auto all_moved = [&] {
    for (size_t i = 0; i < live_.size(); ++i)
      if (live_[i]->frames() == before[i]) return false;
    return true;
  };
  if (!testsupport::wait_until(all_moved, soak_.bound(10000)))
    soak_.error(P_LIVE, "not every client received frames again back in live view");
  if (!listeners_caught_up())
    for (size_t i = 0; i < listeners_.size(); ++i)
      for (int j = 0; j < kEventRegs; ++j)
        if (listeners_[i]->seen(j) != soak_.event_value[static_cast<size_t>(j)].load())
          soak_.error(P_LISTENER, "client " + std::to_string(i) + " never heard L" + std::to_string(j) + " = " +
                                      std::to_string(soak_.event_value[static_cast<size_t>(j)].load()) +
                                      " (last seen " + std::to_string(listeners_[i]->seen(j)) + ")");
  return alive();
}

int Run::stop_server(Report& report) {
  soak_.stop.store(true);
  for (auto& c : live_) c->join();
  for (auto& c : playback_) c->join();
  for (auto& c : mrp_) c->join();
  for (auto& c : listeners_) c->join();
  if (!server_lost_) report.stopped = server_->stop(soak_.bound(60000));
  report.exit_code = server_->exit_code();
  report.exit_signal = server_->term_signal();
  const auto lines = server_->lines();
  report.output = scan_output(lines);
  if (!soak_.cfg.server_log.empty()) {
    if (FILE* f = std::fopen(soak_.cfg.server_log.c_str(), "w")) {
      for (const auto& l : lines) std::fprintf(f, "%s\n", l.raw.c_str());
      std::fclose(f);
    }
  }
  return 0;
}

int Run::main() {
  Report report;
  report.cfg = &soak_.cfg;
  report.soak = &soak_;
  if (!start_server()) return 1;
  const auto loaded = Clock::now();
  bool ok = start_clients() && warm_up();
  report.rss_start = rss_kib(pid_);
  report.fds_start = fd_count(pid_);
  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(soak_.cfg.seconds));
  auto left = [&] { return std::chrono::duration<double>(deadline - Clock::now()).count(); };
  if (ok) churn_.start();
  bool first = true;
  while (ok && left() > 0) {
    ok = (first ? clients_progress(live_, P_LIVE, std::min(left(), soak_.cfg.phase_seconds))
                : live_phase(std::min(left(), soak_.cfg.phase_seconds)));
    first = false;
    if (!ok || left() <= 0) break;
    ok = playback_phase(std::min(left(), soak_.cfg.phase_seconds));
    if (!ok || left() <= 0) break;
    ok = download_phase();
  }
  ok = finish() && ok;
  report.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  report.load_seconds = std::chrono::duration<double>(Clock::now() - loaded).count();
  // A short connection just ended may still be closing on the server.
  testsupport::wait_until([&] { return fd_count(pid_) <= report.fds_start; }, soak_.bound(10000));
  report.rss_end = rss_kib(pid_);
  report.fds_end = fd_count(pid_);
  report.phases_live = phases_[0];
  report.phases_playback = phases_[1];
  report.phases_download = phases_[2];
  report.server_lost = server_lost_;
  stop_server(report);
  return print_report(report);
}

std::vector<std::string> split_words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

const char* kUsage =
    "usage: mv_soak [--seconds S] [--server PATH] [--server-wrapper \"CMD ARGS\"]\n"
    "               [--live N] [--playback N] [--mrp N] [--listeners N]\n"
    "               [--size WxH] [--fps F] [--recording N] [--phase-seconds S]\n"
    "               [--downloads N] [--churn-ms MS] [--mrp-interval-ms MS]\n"
    "               [--event-interval-ms MS] [--slow FACTOR] [--rss-margin-mib M]\n"
    "               [--warmup-seconds S] [--server-log FILE]\n";

bool parse_args(int argc, char** argv, Config& c) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help" || i + 1 >= argc) return false;
    const std::string v = argv[++i];
    const double d = std::atof(v.c_str());
    const int n = std::atoi(v.c_str());
    if (a == "--seconds") c.seconds = d;
    else if (a == "--server") c.server = v;
    else if (a == "--server-wrapper") c.wrapper = split_words(v);
    else if (a == "--live") c.live = n;
    else if (a == "--playback") c.playback = n;
    else if (a == "--mrp") c.mrp = std::min(n, kMaxMrpClients);
    else if (a == "--listeners") c.listeners = n;
    else if (a == "--size") {
      if (std::sscanf(v.c_str(), "%ux%u", &c.width, &c.height) != 2) return false;
    } else if (a == "--fps") c.fps = static_cast<uint32_t>(n);
    else if (a == "--recording") c.recording = static_cast<uint32_t>(n);
    else if (a == "--phase-seconds") c.phase_seconds = d;
    else if (a == "--downloads") c.downloads_per_phase = n;
    else if (a == "--churn-ms") c.churn_ms = n;
    else if (a == "--mrp-interval-ms") c.mrp_interval_ms = n;
    else if (a == "--event-interval-ms") c.event_interval_ms = std::max(n, 1);
    else if (a == "--slow") c.slow = std::max(d, 1.0);
    else if (a == "--rss-margin-mib") c.rss_margin_kib = static_cast<long>(d * 1024);
    else if (a == "--warmup-seconds") c.warmup_seconds = d;
    else if (a == "--server-log") c.server_log = v;
    else return false;
  }
  return c.width > 0 && c.height > 0 && c.fps > 0 && c.recording > 0 && c.seconds > 0;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
  soak::Config cfg;
  cfg.server = testsupport::mvwss_binary_path();
  if (!soak::parse_args(argc, argv, cfg)) {
    std::fputs(soak::kUsage, stderr);
    return 2;
  }
  // Threads come only after the namespaces are entered. The server to run
  // (another build's, for the sanitizer soaks) and the log file stay
  // reachable inside the sandbox wherever they lie.
  std::vector<std::string> keep{std::filesystem::absolute(cfg.server).parent_path().string()};
  if (!cfg.server_log.empty())
    keep.push_back(std::filesystem::absolute(cfg.server_log).parent_path().string());
  std::string error;
  if (!testsupport::ServerSandbox::enter(error, keep)) {
    std::fprintf(stderr, "mv_soak: %s (needs root)\n", error.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!testsupport::ServerSandbox::write_file("/srv/http/index.html", soak::kIndexHtml)) {
    std::fprintf(stderr, "mv_soak: cannot write the web root\n");
    return 1;
  }
  cssim::SimOptions o;  // the standard socket path and ring names, no UDP
  o.udp_port = -1;
  o.record = false;     // a long run would keep every request
  cssim::CameraOptions cam;
  cam.width = cfg.width;
  cam.height = cfg.height;
  cam.fps = cfg.fps;
  cam.recording_frames = cfg.recording;
  cam.recording_first_frame = cfg.first_frame;
  o.camera = cam;
  cssim::CameraServerSim sim(o);
  if (!sim.start()) {
    std::fprintf(stderr, "mv_soak: the simulator did not start\n");
    return 1;
  }
  int status = 0;
  {
    soak::Run run(cfg, sim);
    status = run.main();
  }
  sim.stop();
  return status;
}
