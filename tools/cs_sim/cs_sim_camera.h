// The simulated camera's image side: it owns an image ring (lssm_server.h)
// and fills it as the camera registers say.
//
// What it does follows two registers (read back through the reader it is
// given, whenever on_register says one may have changed):
//   CSSIM_REG_DOWNLOAD (simulator only) not 0  -> ring mode 3, download
//   else GIGE_REG_LOCALSTREAM_CONTROL 4        -> ring mode 4, live view
//                                     1 or 2   -> ring mode 1 or 2, playback
//                                     3        -> ring mode 3, download
//                                     other    -> ring mode 0, nothing
// Live view: a new image every frame period, newest-wins (a slot the client
// holds is never touched), numbered 1, 2, 3, ... for the camera's life.
// Playback: the recording, image after image at the frame rate, from its
// start each time playback begins, round and round; an image that finds
// the ring full for a whole frame period is skipped. Download: the
// recording, oldest first, each image put as soon as a slot is free, until
// all are in; an image the client releases is gone. Entering a mode drops
// the images left from the previous one.
// CSSIM_REG_RING_FAULT not 0 declares the ring server's fault.
//
// The recording is made on demand: recorded image i (0-based) has sequence
// and ring frame number recording_first_frame + i, the pixels of that
// sequence number, and a capture time one frame period after image i - 1.
//
// Threads: the owner calls start() and stop(); the camera's own thread,
// owned by this object, fills the ring; on_register and the read-outs may be
// called from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lssm.h"
#include "lssm_server.h"
#include "sim_scene.h"

namespace cssim {

// Simulator-only registers (outside the camera's own register map).
inline constexpr int CSSIM_REG_DOWNLOAD = 0xF000;    // not 0: the camera is in download mode
inline constexpr int CSSIM_REG_RING_FAULT = 0xF004;  // not 0: the ring server declares a fault

struct CameraOptions {
  lssm_names ring;  // where the image ring lives (the program's default names)
  uint32_t width = 1280;
  uint32_t height = 720;
  uint32_t fps = 30;                  // live view and playback, 1 to 1000
  uint32_t recording_frames = 100;    // images in the recording, at least 1
  int32_t recording_first_frame = 1;  // ring frame number of the first recorded image
  bool keep_ring_data = false;        // leave the data object at the end (LssmServerConfig)
  SimScene scene = SimScene::PATTERN;  // what the images show (sim_scene.h)
};

// Checks the options; false with the reason in `error`.
bool validate_camera_options(const CameraOptions& o, std::string& error);

class SimCamera {
 public:
  using RegisterReader = std::function<uint32_t(int reg)>;

  SimCamera(CameraOptions opts, RegisterReader read_register);
  ~SimCamera();  // stop()
  SimCamera(const SimCamera&) = delete;
  SimCamera& operator=(const SimCamera&) = delete;

  // Creates the ring and starts the thread. False, logged, on failure.
  bool start();
  // Idempotent: stops and joins the thread, then closes the ring.
  void stop();

  // A register was written (by a client or by the camera side); the thread
  // looks at the ones it follows again. Never blocks for long.
  void on_register(int reg, uint32_t value);

  const CameraOptions& options() const { return opts_; }
  int ring_mode() const { return mode_.load(); }
  uint64_t images_put() const { return images_put_.load(); }  // every image stored in the ring
  uint32_t last_live_sequence() const { return live_seq_.load(); }
  uint32_t downloads_put() const { return download_next_.load(); }  // recorded images put in this download

 private:
  using Clock = std::chrono::steady_clock;

  int wanted_mode();
  void enter_mode(int mode);
  void follow_faults();
  Clock::time_point step();
  Clock::time_point step_live();
  Clock::time_point step_playback();
  Clock::time_point step_download();
  bool put_recorded(uint32_t index, LssmWhenFull when_full, std::chrono::microseconds wait);
  bool put_pattern(uint32_t seq, int frame_num, uint64_t timestamp_ns, LssmWhenFull when_full,
                   std::chrono::microseconds wait);
  Clock::time_point next_frame_time();
  void run();

  const CameraOptions opts_;
  const RegisterReader read_register_;
  const std::chrono::nanoseconds period_;

  // Lock order: mutex_ is never held while calling the register reader or
  // the ring; it guards only the two members below.
  std::mutex mutex_;
  std::condition_variable cv_;  // stop requested or a followed register changed
  bool stop_ = false;
  uint64_t changes_ = 0;

  // The camera thread only (created in start() before the thread and
  // destroyed in stop() after it).
  std::unique_ptr<LssmServer> ring_;
  std::unique_ptr<const SimTextureScene> texture_;  // made by start() for SimScene::TEXTURE
  std::thread thread_;
  Clock::time_point next_due_{};
  uint32_t play_next_ = 0;
  bool server_fault_ = false;
  bool client_fault_ = false;
  uint32_t odd_stream_value_ = 0;  // last local stream value logged as no mode
  uint64_t recording_start_ns_ = 0;  // capture time of recorded image 0

  // Written by the camera thread, read by anyone.
  std::atomic<int> mode_{0};
  std::atomic<uint64_t> images_put_{0};
  std::atomic<uint32_t> live_seq_{0};
  std::atomic<uint32_t> download_next_{0};
};

}  // namespace cssim
