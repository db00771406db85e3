// The frame acquisition thread (LSSM_Thread): image ring to Buffers.
#include <fcntl.h>
#include <libwebsockets.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "lssm.h"
#include "mv_acquisition.h"
#include "mv_buffer_q.h"
#include "mv_delivery.h"
#include "mv_frame.h"
#include "mv_liveview_protocol.h"
#include "mv_streaming_protocol.h"
#include "mv_log_levels.h"
#include "mv_metrics.h"
#include "mv_service_wake.h"
#include "mvr_log.h"

namespace {

constexpr uint64_t PAGE = 4096;
// Headers beyond this are dropped; up to Buffer::MAX_HEADER they sit in the
// headroom, beyond that they shorten the first chunk.
constexpr uint64_t MAX_HEADER_SIZE = Buffer::PAYLOAD;

// Function texts of the log lines. Field logs are searched by these texts,
// so they stay as the lines have always read, whatever the functions that
// print them are called or take today: the constructor line names the
// handler types main hands over, the ring-decision lines the old single
// decision function, the copy lines the copy step.
constexpr const char* CTOR_NAME =
    "LSSM_Thread::LSSM_Thread(mvWSSLiveViewProtocol*, mvWSSPlaybackProtocol*, mvWSSDownloadProtocol*, "
    "lws_context*)";
constexpr const char* IDLE_NAME = "bool LSSM_Thread::lssm_idle()";
constexpr const char* XFER_NAME = "void LSSM_Thread::deal_with_xfer(BufferQueue&, size_t, uint8_t*)";

}  // namespace

// ---------------------------------------------------------------------------
// Start and stop

LSSM_Thread::LSSM_Thread(mvWSSLiveViewProtocol* live_view_handler, StreamingProtocol* playback_handler,
                         StreamingProtocol* download_handler, lws_context* ctx)
    : context(ctx), live_view(live_view_handler) {
  streams[LIVE_VIEW].protocol = live_view;
  streams[PLAYBACK].protocol = playback_handler;
  streams[DOWNLOAD].protocol = download_handler;
  for (Stream& st : streams) {
    if (st.protocol == nullptr) continue;
    st.protocol->buffers().set_release_callback(&LSSM_Thread::signal_client, this);
    st.delivery = st.protocol->delivery();
    st.frames = st.protocol->frames();
  }

  if (lssm_client_init(&client, &LSSM_Thread::signal_client, this) != 0)
    logMsg(mv_log::ERR, fmtToString("%s: failed", CTOR_NAME));
  if (client == nullptr) return;  // not even a handle to wait on: nothing can run

  mem_fd = open(lssm_mem_device_path().c_str(), O_RDWR | O_CLOEXEC);
  if (mem_fd < 0) {
    mv_error_log_unlikely(CTOR_NAME, __LINE__, errno);
    return;
  }
  const int rc = pthread_create(&thread, nullptr, &LSSM_Thread::run, this);
  if (rc != 0) {
    logMsg(mv_log::ERR, fmtToString("%s: pthread_create() failed [%d, %s]", CTOR_NAME, rc, strerror(rc)));
    return;
  }
  thread_started = true;
}

