// The frame acquisition thread (LSSM_Thread): image ring to Buffers.
#include <fcntl.h>
#include <libwebsockets.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lssm.h"
#include "mv_acquisition.h"
#include "mv_buffer_q.h"
#include "mv_liveview_protocol.h"
#include "mv_streaming_protocol.h"
#include "mv_log_levels.h"
#include "mvr_log.h"

namespace {

constexpr uint64_t PAGE = 4096;
// Headers beyond this are dropped; up to Buffer::MAX_HEADER they sit in the
// headroom, beyond that they shorten the first chunk.
constexpr uint64_t MAX_HEADER_SIZE = Buffer::PAYLOAD;

// Function texts of the log lines.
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
    : context(ctx), live_view(live_view_handler), playback(playback_handler), download(download_handler) {
  for (StreamingProtocol* p : {static_cast<StreamingProtocol*>(live_view), playback, download})
    if (p != nullptr) p->buffers().set_release_callback(&LSSM_Thread::signal_client, this);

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
  for (StreamingProtocol* p : {static_cast<StreamingProtocol*>(live_view), playback, download}) {
    if (p == nullptr) continue;
    BufferQueue& q = p->buffers();
    q.set_release_callback(nullptr, nullptr);
    q.remaining = 0;
    q.header_size = 0;
    q.buf_id = -1;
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
    lssm_lock(client);
    while (!stop_requested && lssm_idle()) lssm_client_wait_l(client, WAIT_TIMEOUT);
    const bool stop = stop_requested;
    lssm_unlock(client);
    if (stop) return;
    // Every queue with a transfer in progress gets its next chunk, so an
    // image is finished even after the mode has moved on.
    transfer_chunk(live_view);
    transfer_chunk(playback);
    transfer_chunk(download);
  }
}

// ---------------------------------------------------------------------------
// Deciding (ring lock held)

StreamingProtocol* LSSM_Thread::protocol_for(int mode) const {
  switch (mode) {
    case LSSM_MODE_PLAYBACK_1:
    case LSSM_MODE_PLAYBACK_2: return playback;
    case LSSM_MODE_DOWNLOAD: return download;
    case LSSM_MODE_LIVE: return live_view;
    default: return nullptr;
  }
}

namespace {
int protocol_index(int mode) {
  switch (mode) {
    case LSSM_MODE_LIVE: return 0;
    case LSSM_MODE_PLAYBACK_1:
    case LSSM_MODE_PLAYBACK_2: return 1;
    default: return 2;
  }
}
}  // namespace

// True when a queue other than the served one has an image in progress and
// room for its next chunk: the thread must not sleep on the served queue
// while that image could be finished.
bool LSSM_Thread::other_transfer_ready(const StreamingProtocol* served) const {
  for (StreamingProtocol* p : {static_cast<StreamingProtocol*>(live_view), playback, download}) {
    if (p == nullptr || p == served) continue;
    if (p->buffers().remaining > 0 && p->buffers().write_buffer_free()) return true;
  }
  return false;
}

// Abandons the queue's image: its slot goes back to the ring at once, so a
// fault never leaves a slot held for nobody.
void LSSM_Thread::drop_transfer_locked(BufferQueue& q) {
  if (q.buf_id >= 0) {
    lssm_release_buffer_l(client, q.buf_id);
    lssm_server_signal_l(client);
    q.buf_id = -1;
  }
  q.remaining = 0;
  q.header_size = 0;
  q.first_chunk = false;
  if (download != nullptr && &q == &download->buffers()) {
    for (int slot : undelivered) lssm_release_buffer_l(client, slot);
    if (!undelivered.empty()) lssm_server_signal_l(client);
    undelivered.clear();
  }
}

// A fault the consumer side declared: the queue's transfer ends, and every
// image the client holds for it goes back to the ring whole, to be taken
// again. With a server fault at the same time they are dropped instead.
void LSSM_Thread::client_fault_locked(BufferQueue& q) {
  if (lssm_get_server_fault_l(client) != 0) {
    logMsg(mv_log::INFO, fmtToString("%s: LSSM Client and Server have both declared faults", IDLE_NAME));
    drop_transfer_locked(q);
    lssm_client_clear_fault_l(client);
    return;
  }
  logMsg(mv_log::INFO, fmtToString("%s: LSSM Client has declared a fault", IDLE_NAME));
  q.buf_id = -1;
  q.remaining = 0;
  q.header_size = 0;
  q.first_chunk = false;
  if (download != nullptr && &q == &download->buffers()) undelivered.clear();
  lssm_client_cleanup_l(client);
  lssm_client_set_fault_l(client);
}

// Gives back the slots of the download images a client has received since
// the last pass (no lock held: release_image_memory_buffer takes the ring
// lock). It runs before every look at the ring, so a delivery counted
// before an abandon request is always settled before the abandon is.
void LSSM_Thread::settle_deliveries() {
  if (download == nullptr) return;
  BufferQueue& q = download->buffers();
  const uint32_t delivered = q.delivered();
  while (settled != delivered && !undelivered.empty()) {
    const int in_progress = q.buf_id;
    q.buf_id = undelivered.front();
    undelivered.pop_front();
    download->release_image_memory_buffer(client);
    q.buf_id = in_progress;
    ++settled;
  }
  // A delivery counted for an image a server fault already dropped.
  if (undelivered.empty()) settled = delivered;
}

// True while the download must not take an image: nobody is there to
// receive it, or an abandon is not finished on both sides.
bool LSSM_Thread::download_waits() const {
  const BufferQueue& q = download->buffers();
  return !q.accepting() || q.abandon_state() != BufferQueue::ABANDON_NONE;
}

// The consumer's abandon request (a download client gone with images in
// flight): every image not delivered goes back to the ring with its image,
// so the next client receives it. Handled in whatever mode the ring is by
// now. The ring's cleanup gives back every slot this client holds, so it
// waits until no other queue is copying an image. True when it acted (or
// must look again at once).
bool LSSM_Thread::abandon_download_locked() {
  if (download == nullptr) return false;
  BufferQueue& q = download->buffers();
  if (q.abandon_state() != BufferQueue::ABANDON_REQUESTED) return false;
  if (settled != q.delivered()) return true;  // settle first, outside the lock
  for (StreamingProtocol* p : {static_cast<StreamingProtocol*>(live_view), playback})
    if (p != nullptr && p->buffers().remaining > 0) return false;
  if (q.buf_id >= 0 || !undelivered.empty()) client_fault_locked(q);
  settled = q.delivered();
  q.set_abandon_state(BufferQueue::ABANDON_DONE);
  if (context != nullptr) lws_cancel_service(context);
  return true;
}

bool LSSM_Thread::lssm_idle() {
  // A delivery to settle (outside the lock) or an abandon to act on.
  if (download != nullptr && settled != download->buffers().delivered() && !undelivered.empty()) return false;
  if (abandon_download_locked()) return false;
  const int mode = lssm_get_mode(client);
  if (mode != last_mode) {
    // Finish the image of the previous mode first.
    StreamingProtocol* previous = protocol_for(last_mode);
    if (previous != nullptr && previous->buffers().remaining > 0 && previous->buffers().write_buffer_free())
      return false;
  }
  last_mode = mode;
  StreamingProtocol* protocol = protocol_for(mode);
  if (protocol == nullptr) return !other_transfer_ready(nullptr);
  BufferQueue& q = protocol->buffers();
  const bool server_fault = lssm_get_server_fault_l(client) != 0;
  bool& flagged = server_fault_flagged[protocol_index(mode)];

  if (q.fault_pending() && !flagged) {
    // A fault the consumer side declared (a client gone mid-image).
    q.set_fault_pending(false);
    client_fault_locked(q);
    // Look at the ring again at once: the image given back (and any other)
    // is there to be taken, and nothing else would wake the thread for it.
    return false;
  } else if (server_fault) {
    // Once per fault: the consumer is told to drop every connection and
    // Buffer (clients would otherwise get a torn image), then nothing is
    // taken until the fault ends.
    if (flagged) return !other_transfer_ready(protocol);
    logMsg(mv_log::INFO, fmtToString("%s: LSSM Server has declared a fault", IDLE_NAME));
    lssm_client_clear_fault_l(client);
    drop_transfer_locked(q);
    q.set_fault_pending(true);
    flagged = true;
    if (context != nullptr) lws_cancel_service(context);
    return false;
  } else {
    // The flag stays ours until the consumer has taken it.
    if (flagged && !q.fault_pending()) flagged = false;
    if (!q.write_buffer_free()) return !other_transfer_ready(protocol);
    if (q.remaining > 0) return false;
    if (protocol == download && download_waits()) return !other_transfer_ready(protocol);
    take_image(protocol, mode);
  }
  const bool idle = q.remaining == 0 && !(q.fault_pending() && !flagged);
  return idle && !other_transfer_ready(protocol);
}

// Selects the next image for the protocol's queue (oldest in download
// mode, else newest) and fills the transfer record. An empty image is given
// back at once. False when the ring has no image.
bool LSSM_Thread::take_image(StreamingProtocol* protocol, int mode) {
  BufferQueue& q = protocol->buffers();
  for (;;) {
    const int slot = mode == LSSM_MODE_DOWNLOAD ? lssm_get_oldest_l(client) : lssm_get_newest_l(client);
    q.buf_id = slot;
    if (slot < 0) return false;
    const uint32_t size = lssm_get_processed_size(client, slot);
    if (size == 0) {
      lssm_release_buffer_l(client, slot);
      lssm_server_signal_l(client);
      q.buf_id = -1;
      continue;  // each pass gives a slot back, so this ends
    }
    q.map_length = size;
    q.remaining = size;
    uint64_t header = lssm_get_image_header_size(client);
    if (header > MAX_HEADER_SIZE) {
      logMsg(mv_log::ERR,
             fmtToString("%s: Got header size %ld bytes, which is too big", IDLE_NAME, static_cast<long>(header)));
      header = 0;
    }
    q.header_size = header;
    q.image_address = lssm_get_image_address(client, slot);
    q.frame_number = mode == LSSM_MODE_LIVE ? live_view->next_live_frame_number()
                                            : static_cast<uint32_t>(lssm_get_frame_num(client, slot));
    q.transferred = 0;
    q.first_chunk = true;
    return true;
  }
}

// ---------------------------------------------------------------------------
// Copying (no lock held)

void LSSM_Thread::transfer_chunk(StreamingProtocol* protocol) {
  if (protocol == nullptr) return;
  BufferQueue& q = protocol->buffers();
  if (q.remaining == 0 || !q.write_buffer_free()) return;
  size_t h = 0;
  int flags = 0;
  if (q.first_chunk) {
    q.set_write_frame_length(static_cast<uint32_t>(q.header_size + q.remaining));
    q.set_write_frame_number(q.frame_number);
    h = static_cast<size_t>(q.header_size);
    q.reserve_header(h);
    if (h > 0) lssm_copyin_image_header(client, q.write_at(0), static_cast<uint32_t>(h));
    q.header_size = 0;
    flags = Buffer::START_OF_FRAME;
  }
  // A header that fits the headroom leaves the whole payload area for image
  // bytes; a larger one sits in the payload area and the chunk is cut
  // shorter, so a Buffer is never overrun.
  const size_t room = q.write_buffer().capacity() - h;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(std::min(room, Buffer::PAYLOAD), q.remaining));
  q.set_write_length(h + n);
  q.remaining -= n;
  if (q.remaining == 0) flags |= Buffer::END_OF_FRAME;
  q.set_write_flags(flags);
  if (n > 0) deal_with_xfer(q, n, q.write_at(h));
  q.transferred += n;
  q.first_chunk = false;
  if (q.commit() == 0 && context != nullptr) lws_cancel_service(context);
  if (q.remaining == 0) {
      if (q.release_on_delivery()) {
      undelivered.push_back(q.buf_id);
      q.buf_id = -1;
    } else {
      protocol->release_image_memory_buffer(client);
    }
  }
}

