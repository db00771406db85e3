// The frame acquisition thread (FrameAcquisition): image ring to frames.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "lssm.h"
#include "mv_acquisition.h"
#include "mv_frame.h"
#include "mv_liveview_protocol.h"
#include "mv_log_levels.h"
#include "mv_metrics.h"
#include "mv_newest_stream.h"
#include "mv_ordered_stream.h"
#include "mv_service_wake.h"
#include "mv_streaming_protocol.h"
#include "mvr_log.h"

namespace {

constexpr uint64_t PAGE = 4096;
// Headers beyond this are dropped; up to Frame::MAX_HEADER they go in front
// of a full fragment of image bytes, beyond that they shorten it.
constexpr uint64_t MAX_HEADER_SIZE = Frame::FRAGMENT;

// Function texts of the log lines. Field logs are searched by these texts,
// so they stay as the lines have always read, whatever the functions that
// print them are called or take today: the constructor line names the
// class and handler types of the time, the ring-decision lines the old
// single decision function, the mapping lines the old copy step.
constexpr const char* CTOR_NAME =
    "LSSM_Thread::LSSM_Thread(mvWSSLiveViewProtocol*, mvWSSPlaybackProtocol*, mvWSSDownloadProtocol*, "
    "lws_context*)";
constexpr const char* IDLE_NAME = "bool LSSM_Thread::lssm_idle()";
constexpr const char* XFER_NAME = "void LSSM_Thread::deal_with_xfer(BufferQueue&, size_t, uint8_t*)";

}  // namespace

// ---------------------------------------------------------------------------
// Start and stop

FrameAcquisition::FrameAcquisition(mvWSSLiveViewProtocol* live_view_handler, NewestFrameStream* playback_handler,
                                   OrderedFrameStream* download_handler)
    : live_view(live_view_handler) {
  streams[LIVE_VIEW].protocol = live_view;
  streams[PLAYBACK].protocol = playback_handler;
  streams[DOWNLOAD].protocol = download_handler;
  if (download_handler != nullptr) download_frames = &download_handler->ordered_frames();
  for (Stream& st : streams) {
    if (st.protocol == nullptr) continue;
    st.protocol->wake().set_producer(&FrameAcquisition::signal_client, this);
    st.frames = &st.protocol->frames();
  }

  if (lssm_client_init(&client, &FrameAcquisition::signal_client, this) != 0)
    logMsg(mv_log::ERR, fmtToString("%s: failed", CTOR_NAME));
  if (client == nullptr) return;  // not even a handle to wait on: nothing can run

  mem_fd = open(lssm_mem_device_path().c_str(), O_RDWR | O_CLOEXEC);
  if (mem_fd < 0) {
    mv_error_log_unlikely(CTOR_NAME, __LINE__, errno);
    return;
  }
  const int rc = pthread_create(&thread, nullptr, &FrameAcquisition::run, this);
  if (rc != 0) {
    logMsg(mv_log::ERR, fmtToString("%s: pthread_create() failed [%d, %s]", CTOR_NAME, rc, strerror(rc)));
    return;
  }
  thread_started = true;
}

FrameAcquisition::~FrameAcquisition() {
  if (thread_started) {
    // Under the ring lock, so the thread either sees the request before it
    // waits or is woken by the signal.
    lssm_lock(client);
    stop_requested = true;
    lssm_client_signal_l(client);
    lssm_unlock(client);
    pthread_join(thread, nullptr);
  }
  // The protocols outlive this object; a wake-up later must not call into
  // it.
  for (Stream& st : streams)
    if (st.protocol != nullptr) st.protocol->wake().set_producer(nullptr, nullptr);
  // The frames this thread published point into its mappings, which go
  // below: none may be handed out any more, and the slots of those nobody
  // holds go back as consumed. (A session still writing one has stopped
  // with the service loop before this; the ring gets its slot back below.)
  for (Stream& st : streams) {
    if (st.frames == nullptr) continue;
    st.frames->drop_latest(false);
    // Returned download images go back unconsumed with the rest below.
    for (Frame* f = st.frames->next_done(); f != nullptr; f = st.frames->next_done()) {
      if (!f->returned) st.protocol->release_image_memory_buffer(client, f->slot);
      st.frames->recycle(f);
    }
  }
  for (Mapping& m : mappings) unmap(m);
  lssm_client_destroy(client);  // gives back every slot still held
  if (mem_fd >= 0) close(mem_fd);
}

void FrameAcquisition::signal_client() {
  if (client == nullptr) return;
  lssm_lock(client);
  lssm_client_signal_l(client);
  lssm_unlock(client);
}