LSSM_Thread::~LSSM_Thread() {
  if (thread_started) {
    // Under the ring lock, so the thread either sees the request before it
    // waits or is woken by the signal.
    lssm_lock(client);
    stop_requested = true;
    lssm_client_signal_l(client);
    lssm_unlock(client);
    pthread_join(thread, nullptr);
  }
  // The queues outlive this object; a Buffer given back later must not
  // call into it.
  for (Stream& st : streams)
    if (st.protocol != nullptr) st.protocol->buffers().set_release_callback(nullptr, nullptr);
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

void LSSM_Thread::signal_client() {
  if (client == nullptr) return;
  lssm_lock(client);
  lssm_client_signal_l(client);
  lssm_unlock(client);
}

void LSSM_Thread::signal_client(void* arg) { static_cast<LSSM_Thread*>(arg)->signal_client(); }

void* LSSM_Thread::run(void* arg) {
  static_cast<LSSM_Thread*>(arg)->serve();
  return nullptr;
}

void LSSM_Thread::serve() {
  for (;;) {
    settle_deliveries();
    settle_frames();
    lssm_lock(client);
    const bool stop = wait_for_work_locked();
    lssm_unlock(client);
    if (stop) return;
    for (Stream& st : streams) complete_frame(st);
    // Every queue with a transfer in progress gets its next chunk, so an
    // image is finished even after the mode has moved on.
    for (Stream& st : streams) transfer_chunk(st);
  }
}

// Looks at the ring, does what is due there, and waits while nothing is;
// returns once there is work outside the lock (false) or a stop (true).
bool LSSM_Thread::wait_for_work_locked() {
  for (;;) {
    if (stop_requested) return true;
    const int mode = lssm_get_mode(client);
    note_fault_end_locked(mode);
    // The newest frame of a stream the ring no longer serves goes, so its
    // slot does not stay held (which would also keep the download's
    // abandon waiting).
    for (Stream& st : streams)
      if (st.frames != nullptr && &st != stream_for(mode)) st.frames->drop_latest(false);
    if (act_locked(next_work(mode), mode)) return false;
    lssm_client_wait_l(client, WAIT_TIMEOUT);
  }
}

// ---------------------------------------------------------------------------
// Deciding (ring lock held)

LSSM_Thread::Stream* LSSM_Thread::stream_for(int mode) {
  return const_cast<Stream*>(static_cast<const LSSM_Thread*>(this)->stream_for(mode));
}

const LSSM_Thread::Stream* LSSM_Thread::stream_for(int mode) const {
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

// A transfer in progress with room for its next chunk.
bool LSSM_Thread::copy_ready(const Stream& st) const {
  return st.protocol != nullptr && st.xfer.remaining > 0 && st.protocol->buffers().write_buffer_free();
}

// True when a queue other than the served one has an image in progress and
// room for its next chunk: the thread must not sleep on the served queue
// while that image could be finished.
bool LSSM_Thread::other_transfer_ready(const Stream* served) const {
  for (const Stream& st : streams)
    if (&st != served && copy_ready(st)) return true;
  return false;
}

// A server fault the consumer has flushed, and which the ring no longer
// reports, is over: the next one is flagged again.
void LSSM_Thread::note_fault_end_locked(int mode) {
  Stream* st = stream_for(mode);
  if (st == nullptr || !st->server_fault_flagged) return;
  if (lssm_get_server_fault_l(client) == 0 && !st->protocol->buffers().fault_pending())
    st->server_fault_flagged = false;
}

// What is to be done now; changes nothing.
LSSM_Thread::Work LSSM_Thread::next_work(int mode) const {
  const Delivery* d = streams[DOWNLOAD].delivery;
  if (d != nullptr && d->settle_due()) return Work::SETTLE;
  if (frames_done()) return Work::SETTLE;
  if (abandon_due()) return d == nullptr || d->all_settled() ? Work::ABANDON : Work::SETTLE;
  if (mode != last_mode) {
    // Finish the image of the previous mode first.
    const Stream* previous = stream_for(last_mode);
    if (previous != nullptr && copy_ready(*previous)) return Work::FINISH_PREVIOUS;
  }
  const Stream* st = stream_for(mode);
  if (st == nullptr) return other_transfer_ready(nullptr) ? Work::COPY : Work::NONE;
  return served_work(*st);
}

// The work for the protocol the ring's mode serves.
LSSM_Thread::Work LSSM_Thread::served_work(const Stream& st) const {
  const BufferQueue& q = st.protocol->buffers();
  const Work wait = other_transfer_ready(&st) ? Work::COPY : Work::NONE;
  // A fault the consumer side declared (a client gone mid-image).
  // (Its ring cleanup would also take the slots of frames sessions write.)
  if (q.fault_pending() && !st.server_fault_flagged) return frames_out() ? wait : Work::CLIENT_FAULT;
  // Once per server fault; then nothing is taken until it ends.
  if (lssm_get_server_fault_l(client) != 0) return st.server_fault_flagged ? wait : Work::SERVER_FAULT;
  if (st.frames != nullptr) return st.frames->should_start() ? Work::TAKE : wait;
  if (!q.write_buffer_free()) return wait;
  if (st.xfer.remaining > 0) return Work::COPY;
  if (st.delivery != nullptr && !st.delivery->may_take()) return wait;
  return Work::TAKE;
}

// Does the ring side of `work`. True when there is work outside the lock
// (or a reason to look again at once), false to wait.
bool LSSM_Thread::act_locked(Work work, int mode) {
  switch (work) {
    case Work::SETTLE:
    case Work::FINISH_PREVIOUS: return true;
    case Work::ABANDON: abandon_download_locked(); return true;
    default: break;
  }
  last_mode = mode;
  Stream* st = stream_for(mode);
  switch (work) {
    case Work::CLIENT_FAULT:
      st->protocol->buffers().set_fault_pending(false);
      client_fault_locked(*st);
      // Look at the ring again at once: the image given back (and any
      // other) is there to be taken, and nothing else would wake the thread.
      return true;
    case Work::SERVER_FAULT: server_fault_locked(*st); return true;
    case Work::TAKE:
      if (st->frames != nullptr) return take_frame_locked(*st, mode) || other_transfer_ready(st);
      return take_image(*st, mode) || other_transfer_ready(st);
    case Work::COPY: return true;
    default: return false;
  }
}

// Abandons the stream's image: its slot goes back to the ring at once, so a
// fault never leaves a slot held for nobody; so do the slots of images
// waiting for delivery.
void LSSM_Thread::drop_transfer_locked(Stream& st) {
  bool released = false;
  const auto give_back = [&](int slot) {
    lssm_release_buffer_l(client, slot);
    released = true;
  };
  if (st.xfer.buf_id >= 0) give_back(st.xfer.buf_id);
  if (st.delivery != nullptr) st.delivery->drop_held(give_back);
  if (released) lssm_server_signal_l(client);
  st.xfer.buf_id = -1;
  st.xfer.remaining = 0;
  st.xfer.header_size = 0;
  st.xfer.first_chunk = false;
}

// A fault the consumer side declared: the stream's transfer ends, and every
// image the client holds for it goes back to the ring whole, to be taken
// again. With a server fault at the same time they are dropped instead.
void LSSM_Thread::client_fault_locked(Stream& st) {
  mv_metrics::ring_fault(false);
  if (lssm_get_server_fault_l(client) != 0) {
    logMsg(mv_log::INFO, fmtToString("%s: LSSM Client and Server have both declared faults", IDLE_NAME));
    drop_transfer_locked(st);
    lssm_client_clear_fault_l(client);
    return;
  }
  logMsg(mv_log::INFO, fmtToString("%s: LSSM Client has declared a fault", IDLE_NAME));
  // The ring's cleanup gives back every slot this client holds.
  st.xfer.buf_id = -1;
  st.xfer.remaining = 0;
  st.xfer.header_size = 0;
  st.xfer.first_chunk = false;
  if (st.delivery != nullptr) st.delivery->drop_held([](int) {});
  lssm_client_cleanup_l(client);
  lssm_client_set_fault_l(client);
}

// The consumer is told to drop every connection and Buffer (clients would
// otherwise get a torn image); nothing is taken until the fault ends.
void LSSM_Thread::server_fault_locked(Stream& st) {
  mv_metrics::ring_fault(true);
  logMsg(mv_log::INFO, fmtToString("%s: LSSM Server has declared a fault", IDLE_NAME));
  lssm_client_clear_fault_l(client);
  drop_transfer_locked(st);
  // The download's images not delivered yet go for good too, as the
  // client's connection is dropped.
  if (st.frames != nullptr && st.frames->every()) st.frames->doom_all();
  st.protocol->buffers().set_fault_pending(true);
  st.server_fault_flagged = true;
  if (context != nullptr) service_wake(context);
}

// Gives back the slots of the download images a client has received since
// the last pass (no lock held: release_image_memory_buffer takes the ring
// lock). It runs before every look at the ring, so a delivery counted
// before an abandon request is always settled before the abandon is.
void LSSM_Thread::settle_deliveries() {
  Stream& st = streams[DOWNLOAD];
  if (st.delivery == nullptr) return;
  for (int slot = st.delivery->settle_next(); slot >= 0; slot = st.delivery->settle_next())
    st.protocol->release_image_memory_buffer(client, slot);
}

// The consumer's abandon request (a download client gone with images in
// flight) can be answered now, or the download's returned frames can go
// back. Handled in whatever mode the ring is by now. The ring's cleanup
// gives back every slot this client holds, so it waits until no other
// queue is copying an image and no other stream's frame is out.
bool LSSM_Thread::abandon_due() const {
  const Stream& st = streams[DOWNLOAD];
  const bool requested = (st.delivery != nullptr && st.delivery->abandon_requested()) ||
                         (st.frames != nullptr && st.frames->every() && st.frames->returns_due() > 0);
  if (!requested) return false;
  return streams[LIVE_VIEW].xfer.remaining == 0 && streams[PLAYBACK].xfer.remaining == 0 && !frames_out(&st);
}

// Every image not delivered goes back to the ring, so the next client
// receives it.
void LSSM_Thread::abandon_download_locked() {
  Stream& st = streams[DOWNLOAD];
  if (st.frames != nullptr && st.frames->every()) {
    return_frames_locked(st);
    return;
  }
  if (st.xfer.buf_id >= 0 || st.delivery->holding()) client_fault_locked(st);
  st.delivery->answer_abandon();
  if (context != nullptr) service_wake(context);
}

// The download's returned frames (all it holds) go back to the ring
// unconsumed through the ring's cleanup, declared as a fault of this
// client, so the next client gets them again, oldest first; with a server
// fault at the same time they are dropped instead.
void LSSM_Thread::return_frames_locked(Stream& st) {
  mv_metrics::ring_fault(false);
  mv_metrics::download_abandoned(static_cast<uint64_t>(st.frames->returns_due()));
  const bool server_fault = lssm_get_server_fault_l(client) != 0;
  if (server_fault) {
    logMsg(mv_log::INFO, fmtToString("%s: LSSM Client and Server have both declared faults", IDLE_NAME));
  } else {
    logMsg(mv_log::INFO, fmtToString("%s: LSSM Client has declared a fault", IDLE_NAME));
    lssm_client_cleanup_l(client);
  }
  for (Frame* f = st.frames->next_done(); f != nullptr; f = st.frames->next_done()) {
    if (server_fault) lssm_release_buffer_l(client, f->slot);
    if (f->mapping >= 0) --mappings[static_cast<size_t>(f->mapping)].pins;
    st.frames->recycle(f);
  }
  if (server_fault) {
    lssm_server_signal_l(client);
    lssm_client_clear_fault_l(client);
  } else {
    lssm_client_set_fault_l(client);
  }
}

// Selects the next image for the stream (oldest in download mode, else
// newest) and fills the transfer record. An empty image is given back at
// once. False when the ring has no image.
bool LSSM_Thread::take_image(Stream& st, int mode) {
  Transfer& x = st.xfer;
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
    x.buf_id = slot;
    x.map_length = size;
    x.remaining = size;
    uint64_t header = lssm_get_image_header_size(client);
    if (header > MAX_HEADER_SIZE) {
      logMsg(mv_log::ERR,
             fmtToString("%s: Got header size %ld bytes, which is too big", IDLE_NAME, static_cast<long>(header)));
      header = 0;
    }
    x.header_size = header;
    x.image_address = lssm_get_image_address(client, slot);
    x.frame_number = mode == LSSM_MODE_LIVE ? live_view->next_live_frame_number()
                                            : static_cast<uint32_t>(lssm_get_frame_num(client, slot));
    x.transferred = 0;
    x.first_chunk = true;
    return true;
  }
}

// ---------------------------------------------------------------------------
// Shared frames

// Takes the newest image for a frame stream into a free frame record; the
// rest (mapping, first fragment) is done outside the lock by
// complete_frame. False when the ring has no image.
bool LSSM_Thread::take_frame_locked(Stream& st, int mode) {
  Frame* f = st.frames->start_frame();
  if (f == nullptr) return false;
  if (!take_image(st, mode)) {
    st.frames->abandon(f);
    return false;
  }
  Transfer& x = st.xfer;
  f->slot = std::exchange(x.buf_id, -1);
  f->image_size = static_cast<size_t>(x.map_length);
  f->first_size = static_cast<size_t>(x.header_size);  // the header, for now
  f->frame_number = x.frame_number;
  f->frame_length = static_cast<uint32_t>(x.header_size + x.map_length);
  x.remaining = 0;
  x.header_size = 0;
  x.first_chunk = false;
  st.filling = f;
  return true;
}

// Maps the frame's image (pinned while the frame lives), puts the header
// and the first image bytes into its first fragment, and publishes it.
// Cut as the Buffers would cut it, so every fragment is the same on the
// wire: a header up to the headroom's size goes in front of 65536 image
// bytes, a larger one shortens the image part.
void LSSM_Thread::complete_frame(Stream& st) {
  Frame* f = std::exchange(st.filling, nullptr);
  if (f == nullptr) return;
  Transfer& x = st.xfer;
  const size_t h = f->first_size;
  const uint64_t length = (f->image_size + PAGE - 1) / PAGE * PAGE;
  Mapping* m = map_image(x.image_address, length, true);
  if (m == nullptr) {
    // Nothing to send from: the image goes back to the ring.
    st.protocol->release_image_memory_buffer(client, f->slot);
    st.frames->abandon(f);
    return;
  }
  ++m->pins;
  f->mapping = static_cast<int>(m - mappings.data());
  f->image = m->base;
  const size_t room = h <= Buffer::MAX_HEADER ? Buffer::PAYLOAD : Buffer::PAYLOAD - h;
  f->first_image = std::min(room, f->image_size);
  if (h > 0) lssm_copyin_image_header(client, f->first, static_cast<uint32_t>(h));
  // The download's one client copies its first image bytes itself, on the
  // service thread; shared frames get them here, once for all viewers.
  if (!st.frames->every()) std::memcpy(f->first + h, f->image, f->first_image);
  f->first_size = h + f->first_image;
  st.frames->publish(f);
  if (context != nullptr) service_wake(context);
}

// Gives back the ring slots of the frames no session holds any more (no
// lock held: release_image_memory_buffer takes the ring lock). Returned
// download frames (next_done hands them out last) wait for
// return_frames_locked.
void LSSM_Thread::settle_frames() {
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

bool LSSM_Thread::frames_done() const {
  for (const Stream& st : streams)
    if (st.frames != nullptr && st.frames->has_done()) return true;
  return false;
}

bool LSSM_Thread::frames_out(const Stream* except) const {
  for (const Stream& st : streams)
    if (&st != except && st.frames != nullptr && st.frames->in_use() > 0) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Copying (no lock held)

void LSSM_Thread::transfer_chunk(Stream& st) {
  if (!copy_ready(st)) return;
  Transfer& x = st.xfer;
  BufferQueue& q = st.protocol->buffers();
  size_t h = 0;
  int flags = 0;
  if (x.first_chunk) {
    q.set_write_frame_length(static_cast<uint32_t>(x.header_size + x.remaining));
    q.set_write_frame_number(x.frame_number);
    h = static_cast<size_t>(x.header_size);
    q.reserve_header(h);
    if (h > 0) lssm_copyin_image_header(client, q.write_at(0), static_cast<uint32_t>(h));
    x.header_size = 0;
    flags = Buffer::START_OF_FRAME;
  }
  // A header that fits the headroom leaves the whole payload area for image
  // bytes; a larger one sits in the payload area and the chunk is cut
  // shorter, so a Buffer is never overrun.
  const size_t room = q.write_buffer().capacity() - h;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(std::min(room, Buffer::PAYLOAD), x.remaining));
  q.set_write_length(h + n);
  x.remaining -= n;
  if (x.remaining == 0) flags |= Buffer::END_OF_FRAME;
  q.set_write_flags(flags);
  if (n > 0) deal_with_xfer(x, n, q.write_at(h));
  x.transferred += n;
  x.first_chunk = false;
  if (q.commit() == 0 && context != nullptr) service_wake(context);
  if (x.remaining > 0) return;
  const int slot = std::exchange(x.buf_id, -1);
  if (st.delivery != nullptr)
    st.delivery->hold(slot);
  else
    st.protocol->release_image_memory_buffer(client, slot);
}

// Copies n bytes of the image, from `transferred` on, to dst.
void LSSM_Thread::deal_with_xfer(const Transfer& x, size_t n, uint8_t* dst) {
  const uint64_t length = (x.map_length + PAGE - 1) / PAGE * PAGE;
  const Mapping* m = map_image(x.image_address, length, x.transferred == 0);
  if (m != nullptr) std::memcpy(dst, m->base + x.transferred, n);
}

LSSM_Thread::Mapping* LSSM_Thread::map_image(uint64_t offset, uint64_t length, bool check_device) {
  // Mapping beyond the end of a file would succeed and then fault on the
  // first read (SIGBUS): each image must lie inside it, also when its
  // mapping is still there from before. A memory device (/dev/mem) has no
  // size to check against (fstat says 0); there only the alignment counts.
  if (check_device) {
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

void LSSM_Thread::unmap(Mapping& m) {
  if (m.base != nullptr) munmap(m.base, m.length);
  m = Mapping{};
}
