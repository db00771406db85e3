// Availability of the real mv_wss binary while the Camera Server holds its
// requests up, and how fast it stops and recovers.
//
// 1. Live view at 30 fps (one client, every frame's arrival timed) with a
//    file client and a listener beside it, in three runs: nothing else
//    going on; 16 register connections each sending 4 stores back to back
//    against a Camera Server that refuses the control privilege; the same
//    against a Camera Server that answers nothing. Printed: the largest gap
//    between two frames (the target is under two frame periods), the
//    slowest file request, the notifications the listener heard (the
//    silent Camera Server sends none) and the frames received.
// 2. SIGTERM to exit, with the Camera Server answering, silent with a
//    request waiting, refusing the privilege with stores waiting, gone, and
//    never accepting event notification at start-up.
// 3. The Camera Server restarted on the same socket without the
//    subscription: time from its return to the first notification a
//    listener receives.
//
// Runs the server in private mount and network namespaces, so it needs
// root. Usage: bench_availability [seconds per load run, default 5]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cs_sim_server.h"
#include "mv_cs_regs.h"
#include "server_harness.h"
#include "test_support.h"
#include "ws_client.h"

using namespace std::chrono;
using testsupport::MvWssProcess;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

constexpr int kPort = 7681;
constexpr int kFps = 30;
constexpr int kFreeReg = 0x0A10;
const std::string kStore = R"({"action":"store","fields":[{"F.0xA10":"7"}]})";

struct Setup {
  std::unique_ptr<cssim::CameraServerSim> sim;
  std::unique_ptr<MvWssProcess> server;

  bool start(const cssim::SimFaults& faults = {}, bool wait_listening = true) {
    sim = std::make_unique<cssim::CameraServerSim>(benchsupport::small_camera_sim(kFps));
    if (!sim->start()) return false;
    sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
    sim->set_reg(kFreeReg, 1);
    sim->set_faults(faults);
    server = std::make_unique<MvWssProcess>();
    if (!server->spawn({})) return false;
    return !wait_listening || server->wait_listening(kPort, seconds(10));
  }
  void stop() {
    if (server) server->stop(seconds(10));
    server.reset();
    if (sim) sim->stop();
    sim.reset();
  }
};

// Reads frames on its own thread and keeps the largest gap between two
// frame headers once `measuring` is set.
struct LiveReader {
  WsClient client{5000ms};
  std::atomic<bool> stop{false};
  std::atomic<bool> measuring{false};
  std::atomic<long> max_gap_us{0};
  std::atomic<int> frames{0};
  std::thread thread;

