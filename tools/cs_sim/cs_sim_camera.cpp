/*
 * Runs the camera thread that turns register values into images in the ring. start() checks the
 * options, creates the ring and launches run(). On each pass run() reads the followed registers,
 * enters another mode if they ask for one, passes on fault changes and lets step() try to put one
 * image. step() answers with the time of the next pass, and the thread sleeps until then unless
 * on_register() or stop() wakes it. The mutex covers just the stop flag and the change counter.
 */
#include "cs_sim_camera.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cassert>
#include <system_error>

#include "mv_cs_regs.h"
#include "mvr_log.h"
#include "sim_image.h"

namespace cssim {

namespace {

// 256 MiB, which also keeps the casts of an image's size to uint32_t lossless once the options
// have passed the check.
constexpr uint64_t MAX_IMAGE_BYTES = 256ull << 20;
// How long a download put waits for a free slot before the thread looks
// at its registers again; bounds how late a mode change or stop is seen.
constexpr std::chrono::milliseconds DOWNLOAD_WAIT{50};

// Wall-clock time for capture stamps only. Pacing uses the steady clock, so setting the system
// time does not disturb the frame rate.
uint64_t realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

const char* mode_name(int mode) {
  switch (mode) {
    case LSSM_MODE_PLAYBACK_1: return "playback 1";
    case LSSM_MODE_PLAYBACK_2: return "playback 2";
    case LSSM_MODE_DOWNLOAD: return "download";
    case LSSM_MODE_LIVE: return "live view";
    default: return "none";
  }
}

}  // namespace

bool validate_camera_options(const CameraOptions& o, std::string& error) {
  if (o.width == 0 || o.height == 0 || sim_image_bytes(o.width, o.height) > MAX_IMAGE_BYTES)
    error = fmtToString("image size %ux%u: each side at least 1 and at most %llu bytes in all", o.width, o.height,
                        static_cast<unsigned long long>(MAX_IMAGE_BYTES));
  else if (o.fps < 1 || o.fps > 1000)
    error = fmtToString("frame rate %u: 1 to 1000", o.fps);
  else if (o.recording_frames < 1 || o.recording_frames > 1000000)
    error = fmtToString("recording of %u images: 1 to 1000000", o.recording_frames);
  else if (o.ring.control.size() < 2 || o.ring.control[0] != '/' || o.ring.data.size() < 2 || o.ring.data[0] != '/')
    error = "image ring names must begin with '/': '" + o.ring.control + "', '" + o.ring.data + "'";
  else
    return true;
  return false;
}

// The options are not checked until start(), so a frame rate of 0 is raised to 1 here to avoid
// dividing by zero. At 30 fps the period is 33333333 ns.
SimCamera::SimCamera(CameraOptions opts, RegisterReader read_register)
    : opts_(std::move(opts)),
      read_register_(std::move(read_register)),
      period_(std::chrono::nanoseconds(1000000000) / std::max<uint32_t>(opts_.fps, 1)) {}

SimCamera::~SimCamera() { stop(); }

bool SimCamera::start() {
  if (thread_.joinable()) {
    logMsg(3, "cs_sim camera: start: already running");
    return false;
  }
  std::string error;
  if (!validate_camera_options(opts_, error)) {
    logMsg(3, "cs_sim camera: " + error);
    return false;
  }
  const auto image_bytes = static_cast<uint32_t>(sim_image_bytes(opts_.width, opts_.height));
  ring_ = LssmServer::create({opts_.ring, image_bytes, opts_.keep_ring_data});
  if (!ring_) return false;
  // The options are const, so a scene built by an earlier start() still fits and is reused.
  if (opts_.scene == SimScene::TEXTURE && !texture_)
    texture_ = std::make_unique<const SimTextureScene>(opts_.width, opts_.height);
  // Dates the recording back so that it ends just before now: with 100 images at 30 fps, image 0
  // lies about 3.33 s back and image 99 one period back.
  recording_start_ns_ = realtime_ns() - opts_.recording_frames * static_cast<uint64_t>(period_.count());
  mode_ = LSSM_MODE_NONE;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = false;
  }
  // Signals meant for the process (SIGINT to the daemon, a client's wake-up
  // signal in a test) must never land on this thread.
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so everything is blocked around the creation and the
  // old mask is restored on the failure path too.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    thread_ = std::thread(&SimCamera::run, this);
  } catch (const std::system_error& e) {
    logMsg(3, fmtToString("cs_sim camera: unable to start the camera thread: %s", e.what()));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!thread_.joinable()) {
    // stop() returns early without a thread, so the ring has to be released here.
    ring_.reset();
    return false;
  }
  logMsg(6, fmtToString("cs_sim camera: %ux%u 8-bit images at %u fps into the image ring '%s'; recording of %u images",
                        opts_.width, opts_.height, opts_.fps, opts_.ring.control.c_str(), opts_.recording_frames));
  return true;
}

