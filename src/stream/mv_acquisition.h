// The frame acquisition thread: the producer of the image path, from the
// image ring into the streaming protocols' frame channels.
#pragma once

#include <pthread.h>

#include <array>
#include <cstddef>
#include <cstdint>

struct lssm_client;
class FrameChannel;
class OrderedFrames;
struct Frame;
class StreamingProtocol;
class NewestFrameStream;
class OrderedFrameStream;
class mvWSSLiveViewProtocol;

// The producer of the image path. The thread watches the image ring: its
// mode says which streaming protocol is served (1, 2 playback; 3 download;
// 4 live view). It takes an image (the oldest in download mode, else the
// newest), keeps its slot, publishes it as a frame in the protocol's frame
// channel and gives the slot back once the frame is done: a download frame
// only once its client has received it whole, since the ring then forgets
// it for good; a download frame its client left unfinished goes back to
// the ring unconsumed (the ring's cleanup).
//
// Threads: the acquisition thread (owned by the object: started by the
// constructor, stopped and joined by the destructor) runs `run` and
// everything it calls, and is the only user of the mappings,
// the streams' fault flags and the producer sides of the frame channels.
// The service thread runs the constructor, the destructor and, through the
// streams' producer wake-up (StreamWake), signal_client. `stop_requested`
// is written and read with the ring lock held. Lock order: the ring lock,
// then a frame channel's mutex; the ring lock is never taken while a
// StreamWake's mutex is held by this thread (the wake-up takes it from the
// service thread: StreamWake's mutex, then the ring lock).
class FrameAcquisition {
 public:
  // The ring's wait time-out, in its unit (microseconds): 5 s.
  static constexpr uint32_t WAIT_TIMEOUT = 5000000;

  // Registers signal_client as the streams' producer wake-up, attaches to
  // the image ring, opens the memory device and starts the thread. A ring
  // that is not there yet is logged and looked for again while waiting; a
  // memory device that cannot be opened is logged and no thread starts (no
  // image is ever streamed). Handlers may be null (that protocol's ring
  // modes are then not served). The thread wakes the service loop with
  // service_wake().
  FrameAcquisition(mvWSSLiveViewProtocol* live_view, NewestFrameStream* playback, OrderedFrameStream* download);
  // Stops and joins the thread, detaches the producer wake-ups, gives back
  // any ring slot still held, unmaps and closes the device.
  virtual ~FrameAcquisition();
  FrameAcquisition(const FrameAcquisition&) = delete;
  FrameAcquisition& operator=(const FrameAcquisition&) = delete;

  // Wakes the thread's ring wait (any thread; takes the ring lock).
  void signal_client();
  // The same as a producer wake-up / ring wake-up: arg is the object.
  static void signal_client(void* arg);

  bool running() const { return thread_started; }

 private:
  // An image taken from the ring, before it is a frame.
  struct Image {
    int slot = -1;
    uint64_t size = 0;           // image bytes in the ring
    uint64_t header_size = 0;    // image header bytes to go in front
    uint64_t address = 0;        // offset of the image in the mapped memory device
    uint32_t frame_number = 0;   // number given to the image
  };
  // One protocol served from the ring.
  struct Stream {
    StreamingProtocol* protocol = nullptr;  // null: its ring modes are not served
    FrameChannel* frames = nullptr;         // the protocol's
    // The frame taken under the ring lock that is to be completed outside
    // it, and where its image lies.
    Frame* filling = nullptr;
    uint64_t filling_address = 0;
    // A server fault whose flush the consumer has been asked for and that
    // has not ended yet.
    bool server_fault_flagged = false;
  };
  enum { LIVE_VIEW = 0, PLAYBACK = 1, DOWNLOAD = 2 };

  // What the thread does next after a look at the ring.
  enum class Work {
    NONE,          // nothing: wait
    SETTLE,        // give done frames back (outside the lock)
    ABANDON,       // return the download's frames to the ring
    SERVER_FAULT,  // the ring server declares a fault
    TAKE,          // take the next image for the mode's protocol
  };

  static void* run(void* arg);
  void serve();
  bool wait_for_work_locked();
  Work next_work(int mode) const;
  Work served_work(const Stream& st) const;
  bool act_locked(Work work, int mode);
  void note_fault_end_locked(int mode);

  Stream* stream_for(int mode);
  const Stream* stream_for(int mode) const;
  bool take_image(int mode, Image& image);
  bool take_frame_locked(Stream& st, int mode);
  void complete_frame(Stream& st);
  void settle_frames();
  bool frames_done() const;
  // Slots held for frames of any stream but `except` (the ring's cleanup
  // would take them away).
  bool frames_out(const Stream* except = nullptr) const;
  void server_fault_locked(Stream& st);
  bool abandon_due() const;
  void return_frames_locked();
  // Images stay mapped after their frame is done, a few at a time: the
  // ring reuses a handful of slots, and mapping an image afresh would fault
  // all of its pages in again. Least recently used first out. Mappings of
  // images that sessions are writing from are pinned and stay; there is
  // room for every frame of the three frame streams beside the others.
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
  Mapping* map_image(uint64_t offset, uint64_t length);
  void unmap(Mapping& m);

  pthread_t thread{};
  bool thread_started = false;  // constructor writes, destructor reads
  lssm_client* client = nullptr;
  int mem_fd = -1;
  mvWSSLiveViewProtocol* live_view;
  OrderedFrames* download_frames = nullptr;  // the download's, if served
  bool stop_requested = false;  // ring lock
  std::array<Stream, 3> streams;  // LIVE_VIEW, PLAYBACK, DOWNLOAD
  std::array<Mapping, MAP_CACHE_ENTRIES> mappings;
  uint64_t map_clock = 0;
};
