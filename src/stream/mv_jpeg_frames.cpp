#include "mv_jpeg_frames.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>

#include "lssm_image.h"
#include "mv_jpeg_encoder.h"
#include "mv_log_levels.h"
#include "mv_metrics.h"
#include "mv_service_wake.h"
#include "mvr_log.h"

// A viewer's place: what it may take next from its variant.
struct JpegFrames::Viewer {
  Variant* variant = nullptr;
  JpegViewerKind kind = JpegViewerKind::WEBSOCKET;
  uint64_t need_source = 0;  // the oldest live frame (channel seq) it takes next
  uint64_t last_index = 0;   // index of the frame it took last; 0: none yet
};

// One (quality, scale) in use and the newest frame encoded for it.
struct JpegFrames::Variant {
  JpegSettings settings;
  std::vector<std::unique_ptr<Viewer>> viewers;
  EncodedPtr latest;
  uint64_t index = 0;  // of `latest`
};

// A live frame handed to the encoder, with the variants to make of it.
// The service thread fills it while QUEUED and reads it once DONE; the
// encoder works on it (source, settings, results) while RUNNING. `state`
// under mutex_ orders the two.
struct JpegFrames::Job {
  enum class State { QUEUED, RUNNING, DONE };
  State state = State::QUEUED;  // mutex_
  Frame* source = nullptr;      // a reference the service thread holds for the encoder
  std::vector<JpegSettings> settings;
  std::vector<std::shared_ptr<EncodedFrame>> results;
  bool discard = false;  // service thread: a reset came while it ran
};

namespace {

mv_metrics::JpegEndpoint endpoint_of(JpegViewerKind kind) {
  return static_cast<mv_metrics::JpegEndpoint>(static_cast<int>(kind));
}

// The process's stop signals go to the service thread, never here.
void block_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The encoded frame laid out as a raw frame of the same image: room for the
// socket write in front, then the image header as the ring gave it, then
// the JPEG; the first fragment is header and first JPEG bytes, cut where a
// raw frame's is. Storage is allocated to its exact size.
std::shared_ptr<EncodedFrame> make_encoded(const Frame& src, size_t header_len, const std::vector<uint8_t>& jpeg) {
  auto e = std::make_shared<EncodedFrame>();
  const size_t n = jpeg.size();
  e->storage = std::vector<uint8_t>(Frame::FIRST_ROOM + header_len + n);
  uint8_t* first = e->storage.data() + Frame::FIRST_ROOM;
  std::memcpy(first, src.first, header_len);
  std::memcpy(first + header_len, jpeg.data(), n);
  Frame& f = e->frame;
  f.frame_number = src.frame_number;
  f.frame_length = static_cast<uint32_t>(header_len + n);
  f.first = first;
  f.image = first + header_len;
  f.image_size = n;
  const size_t room = header_len <= Frame::MAX_HEADER ? Frame::FRAGMENT : Frame::FRAGMENT - header_len;
  f.first_image = std::min(room, n);
  f.first_size = header_len + f.first_image;
  e->source_seq = src.seq;
  return e;
}

}  // namespace

JpegFrames::JpegFrames(NewestFrames& source) : source_(source) {
  thread_ = std::thread([this] { encoder_loop(); });
}

JpegFrames::~JpegFrames() { stop(); }

void JpegFrames::stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::unique_ptr<Job> job;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job = std::move(job_);
  }
  busy_ = false;
  if (job != nullptr && job->source != nullptr) source_.release(job->source);
}

// ---------------------------------------------------------------------------
// Viewers (service thread)

JpegFrames::Variant* JpegFrames::find_variant(const JpegSettings& settings) const {
  for (const auto& v : variants_)
    if (v->settings == settings) return v.get();
  return nullptr;
}

JpegFrames::Viewer* JpegFrames::join(const JpegSettings& settings, JpegViewerKind kind, std::string& reason) {
  if (auto e = jpeg_quality_error(settings.quality)) return reason = *e, nullptr;
  if (auto e = jpeg_scale_error(settings.scale)) return reason = *e, nullptr;
  Variant* var = find_variant(settings);
  if (var == nullptr) {
    if (variants_.size() >= static_cast<size_t>(MAX_VARIANTS)) {
      reason = "at most 4 quality and scale pairs at once";
      return nullptr;
    }
    variants_.push_back(std::make_unique<Variant>());
    var = variants_.back().get();
    var->settings = settings;
  }
  auto v = std::make_unique<Viewer>();
  v->variant = var;
  v->kind = kind;
  v->need_source = source_.latest_seq() + 1;
  var->viewers.push_back(std::move(v));
  ++viewers_[static_cast<int>(kind)];
  mv_metrics::jpeg_viewer_joined(endpoint_of(kind));
  return var->viewers.back().get();
}

void JpegFrames::leave(Viewer* v) {
  if (v == nullptr) return;
  Variant* var = v->variant;
  const JpegViewerKind kind = v->kind;
  auto& list = var->viewers;
  auto it = std::find_if(list.begin(), list.end(), [v](const auto& p) { return p.get() == v; });
  if (it == list.end()) return;
  list.erase(it);
  --viewers_[static_cast<int>(kind)];
  mv_metrics::jpeg_viewer_left(endpoint_of(kind));
  if (list.empty())
    variants_.erase(std::find_if(variants_.begin(), variants_.end(), [var](const auto& p) { return p.get() == var; }));
}