void FrameAcquisition::signal_client(void* arg) { static_cast<FrameAcquisition*>(arg)->signal_client(); }

void* FrameAcquisition::run(void* arg) {
  static_cast<FrameAcquisition*>(arg)->serve();
  return nullptr;
}

void FrameAcquisition::serve() {
  for (;;) {
    settle_frames();
    lssm_lock(client);
    const bool stop = wait_for_work_locked();
    lssm_unlock(client);
    if (stop) return;
    for (Stream& st : streams) complete_frame(st);
  }
}

// Looks at the ring, does what is due there, and waits while nothing is;
// returns once there is work outside the lock (false) or a stop (true).
bool FrameAcquisition::wait_for_work_locked() {
  for (;;) {
    if (stop_requested) return true;
    const int mode = lssm_get_mode(client);
    note_fault_end_locked(mode);
    // The newest frame of a stream the ring no longer serves goes, so its
    // slot does not stay held (which would also keep the download's
    // returns waiting).
    for (Stream& st : streams)
      if (st.frames != nullptr && &st != stream_for(mode)) st.frames->drop_latest(false);
    if (act_locked(next_work(mode), mode)) return false;
    lssm_client_wait_l(client, WAIT_TIMEOUT);
  }
}

// ---------------------------------------------------------------------------
// Deciding (ring lock held)

FrameAcquisition::Stream* FrameAcquisition::stream_for(int mode) {
  return const_cast<Stream*>(static_cast<const FrameAcquisition*>(this)->stream_for(mode));
}

const FrameAcquisition::Stream* FrameAcquisition::stream_for(int mode) const {
  const Stream* st = nullptr;
  switch (mode) {
    case LSSM_MODE_PLAYBACK_1:
    case LSSM_MODE_PLAYBACK_2: st = &streams[PLAYBACK]; break;
    case LSSM_MODE_DOWNLOAD: st = &streams[DOWNLOAD]; break;
    case LSSM_MODE_LIVE: st = &streams[LIVE_VIEW]; break;
    default: return nullptr;
  }
  return st->protocol != nullptr ? st : nullptr;
}

// A server fault the consumer has flushed, and which the ring no longer
// reports, is over: the next one is flagged again.
void FrameAcquisition::note_fault_end_locked(int mode) {
  Stream* st = stream_for(mode);
  if (st == nullptr || !st->server_fault_flagged) return;
  if (lssm_get_server_fault_l(client) == 0 && !st->protocol->wake().fault_pending())
    st->server_fault_flagged = false;
}

// What is to be done now; changes nothing.
FrameAcquisition::Work FrameAcquisition::next_work(int mode) const {
  if (frames_done()) return Work::SETTLE;
  if (abandon_due()) return Work::ABANDON;
  const Stream* st = stream_for(mode);
  return st == nullptr ? Work::NONE : served_work(*st);
}

// The work for the protocol the ring's mode serves.
FrameAcquisition::Work FrameAcquisition::served_work(const Stream& st) const {
  // Once per server fault; then nothing is taken until it ends.
  if (lssm_get_server_fault_l(client) != 0) return st.server_fault_flagged ? Work::NONE : Work::SERVER_FAULT;
  return st.frames->should_start() ? Work::TAKE : Work::NONE;
}

// Does the ring side of `work`. True when there is work outside the lock
// (or a reason to look again at once), false to wait.
bool FrameAcquisition::act_locked(Work work, int mode) {
  switch (work) {
    case Work::SETTLE: return true;
    case Work::ABANDON: return_frames_locked(); return true;
    default: break;
  }
  Stream* st = stream_for(mode);
  switch (work) {
    case Work::SERVER_FAULT: server_fault_locked(*st); return true;
    case Work::TAKE: return take_frame_locked(*st, mode);
    default: return false;
  }
}

// The consumer is told to drop every connection (clients would otherwise
// get a torn image); nothing is taken until the fault ends.
void FrameAcquisition::server_fault_locked(Stream& st) {
  mv_metrics::ring_fault(true);
  logMsg(mv_log::INFO, fmtToString("%s: LSSM Server has declared a fault", IDLE_NAME));
  lssm_client_clear_fault_l(client);
  // The download's images not delivered yet go for good too, as the
  // client's connection is dropped.
  if (&st == &streams[DOWNLOAD]) download_frames->doom_all();
  st.protocol->wake().set_fault_pending(true);
  st.server_fault_flagged = true;
  service_wake();
}