void SimCamera::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // Only after the join: run() uses the ring up to its last statement.
  ring_.reset();
  mode_ = LSSM_MODE_NONE;
}

void SimCamera::on_register(int reg, uint32_t /*value*/) {
  if (reg != GIGE_REG_LOCALSTREAM_CONTROL && reg != CSSIM_REG_DOWNLOAD && reg != CSSIM_REG_RING_FAULT) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A counter rather than a flag: run() compares it with the count it noted, so it needs no
    // reset and loses no write.
    ++changes_;
  }
  cv_.notify_all();
}

// The registers are read afresh on every pass, so whatever order writes
// arrive in, the camera ends up in the mode the last values ask for.
int SimCamera::wanted_mode() {
  if (read_register_(CSSIM_REG_DOWNLOAD) != 0) return LSSM_MODE_DOWNLOAD;
  const uint32_t stream = read_register_(GIGE_REG_LOCALSTREAM_CONTROL);
  // The register values 0 to 4 are the ring mode numbers themselves.
  if (stream <= static_cast<uint32_t>(LSSM_MODE_LIVE)) return static_cast<int>(stream);
  if (stream != odd_stream_value_)
    logMsg(4, fmtToString("cs_sim camera: GIGE_REG_LOCALSTREAM_CONTROL = %u is no streaming mode; no images", stream));
  odd_stream_value_ = stream;
  return LSSM_MODE_NONE;
}

// Playback and download start over at image 0 and the first image is due at once. The live
// sequence is left alone, so its numbers go on across mode changes.
void SimCamera::enter_mode(int mode) {
  ring_->set_mode(mode);
  mode_ = mode;
  next_due_ = Clock::now();
  play_next_ = 0;
  download_next_ = 0;
  logMsg(6, fmtToString("cs_sim camera: ring mode %d (%s)", mode, mode_name(mode)));
}

void SimCamera::follow_faults() {
  const bool fault = read_register_(CSSIM_REG_RING_FAULT) != 0;
  // The ring is told on a change only, not on every pass.
  if (fault != server_fault_) {
    server_fault_ = fault;
    if (fault)
      ring_->set_fault();
    else
      ring_->clear_fault();
    logMsg(6, fault ? "cs_sim camera: ring server fault declared" : "cs_sim camera: ring server fault cleared");
  }
  const bool client_fault = ring_->client_fault();
  if (client_fault != client_fault_) {
    client_fault_ = client_fault;
    logMsg(6, client_fault ? "cs_sim camera: the ring client declared a fault"
                           : "cs_sim camera: the ring client withdrew its fault");
  }
}

SimCamera::Clock::time_point SimCamera::next_frame_time() {
  const auto now = Clock::now();
  next_due_ += period_;
  // With a 33 ms period and a due time of 133 ms, a clock at 150 ms keeps 133 and the next pass
  // follows at once; at 180 ms the schedule restarts from 180.
  if (next_due_ + period_ < now) next_due_ = now;  // fell behind: keep the rate, not the backlog
  return next_due_;
}