// Copies n bytes of the queue's image, from `transferred` on, to dst.
void LSSM_Thread::deal_with_xfer(BufferQueue& q, size_t n, uint8_t* dst) {
  const uint64_t length = (q.map_length + PAGE - 1) / PAGE * PAGE;
  const Mapping* m = map_image(q.image_address, length, q.transferred == 0);
  if (m != nullptr) std::memcpy(dst, m->base + q.transferred, n);
}

const LSSM_Thread::Mapping* LSSM_Thread::map_image(uint64_t offset, uint64_t length, bool check_device) {
  // Mapping beyond the end of the device would succeed and then fault on
  // the first read (SIGBUS): each image must lie inside it, also when its
  // mapping is still there from before.
  if (check_device) {
    struct stat st {};
    if (fstat(mem_fd, &st) != 0) {
      mv_error_log_unlikely(XFER_NAME, __LINE__, errno);
      return nullptr;
    }
    if (offset % PAGE != 0 || offset + length > static_cast<uint64_t>(st.st_size)) {
      mv_error_log_unlikely(XFER_NAME, __LINE__, EINVAL);
      return nullptr;
    }
  }
  ++map_clock;
  Mapping* oldest = &mappings[0];
  uint64_t mapped = 0;
  for (Mapping& m : mappings) {
    if (m.base != nullptr && m.offset == offset && m.length == length) {
      m.used = map_clock;
      return &m;
    }
    mapped += m.length;
    if (m.used < oldest->used) oldest = &m;
  }
  // Room for the new one: a free entry (used 0 sorts first) and the bytes.
  mapped -= oldest->length;
  unmap(*oldest);
  while (mapped + length > MAP_CACHE_BYTES) {
    Mapping* next = nullptr;
    for (Mapping& m : mappings)
      if (m.base != nullptr && (next == nullptr || m.used < next->used)) next = &m;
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