// The download's returned frames can go back (a client gone with images in
// flight). Handled in whatever mode the ring is by now. The ring's cleanup
// gives back every slot this client holds, so it waits until no other
// stream's frame is out.
bool FrameAcquisition::abandon_due() const {
  return download_frames != nullptr && download_frames->returns_due() > 0 && !frames_out(&streams[DOWNLOAD]);
}

// The download's returned frames (all it holds) go back to the ring
// unconsumed through the ring's cleanup, declared as a fault of this
// client, so the next client gets them again, oldest first; with a server
// fault at the same time they are dropped instead.
void FrameAcquisition::return_frames_locked() {
  mv_metrics::ring_fault(false);
  mv_metrics::download_abandoned(static_cast<uint64_t>(download_frames->returns_due()));
  const bool server_fault = lssm_get_server_fault_l(client) != 0;
  if (server_fault) {
    logMsg(mv_log::INFO, fmtToString("%s: LSSM Client and Server have both declared faults", IDLE_NAME));
  } else {
    logMsg(mv_log::INFO, fmtToString("%s: LSSM Client has declared a fault", IDLE_NAME));
    lssm_client_cleanup_l(client);
  }
  for (Frame* f = download_frames->next_done(); f != nullptr; f = download_frames->next_done()) {
    if (server_fault) lssm_release_buffer_l(client, f->slot);
    if (f->mapping >= 0) --mappings[static_cast<size_t>(f->mapping)].pins;
    download_frames->recycle(f);
  }
  if (server_fault) {
    lssm_server_signal_l(client);
    lssm_client_clear_fault_l(client);
  } else {
    lssm_client_set_fault_l(client);
  }
}

// Selects the next image (oldest in download mode, else newest). An empty
// image is given back at once. False when the ring has no image.
bool FrameAcquisition::take_image(int mode, Image& image) {
  for (;;) {
    const int slot = mode == LSSM_MODE_DOWNLOAD ? lssm_get_oldest_l(client) : lssm_get_newest_l(client);
    if (slot < 0) return false;
    const uint32_t size = lssm_get_processed_size(client, slot);
    if (size == 0) {
      lssm_release_buffer_l(client, slot);
      lssm_server_signal_l(client);
      continue;  // each pass gives a slot back, so this ends
    }
    if (mode != LSSM_MODE_DOWNLOAD)
      mv_metrics::image_taken(mode == LSSM_MODE_LIVE ? mv_metrics::LIVE_VIEW : mv_metrics::PLAYBACK,
                              lssm_get_frame_num(client, slot));
    image.slot = slot;
    image.size = size;
    uint64_t header = lssm_get_image_header_size(client);
    if (header > MAX_HEADER_SIZE) {
      logMsg(mv_log::ERR,
             fmtToString("%s: Got header size %ld bytes, which is too big", IDLE_NAME, static_cast<long>(header)));
      header = 0;
    }
    image.header_size = header;
    image.address = lssm_get_image_address(client, slot);
    image.frame_number = mode == LSSM_MODE_LIVE ? live_view->next_live_frame_number()
                                                : static_cast<uint32_t>(lssm_get_frame_num(client, slot));
    return true;
  }
}

// ---------------------------------------------------------------------------
// Frames

// Takes the image for a frame stream into a free frame record; the rest
// (mapping, first fragment) is done outside the lock by complete_frame.
// False when the ring has no image.
bool FrameAcquisition::take_frame_locked(Stream& st, int mode) {
  Frame* f = st.frames->start_frame();
  if (f == nullptr) return false;
  Image image;
  if (!take_image(mode, image)) {
    st.frames->abandon(f);
    return false;
  }
  f->slot = image.slot;
  f->image_size = static_cast<size_t>(image.size);
  f->first_size = static_cast<size_t>(image.header_size);  // the header, for now
  f->frame_number = image.frame_number;
  f->frame_length = static_cast<uint32_t>(image.header_size + image.size);
  st.filling = f;
  st.filling_address = image.address;
  return true;
}