EncodedPtr JpegFrames::take(Viewer* v) {
  if (v == nullptr) return nullptr;
  const EncodedPtr& f = v->variant->latest;
  if (f == nullptr || f->source_seq < v->need_source) return nullptr;
  if (v->last_index != 0 && f->index > v->last_index + 1)
    mv_metrics::jpeg_viewer_skipped(endpoint_of(v->kind), f->index - v->last_index - 1);
  v->last_index = f->index;
  v->need_source = f->source_seq + 1;
  return f;
}

int JpegFrames::viewers(JpegViewerKind kind) const { return viewers_[static_cast<int>(kind)]; }

int JpegFrames::viewers() const {
  int n = 0;
  for (int k : viewers_) n += k;
  return n;
}

uint64_t JpegFrames::frames_encoded() const { return frames_encoded_.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Handing frames to the encoder and taking its work back (service thread)

bool JpegFrames::pump() {
  const uint64_t before = published_;
  if (busy_) {
    std::unique_ptr<Job> done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (job_ != nullptr && job_->state == Job::State::DONE) done = std::move(job_);
    }
    if (done != nullptr) {
      busy_ = false;
      collect(std::move(done));
    }
  }
  if (!busy_ && !stopped_) dispatch();
  return published_ != before;
}

void JpegFrames::collect(std::unique_ptr<Job> job) {
  source_.release(job->source);
  if (job->discard) return;
  for (auto& r : job->results) {
    Variant* var = find_variant(r->settings);
    if (var == nullptr) continue;  // its last viewer left meanwhile
    r->index = ++var->index;
    r->frame.seq = r->index;
    var->latest = std::move(r);
    ++published_;
  }
}

// The oldest live frame a waiting viewer would take: true when some viewer
// has nothing newer to take.
bool JpegFrames::newer_wanted(uint64_t& need) const {
  bool wanted = false;
  for (const auto& var : variants_)
    for (const auto& v : var->viewers) {
      if (var->latest != nullptr && var->latest->source_seq >= v->need_source) continue;
      need = wanted ? std::min(need, v->need_source) : v->need_source;
      wanted = true;
    }
  return wanted;
}

bool JpegFrames::dispatch() {
  uint64_t need = 0;
  if (variants_.empty() || !newer_wanted(need)) return false;
  Frame* f = source_.acquire_latest(need);
  if (f != nullptr && f->seq < need) {
    // The newest nobody had taken, but older than any waiting viewer
    // takes (they came after it): given back, and asked for again, which
    // makes the producer fetch a newer one.
    source_.release(f);
    f = source_.acquire_latest(need);
  }
  if (f == nullptr) return false;
  auto job = std::make_unique<Job>();
  job->source = f;
  for (const auto& var : variants_) job->settings.push_back(var->settings);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
  }
  busy_ = true;
  work_.notify_one();
  return true;
}

void JpegFrames::reset() {
  for (auto& var : variants_) var->latest.reset();
  if (!busy_) return;
  std::unique_ptr<Job> queued;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (job_->state == Job::State::QUEUED)
      queued = std::move(job_);
    else
      job_->discard = true;  // the encoder is on it: its work is dropped when it is done
  }
  if (queued != nullptr) {
    busy_ = false;
    source_.release(queued->source);
  }
}

// ---------------------------------------------------------------------------
// The encoder thread

bool JpegFrames::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

void JpegFrames::encoder_loop() {
  block_signals();
  JpegEncoder encoder;
  std::vector<uint8_t> scratch;  // one image's JPEG, reused
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || (job_ != nullptr && job_->state == Job::State::QUEUED); });
    if (stop_) return;
    Job* job = job_.get();
    job->state = Job::State::RUNNING;
    lock.unlock();
    encode_job(*job, encoder, scratch);
    lock.lock();
    job->state = Job::State::DONE;
    lock.unlock();
    service_wake();
    lock.lock();
  }
}

void JpegFrames::encode_job(Job& job, JpegEncoder& encoder, std::vector<uint8_t>& scratch) {
  const Frame& f = *job.source;
  const size_t header_len = f.first_size - f.first_image;
  lssm_image_geometry g;
  lssm_image_header h;
  // Only what the header says for sure is encoded; anything else is left
  // to raw viewers.
  if (header_len > Frame::MAX_HEADER || !lssm_image_geometry_of(f.first, header_len, g) ||
      g.format == lssm_pixel_format::UNKNOWN || g.pixel_bytes() > f.image_size ||
      !lssm_decode_image_header(f.first, header_len, h)) {
    mv_metrics::jpeg_unencodable();
    return;
  }
  std::string error;
  for (const JpegSettings& s : job.settings) {
    if (stopping()) break;
    const uint64_t t0 = mv_metrics::now_us();
    if (!encoder.encode(f.image, g, s, scratch, error)) {
      logMsg(mv_log::ERR, fmtToString("%s: JPEG encoding failed: %s", __func__, error.c_str()));
      continue;
    }
    const uint64_t us = mv_metrics::now_us() - t0;
    auto e = make_encoded(f, header_len, scratch);
    e->settings = s;
    e->width = (g.width + static_cast<uint32_t>(s.scale) - 1) / static_cast<uint32_t>(s.scale);
    e->height = (g.height + static_cast<uint32_t>(s.scale) - 1) / static_cast<uint32_t>(s.scale);
    e->sequence = h.sequence;
    e->capture_ns = h.timestamp_ns;
    e->encode_us = us;
    mv_metrics::jpeg_image_encoded(us, scratch.size());
    job.results.push_back(std::move(e));
  }
  if (job.results.empty()) {
    if (!stopping()) mv_metrics::jpeg_unencodable();
    return;
  }
  frames_encoded_.fetch_add(1, std::memory_order_relaxed);
  mv_metrics::jpeg_frame_encoded();
}
