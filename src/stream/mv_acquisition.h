// The frame acquisition thread: the producer of the image path, from the
// image ring into the streaming protocols' Buffers.
#pragma once

#include <pthread.h>

#include <array>
#include <cstddef>
#include <cstdint>

struct lws_context;
struct lssm_client;
class Delivery;
class FrameChannel;
struct Frame;
class StreamingProtocol;
class mvWSSLiveViewProtocol;

// The producer of the image path. The thread watches the image ring: its
// mode says which streaming protocol is served (1, 2 playback; 3 download;
// 4 live view). It takes an image (the oldest in download mode, else the
// newest). For a protocol whose sessions write from held ring slots (the
// three of the program) it keeps the slot, publishes the image as a frame
// in the protocol's FrameChannel and gives the slot back once the frame is
// done: a download frame only once its client has received it whole,
// since the ring then forgets it for good; a download frame its client
// left unfinished goes back to the ring unconsumed (the ring's cleanup).
// For a protocol served through Buffers it cuts the image into chunks of
// at most 65536 image bytes (the first one preceded by the image header)
// and copies each into a Buffer of that protocol's queue, waking the
// service loop when the queue was empty, and gives the slot back after the
// last chunk (with a Delivery, once the image was delivered). An image in
// progress is always finished, also across a change of mode.
//
// Threads: the acquisition thread (owned by the object: started by the
// constructor, stopped and joined by the destructor) runs `run` and
// everything it calls, and is the only user of `last_mode`, the mappings,
// the streams' transfer records and fault flags, the queues' producer
// sides and the producer sides of the FrameChannels and of a Delivery. The service thread runs
// the constructor, the destructor and, through the queues' release
// callback, signal_client. `stop_requested` is written and read with the
// ring lock held. Lock order: the ring lock is never held together with a
// BufferQueue mutex (the queues call signal_client after unlocking theirs).
class LSSM_Thread {
 public:
  // The ring's wait time-out, in its unit (microseconds): 5 s.
  static constexpr uint32_t WAIT_TIMEOUT = 5000000;

  // Registers signal_client as the three queues' release callback, attaches
  // to the image ring, opens the memory device and starts the thread. A
  // ring that is not there yet is logged and looked for again while
  // waiting; a memory device that cannot be opened is logged and no thread
  // starts (no image is ever streamed). Handlers may be null (that
  // protocol's ring modes are then not served).
  LSSM_Thread(mvWSSLiveViewProtocol* live_view, StreamingProtocol* playback, StreamingProtocol* download,
              lws_context* context);
  // Stops and joins the thread, detaches the queues' release callback,
  // gives back any ring slot still held, unmaps and closes the device.
  virtual ~LSSM_Thread();
  LSSM_Thread(const LSSM_Thread&) = delete;
  LSSM_Thread& operator=(const LSSM_Thread&) = delete;

  // Wakes the thread's ring wait (any thread; takes the ring lock).
  void signal_client();
  // The same as a release callback / ring wake-up: arg is the object.
  static void signal_client(void* arg);

  bool running() const { return thread_started; }

 private:
  // The image being copied into one protocol's Buffers.
  struct Transfer {
    uint64_t map_length = 0;     // image bytes in the ring (the mapping rounds it up to pages)
    uint64_t remaining = 0;      // image bytes not yet copied; 0: no transfer in progress
    uint64_t header_size = 0;    // header bytes still to go in front of the first chunk
    uint32_t frame_number = 0;   // number given to the image
    uint64_t image_address = 0;  // offset of the image in the mapped memory device
    uint64_t transferred = 0;    // image bytes already copied
    int buf_id = -1;             // image ring slot held for the image; -1: none
    // The first chunk has not been committed yet. A header too large for
    // the headroom can fill a whole first chunk without any image bytes,
    // so `transferred` alone cannot tell.
    bool first_chunk = false;
  };
  // One protocol served from the ring.
  struct Stream {
    StreamingProtocol* protocol = nullptr;  // null: its ring modes are not served
    Delivery* delivery = nullptr;           // the protocol's, if its images must be delivered first
    // The protocol's frames, if its sessions write whole images straight
    // from held ring slots (no Buffers, no transfer record); and the
    // frame taken under the ring lock that is to be completed outside it.
    FrameChannel* frames = nullptr;
    Frame* filling = nullptr;
    Transfer xfer;
    // A server fault whose flush the consumer has been asked for and that
    // has not ended yet.
    bool server_fault_flagged = false;
  };
  enum { LIVE_VIEW = 0, PLAYBACK = 1, DOWNLOAD = 2 };