// Maps the frame's image (pinned while the frame lives), puts the header
// (and, for a shared frame, the first image bytes) into its first fragment,
// and publishes it. Cut so every fragment is the same on the wire as ever:
// a header up to Frame::MAX_HEADER goes in front of 65536 image bytes, a
// larger one shortens the image part.
void FrameAcquisition::complete_frame(Stream& st) {
  Frame* f = std::exchange(st.filling, nullptr);
  if (f == nullptr) return;
  const size_t h = f->first_size;
  const uint64_t length = (f->image_size + PAGE - 1) / PAGE * PAGE;
  Mapping* m = map_image(st.filling_address, length);
  if (m == nullptr) {
    // Nothing to send from: the image goes back to the ring.
    st.protocol->release_image_memory_buffer(client, f->slot);
    st.frames->abandon(f);
    return;
  }
  ++m->pins;
  f->mapping = static_cast<int>(m - mappings.data());
  f->image = m->base;
  const size_t room = h <= Frame::MAX_HEADER ? Frame::FRAGMENT : Frame::FRAGMENT - h;
  f->first_image = std::min(room, f->image_size);
  if (h > 0) lssm_copyin_image_header(client, f->first, static_cast<uint32_t>(h));
  // The download's one client copies its first image bytes itself, on the
  // service thread; shared frames get them here, once for all viewers.
  if (st.frames->first_holds_image()) std::memcpy(f->first + h, f->image, f->first_image);
  f->first_size = h + f->first_image;
  st.frames->publish(f);
  service_wake();
}

// Gives back the ring slots of the frames no session holds any more (no
// lock held: release_image_memory_buffer takes the ring lock). Returned
// download frames (next_done hands them out last) wait for
// return_frames_locked.
void FrameAcquisition::settle_frames() {
  for (Stream& st : streams) {
    if (st.frames == nullptr) continue;
    for (Frame* f = st.frames->next_done(); f != nullptr && !f->returned; f = st.frames->next_done()) {
      if (f->mapping >= 0) --mappings[static_cast<size_t>(f->mapping)].pins;
      st.protocol->release_image_memory_buffer(client, f->slot);
      if (f->delivered) mv_metrics::download_released();
      st.frames->recycle(f);
    }
  }
}

bool FrameAcquisition::frames_done() const {
  for (const Stream& st : streams)
    if (st.frames != nullptr && st.frames->has_done()) return true;
  return false;
}

bool FrameAcquisition::frames_out(const Stream* except) const {
  for (const Stream& st : streams)
    if (&st != except && st.frames != nullptr && st.frames->in_use() > 0) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Mapping (no lock held)

FrameAcquisition::Mapping* FrameAcquisition::map_image(uint64_t offset, uint64_t length) {
  // Mapping beyond the end of a file would succeed and then fault on the
  // first read (SIGBUS): each image must lie inside it, also when its
  // mapping is still there from before. A memory device (/dev/mem) has no
  // size to check against (fstat says 0); there only the alignment counts.
  struct stat st {};
  if (fstat(mem_fd, &st) != 0) {
    mv_error_log_unlikely(XFER_NAME, __LINE__, errno);
    return nullptr;
  }
  const bool beyond_file = S_ISREG(st.st_mode) && offset + length > static_cast<uint64_t>(st.st_size);
  if (offset % PAGE != 0 || beyond_file) {
    mv_error_log_unlikely(XFER_NAME, __LINE__, EINVAL);
    return nullptr;
  }
  ++map_clock;
  Mapping* oldest = nullptr;
  uint64_t mapped = 0;
  for (Mapping& m : mappings) {
    if (m.base != nullptr && m.offset == offset && m.length == length) {
      m.used = map_clock;
      return &m;
    }
    mapped += m.length;
    if (m.pins == 0 && (oldest == nullptr || m.used < oldest->used)) oldest = &m;
  }
  if (oldest == nullptr) {  // every entry pinned: more frames than the cache was made for
    mv_error_log_unlikely(XFER_NAME, __LINE__, ENOMEM);
    return nullptr;
  }
  // Room for the new one: a free entry (used 0 sorts first) and the bytes.
  mapped -= oldest->length;
  unmap(*oldest);
  while (mapped + length > MAP_CACHE_BYTES) {
    Mapping* next = nullptr;
    for (Mapping& m : mappings)
      if (m.base != nullptr && m.pins == 0 && (next == nullptr || m.used < next->used)) next = &m;
    if (next == nullptr) break;
    mapped -= next->length;
    unmap(*next);
  }
  // A 32-bit process cannot map more than its size_t counts.
  if (static_cast<size_t>(length) != length) {
    mv_error_log_unlikely(XFER_NAME, __LINE__, ENOMEM);
    return nullptr;
  }
  void* p = mmap(nullptr, static_cast<size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, mem_fd,
                 static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    mv_error_log_unlikely(XFER_NAME, __LINE__, errno);
    return nullptr;
  }
  *oldest = Mapping{static_cast<uint8_t*>(p), static_cast<size_t>(length), offset, map_clock};
  return oldest;
}

void FrameAcquisition::unmap(Mapping& m) {
  if (m.base != nullptr) munmap(m.base, m.length);
  m = Mapping{};
}
