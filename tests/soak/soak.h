// mv_soak: a bounded soak of the real mv_wss binary under mixed load on all
// five WebSocket sub-protocols and HTTP, with the Camera Server simulator in
// this process as the camera. Every byte a client receives is checked; any
// mismatch is an error. This header holds what the parts share: the
// configuration, the counters and the soak's common state.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cs_sim_server.h"

namespace soak {

inline constexpr int kPort = 7681;  // the server's default; the namespace is private
inline constexpr const char* kIndexHtml = "<!doctype html><title>soak</title><p>index of the soak";

struct Config {
  double seconds = 60;                // measured time (after warm-up)
  std::string server;                 // the mv_wss binary
  std::vector<std::string> wrapper;   // words put in front of the server's path (valgrind ...)
  int live = 4;                       // long-lived clients per protocol
  int playback = 2;
  int mrp = 3;
  int listeners = 4;                  // even ones subscribe to fields, odd ones to ALL
  uint32_t width = 640;
  uint32_t height = 480;
  uint32_t fps = 30;
  uint32_t recording = 60;            // images in the camera's recording
  int32_t first_frame = 1000;         // ring frame number of the first recorded image
  double phase_seconds = 10;          // live view phase, playback phase
  int downloads_per_phase = 2;        // complete download sessions per download phase
  int churn_ms = 250;                 // one short connection this often; 0: none
  int mrp_interval_ms = 5;            // pause between a register client's requests
  int event_interval_ms = 20;         // the camera changes a watched register this often
  double slow = 1;                    // multiplies every time bound (valgrind)
  long rss_margin_kib = 8 * 1024;     // allowed growth of the server's RSS (malloc arenas and caches settle)
  double warmup_seconds = 3;
  std::string server_log;             // the server's whole output goes here at the end
};

enum Proto { P_LIVE, P_PLAYBACK, P_DOWNLOAD, P_MRP, P_LISTENER, P_HTTP, P_COUNT };
const char* proto_name(Proto p);

// Counters of one protocol; any thread adds to them.
struct ProtoStats {
  std::atomic<int> clients{0};         // long-lived clients (download: complete sessions)
  std::atomic<uint64_t> churn{0};      // short connections opened and ended
  std::atomic<uint64_t> frames{0};     // frames received (header and data)
  std::atomic<uint64_t> verified{0};   // frames that passed every check
  std::atomic<uint64_t> requests{0};   // register replies checked / HTTP responses checked
  std::atomic<uint64_t> notifications{0};  // listener notifications checked
  std::atomic<uint64_t> errors{0};
};

enum class Phase { LIVE, PLAYBACK, DOWNLOAD };

// Registers the camera changes for the listeners (0xB100, 0xB104, ...) and
// the scratch registers each register client stores to (0xB000 + 4 i).
inline constexpr int kEventRegBase = 0xB100;
inline constexpr int kEventRegs = 4;
inline constexpr int kMrpRegBase = 0xB000;
inline constexpr int kMaxMrpClients = 32;
// A status register nobody changes; the server polls it in camera states 2 and 4.
inline constexpr int kStatusReg = 0xC08C;

class Soak {
 public:
  Soak(const Config& c, cssim::CameraServerSim& s) : cfg(c), sim(s) {}

  const Config& cfg;
  cssim::CameraServerSim& sim;  // thread-safe
  std::array<ProtoStats, P_COUNT> stats;

  std::atomic<bool> stop{false};        // long-lived clients end
  std::atomic<int> phase{static_cast<int>(Phase::LIVE)};
  std::atomic<uint32_t> epoch{0};       // one up at every camera mode change
  std::atomic<uint64_t> unanswered_closes{0};  // see Churn::end
  // Held by a download session from connect to close, and by a short
  // download connection, so that only one download client exists at a time
  // and no short one is connected when the ring enters download mode.
  std::mutex download_mutex;

  // Written before the camera (or a register client's store) changes the
  // register, so a value seen by a listener is never above it.
  std::array<std::atomic<uint32_t>, kEventRegs> event_value{};
  std::array<std::atomic<uint32_t>, kMaxMrpClients> mrp_value{};

  Phase current_phase() const { return static_cast<Phase>(phase.load()); }
  // A time bound, stretched for slow runs (valgrind).
  std::chrono::milliseconds bound(int ms) const {
    return std::chrono::milliseconds(static_cast<long>(ms * cfg.slow));
  }

  // Records a verification failure of protocol p.
  void error(Proto p, const std::string& text);
  uint64_t error_count() const;
  std::vector<std::string> error_texts() const;

 private:
  mutable std::mutex error_mutex_;       // guards errors_
  std::vector<std::string> errors_;      // the first ones, for the report
};

}  // namespace soak