  // What the thread does next after a look at the ring.
  enum class Work {
    NONE,             // nothing: wait
    SETTLE,           // give done frames and delivered images back (outside the lock)
    FINISH_PREVIOUS,  // the previous mode's image goes on first (outside the lock)
    ABANDON,          // answer the download's abandon, or return its frames
    COPY,             // a transfer goes on (outside the lock)
    CLIENT_FAULT,     // the consumer flagged a fault
    SERVER_FAULT,     // the ring server declares a fault
    TAKE,             // take the next image for the mode's protocol
  };

  static void* run(void* arg);
  void serve();
  bool wait_for_work_locked();
  Work next_work(int mode) const;
  Work served_work(const Stream& st) const;
  bool act_locked(Work work, int mode);
  void note_fault_end_locked(int mode);
  void transfer_chunk(Stream& st);
  void deal_with_xfer(const Transfer& x, size_t n, uint8_t* dst);

  Stream* stream_for(int mode);
  const Stream* stream_for(int mode) const;
  bool take_image(Stream& st, int mode);
  bool take_frame_locked(Stream& st, int mode);
  void complete_frame(Stream& st);
  void settle_frames();
  bool frames_done() const;
  // Slots held for frames of any stream but `except` (the ring's cleanup
  // would take them away).
  bool frames_out(const Stream* except = nullptr) const;
  bool other_transfer_ready(const Stream* served) const;
  bool copy_ready(const Stream& st) const;
  void drop_transfer_locked(Stream& st);
  void client_fault_locked(Stream& st);
  void server_fault_locked(Stream& st);
  // A Buffer stream's images that must be delivered first are given back
  // to the ring only once delivered (see Delivery).
  void settle_deliveries();
  bool abandon_due() const;
  void abandon_download_locked();
  void return_frames_locked(Stream& st);
  // Images stay mapped after their transfer, a few at a time: the ring
  // reuses a handful of slots, and mapping an image afresh would fault all
  // of its pages in again. Least recently used first out.
  // Mappings of images that sessions are writing from are pinned and stay;
  // there is room for every frame of the three frame streams beside the
  // others.
  static constexpr size_t MAP_CACHE_ENTRIES = 24;
  static constexpr uint64_t MAP_CACHE_BYTES = uint64_t{256} << 20;
  struct Mapping {
    uint8_t* base = nullptr;
    size_t length = 0;
    uint64_t offset = 0;
    uint64_t used = 0;  // map_clock at the last use
    int pins = 0;       // frames written from it: not to be unmapped
  };
  // The mapping of `length` bytes at `offset`, made if need be; nullptr
  // (reported) when the image does not lie inside the device or mmap fails.
  Mapping* map_image(uint64_t offset, uint64_t length, bool check_device);
  void unmap(Mapping& m);

  lws_context* context;
  pthread_t thread{};
  bool thread_started = false;  // constructor writes, destructor reads
  lssm_client* client = nullptr;
  int mem_fd = -1;
  int last_mode = -1;
  mvWSSLiveViewProtocol* live_view;
  bool stop_requested = false;  // ring lock
  std::array<Stream, 3> streams;  // LIVE_VIEW, PLAYBACK, DOWNLOAD: the order chunks are copied in
  std::array<Mapping, MAP_CACHE_ENTRIES> mappings;
  uint64_t map_clock = 0;
};