// Draws straight into the acquired slot, then commits it with its header. False means that no slot
// came free in time or that the commit did not store the image; images_put_ counts stored images
// only.
bool SimCamera::put_pattern(uint32_t seq, int frame_num, uint64_t timestamp_ns, LssmWhenFull when_full,
                            std::chrono::microseconds wait) {
  const std::optional<LssmServer::Slot> slot = ring_->acquire(when_full, wait);
  if (!slot) return false;
  assert(slot->capacity >= sim_image_bytes(opts_.width, opts_.height));
  if (texture_)
    texture_->fill(seq, slot->image);
  else
    fill_sim_pattern(seq, opts_.width, opts_.height, slot->image);
  uint8_t header[SIM_IMAGE_HEADER_SIZE];
  encode_sim_header({opts_.width, opts_.height, SIM_PIXEL_GREY8, seq, timestamp_ns}, header);
  const auto bytes = static_cast<uint32_t>(sim_image_bytes(opts_.width, opts_.height));
  if (ring_->commit(*slot, header, bytes, frame_num) != LssmPut::STORED) return false;
  ++images_put_;
  return true;
}

bool SimCamera::put_recorded(uint32_t index, LssmWhenFull when_full, std::chrono::microseconds wait) {
  const auto seq = static_cast<uint32_t>(opts_.recording_first_frame) + index;
  const uint64_t captured = recording_start_ns_ + index * static_cast<uint64_t>(period_.count());
  return put_pattern(seq, static_cast<int>(seq), captured, when_full, wait);
}

SimCamera::Clock::time_point SimCamera::step_live() {
  const uint32_t seq = live_seq_ + 1;
  // Advances even if the put fails, so a lost live image shows as a gap in the numbers.
  live_seq_ = seq;
  put_pattern(seq, static_cast<int>(seq), realtime_ns(), LssmWhenFull::OVERWRITE_OLDEST, {});
  return next_frame_time();
}

SimCamera::Clock::time_point SimCamera::step_playback() {
  // The due time is taken first because it is also the deadline for finding a slot. The index
  // moves on whether or not the image got in.
  const auto due = next_frame_time();
  const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(due - Clock::now());
  put_recorded(play_next_, LssmWhenFull::WAIT, std::max(wait, std::chrono::microseconds(0)));
  play_next_ = (play_next_ + 1) % opts_.recording_frames;
  return due;
}

SimCamera::Clock::time_point SimCamera::step_download() {
  const uint32_t next = download_next_;
  // Nothing left to put: sleep until a register changes or stop() is called.
  if (next >= opts_.recording_frames) return Clock::time_point::max();
  // A failed put leaves the index alone, so the same image is tried again on the next pass and
  // none is skipped.
  if (put_recorded(next, LssmWhenFull::WAIT, DOWNLOAD_WAIT)) {
    download_next_ = next + 1;
    if (next + 1 == opts_.recording_frames)
      logMsg(6, fmtToString("cs_sim camera: all %u recorded images are in the ring", opts_.recording_frames));
  }
  return Clock::now();
}

SimCamera::Clock::time_point SimCamera::step() {
  switch (mode_.load()) {
    case LSSM_MODE_LIVE: return step_live();
    case LSSM_MODE_PLAYBACK_1:
    case LSSM_MODE_PLAYBACK_2: return step_playback();
    case LSSM_MODE_DOWNLOAD: return step_download();
    default: return Clock::time_point::max();
  }
}

void SimCamera::run() {
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      // Noted before the registers are read: a write that arrives during the pass makes the counts
      // differ, and the wait below returns at once.
      seen = changes_;
    }
    const int mode = wanted_mode();
    if (mode != mode_.load()) enter_mode(mode);
    follow_faults();
    const Clock::time_point due = step();
    std::unique_lock<std::mutex> lock(mutex_);
    const auto woken = [&] { return stop_ || changes_ != seen; };
    if (due == Clock::time_point::max())
      cv_.wait(lock, woken);
    else
      cv_.wait_until(lock, due, woken);
  }
  ring_->set_mode(LSSM_MODE_NONE);
}

}  // namespace cssim