  bool start() {
    if (!client.connect(kPort, "mv-liveview-protocol") || !client.send_text(R"({"liveview":"ON"})")) return false;
    thread = std::thread([this] {
      steady_clock::time_point last{};
      while (!stop) {
        WsMessage header, data;
        if (client.recv_message(header) != WsResult::Ok || client.recv_message(data) != WsResult::Ok) break;
        const auto now = steady_clock::now();
        if (measuring && last != steady_clock::time_point{}) {
          const long gap = duration_cast<microseconds>(now - last).count();
          if (gap > max_gap_us) max_gap_us = gap;
        }
        if (measuring) ++frames;
        last = now;
      }
    });
    return true;
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

struct LoadResult {
  double max_gap_ms = 0;
  double max_http_ms = 0;
  int notifications = 0;
  int frames = 0;
  bool ok = false;
};

enum class Load { NONE, REFUSING, SILENT };

LoadResult run_load(Load load, int seconds_per_run) {
  LoadResult r;
  cssim::SimFaults faults;
  Setup s;
  if (!s.start()) return r;
  LiveReader live;
  WsClient listener{500ms};
  if (!live.start() || !listener.connect(kPort, "mv-mrp-listener-protocol") ||
      !listener.send_text(R"({"action":"notify","fields":["F.0xA10"]})")) {
    s.stop();
    return r;
  }
  std::this_thread::sleep_for(1s);  // live view switched on, frames flowing
  if (load == Load::REFUSING) faults.refuse_ccp = true;
  if (load == Load::SILENT) faults.silent = true;
  s.sim->set_faults(faults);

  std::vector<std::unique_ptr<WsClient>> storers;
  if (load != Load::NONE) {
    for (int i = 0; i < 16; ++i) {
      auto c = std::make_unique<WsClient>(1000ms);
      if (c->connect(kPort, "mv-mrp-protocol"))
        for (int k = 0; k < 4; ++k) c->send_text(kStore);
      storers.push_back(std::move(c));
    }
  }
  live.measuring = true;
  std::atomic<bool> stop{false};
  std::atomic<int> heard{0};
  std::thread listen([&] {
    WsMessage m;
    while (!stop)
      if (listener.recv_message(m) == WsResult::Ok) ++heard;
  });
  const auto end = steady_clock::now() + seconds(seconds_per_run);
  uint32_t value = 100;
  while (steady_clock::now() < end) {
    s.sim->set_reg(kFreeReg, ++value);  // a change for the listener (none while silent)
    const auto t0 = steady_clock::now();
    const auto resp = testsupport::http_get(kPort, "/");
    const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    if (resp.status > 0) r.max_http_ms = std::max(r.max_http_ms, ms);
    std::this_thread::sleep_for(100ms);
  }
  live.measuring = false;
  stop = true;
  listen.join();
  live.finish();
  r.max_gap_ms = static_cast<double>(live.max_gap_us.load()) / 1000.0;
  r.frames = live.frames;
  r.notifications = heard;
  r.ok = true;
  storers.clear();
  s.stop();
  return r;
}

// SIGTERM-to-exit in ms, or -1.
double sigterm_ms(Setup& s) {
  const auto t0 = steady_clock::now();
  if (!s.server->send_signal(SIGTERM) || !s.server->wait_exit(seconds(30))) return -1;
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

void measure_stops() {
  std::printf("\nSIGTERM to exit\n");
  struct Case {
    const char* name;
    cssim::SimFaults faults;
    const char* request;  // sent before the signal, or null
    bool gone;
    bool startup;
  };
  cssim::SimFaults silent;
  silent.silent = true;
  cssim::SimFaults refuse;
  refuse.refuse_ccp = true;
  const Case cases[] = {
      {"answering", {}, nullptr, false, false},
      {"silent, a load waiting", silent, R"({"action":"load","fields":["F.0xA10"]})", false, false},
      {"refusing the privilege, 4 stores waiting", refuse, R"({"action":"store","fields":[{"F.0xA10":"7"}]})", false,
       false},
      {"gone", {}, nullptr, true, false},
      {"silent from start-up (event notification never accepted)", silent, nullptr, false, true},
  };
  for (const Case& c : cases) {
    Setup s;
    if (!s.start(c.startup ? c.faults : cssim::SimFaults{}, !c.startup)) {
      std::printf("  %-58s start failed\n", c.name);
      continue;
    }
    WsClient mrp{1000ms};
    if (c.startup) {
      s.sim->wait_for_requests(1, seconds(10));
    } else {
      s.sim->set_faults(c.faults);
      if (c.request && mrp.connect(kPort, "mv-mrp-protocol"))
        for (int k = 0; k < 4; ++k) mrp.send_text(c.request);
      if (c.request) std::this_thread::sleep_for(500ms);
      if (c.gone) {
        s.sim->stop();
        std::this_thread::sleep_for(1500ms);  // the outage noticed
      }
    }
    const double ms = sigterm_ms(s);
    std::printf("  %-58s %8.1f ms  exit status %d\n", c.name, ms, s.server->exit_code());
    s.stop();
  }
}

void measure_recovery() {
  std::printf("\nCamera Server restart (same socket, no subscription) to the first notification\n");
  for (int run = 0; run < 3; ++run) {
    Setup s;
    if (!s.start()) return;
    WsClient listener{100ms};
    listener.connect(kPort, "mv-mrp-listener-protocol");
    listener.send_text(R"({"action":"notify","fields":["F.0xA10"]})");
    std::this_thread::sleep_for(500ms);
    s.sim->stop();
    s.server->wait_for_line("Camera Server not answering", seconds(10));
    s.sim->forget_clients();
    s.sim->start();
    const auto back = steady_clock::now();
    uint32_t value = 1000;
    double ms = -1;
    while (steady_clock::now() - back < seconds(10)) {
      s.sim->set_reg(kFreeReg, ++value);
      WsMessage m;
      if (listener.recv_message(m) == WsResult::Ok) {
        ms = duration<double, std::milli>(steady_clock::now() - back).count();
        break;
      }
    }
    std::printf("  run %d: %8.1f ms\n", run + 1, ms);
    s.stop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds_per_run = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string error;
  if (!testsupport::ServerSandbox::enter(error)) {
    std::fprintf(stderr, "bench_availability: %s\n", error.c_str());
    return 1;
  }
  std::printf("Live view at %d fps (frame period %.1f ms; target: largest gap < %.1f ms), %d s per run\n", kFps,
              1000.0 / kFps, 2000.0 / kFps, seconds_per_run);
  std::printf("  %-44s %14s %14s %14s %8s\n", "load", "largest gap", "slowest file", "notifications",
              "frames");
  const struct {
    const char* name;
    Load load;
  } runs[] = {{"none", Load::NONE},
              {"16 x 4 stores, privilege refused", Load::REFUSING},
              {"16 x 4 stores, Camera Server silent", Load::SILENT}};
  for (const auto& run : runs) {
    const LoadResult r = run_load(run.load, seconds_per_run);
    if (!r.ok) {
      std::printf("  %-44s failed to start\n", run.name);
      continue;
    }
    std::printf("  %-44s %11.1f ms %11.1f ms %14d %8d\n", run.name, r.max_gap_ms, r.max_http_ms, r.notifications,
                r.frames);
  }
  measure_stops();
  measure_recovery();
  return 0;
}
