// The image streaming clients of the soak: long-lived live view and
// playback clients, each read all the time on a thread of its own, and one
// complete download session at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "soak.h"
#include "soak_frames.h"
#include "ws_client.h"

namespace soak {

// A live view client (asks for live view once) or a playback client. Its
// thread checks every frame until Soak::stop; a lost connection or a wrong
// frame is an error and ends the client.
class StreamClient {
 public:
  StreamClient(Soak& soak, Proto proto, int index) : soak_(soak), proto_(proto), index_(index) {}
  ~StreamClient() { join(); }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Connects and starts the thread; false (error recorded) when it cannot.
  bool start();
  void join();
  uint64_t frames() const { return frames_.load(); }

 private:
  void run();
  bool in_order(const FrameInfo& f, uint32_t epoch);

  Soak& soak_;
  const Proto proto_;
  const int index_;
  testsupport::WsClient ws_;     // the thread's, after start()
  std::atomic<uint64_t> frames_{0};
  uint32_t last_number_ = 0;     // thread only
  uint32_t last_sequence_ = 0;
  uint32_t last_epoch_ = 0;
  std::thread thread_;           // owner: this object
};

// One download session while the camera is ready for it: connects (once the
// previous client is gone), checks that a second client is refused, puts
// the camera into download mode, receives the whole recording oldest first,
// checks nothing more comes, leaves download mode and closes. The caller
// holds Soak::download_mutex. False when anything failed (error recorded).
bool run_download_session(Soak& soak);

}  // namespace soak
