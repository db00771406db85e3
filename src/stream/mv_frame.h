// Whole images shared by the sessions of a live view or playback stream,
// and the download's images in ring order.
//
// The acquisition thread takes an image from the image ring, keeps the ring
// slot held and publishes a Frame that points at the mapped image (nothing
// is copied but the first fragment). Every session writes
// the frame it holds at its own pace, from the image; when it has
// written it whole it drops its reference and takes the newest frame
// published since, skipping the ones in between. A frame nobody holds any
// more goes back to the acquisition thread, which gives its slot back to
// the ring. So a slow or stalled session holds only its own frame, never
// the stream of the others.
//
// The first fragment of a frame's data message is copied once per frame,
// shared by all sessions: the image header comes from the ring apart from
// the image bytes, and the fragment must hold both. Later fragments pass
// through the send path's scratch area (the framing needs room in front of
// them, and the camera's memory is not ours to write).
//
// The download takes every image in ring order for its one client: its
// channel (OrderedFrames) queues the frames instead of keeping only the
// newest, the client takes them oldest first, and a frame's slot goes back
// to the ring (gone for good) only once the client has written it whole.
// Frames the client did not receive whole when it leaves are returned: the
// acquisition thread hands their slots back to the ring unconsumed, so the
// next client starts with them. Nothing newer is taken meanwhile, so the
// order holds. Its first fragment carries only the image header; the
// image bytes of every fragment are copied on the service thread right
// before their write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

class StreamWake;

struct Frame {
  // Where a fragment lies in its frame's data message (a frame of one
  // fragment has both).
  enum : int { START_OF_FRAME = 1, END_OF_FRAME = 2 };
  // Largest image header that goes in front of a full fragment of image
  // bytes; a larger one shortens the first fragment's image part.
  static constexpr size_t MAX_HEADER = 2048;
  // Largest first fragment: a header in the headroom (at most 2048 bytes)
  // in front of 65536 image bytes, or a larger header that shortens the
  // image part so header and image bytes stay within 65536.
  static constexpr size_t FIRST_MAX = 65536 + 2048;
  // Bytes in front of the first fragment that the socket write may use.
  static constexpr size_t FIRST_ROOM = 4096;
  static constexpr size_t FRAGMENT = 65536;  // image bytes of every later fragment

  enum class Use { FREE, FILLING, PUBLISHED, DONE };

  // Written by the acquisition thread while FILLING, read-only once
  // published (until DONE).
  uint64_t seq = 0;          // publish order within the channel (1, 2, ...)
  uint32_t frame_number = 0;
  uint32_t frame_length = 0;  // header + image bytes, low 32 bits
  int slot = -1;              // the ring slot held for the image
  uint8_t* image = nullptr;   // the mapped image bytes
  size_t image_size = 0;
  uint8_t* first = nullptr;   // the first fragment: header, then first_image image bytes
  size_t first_size = 0;
  size_t first_image = 0;
  int mapping = -1;  // acquisition thread: its mapping, pinned while the frame lives
  // Set by the channel when the frame is DONE (read by the producer after
  // next_done): its slot goes back to the ring unconsumed (the download's
  // client left before receiving it whole), not released; the download's
  // client received it whole.
  bool returned = false;
  bool delivered = false;

  // Fragments of the data message: the first plus one per FRAGMENT image
  // bytes after it.
  size_t fragments() const { return 1 + (image_size - first_image + FRAGMENT - 1) / FRAGMENT; }
  // Image offset and length of fragment k >= 1.
  size_t fragment_offset(size_t k) const { return first_image + (k - 1) * FRAGMENT; }
  size_t fragment_length(size_t k) const {
    const size_t off = fragment_offset(k);
    return image_size - off < FRAGMENT ? image_size - off : FRAGMENT;
  }
  // Bytes of fragment k's payload (the first: image header and first image
  // bytes).
  size_t fragment_size(size_t k) const { return k == 0 ? first_size : fragment_length(k); }

 private:
  friend class FrameChannel;
  friend class NewestFrames;
  friend class OrderedFrames;
  Use use = Use::FREE;    // channel mutex
  int refs = 0;           // channel mutex
  int takers = 0;         // channel mutex: sessions that took it as the newest
  bool doomed = false;    // channel mutex: released, not returned, whatever comes (a ring fault)
  uint8_t* block = nullptr;
};

// The frames of one stream: a fixed set of records that cycle FREE ->
// FILLING (acquisition thread) -> PUBLISHED (held by the channel as the
// newest frame and by the sessions writing it; ordered: queued, then
// written by the client) -> DONE (nobody holds it; its slot is to be
// released, or, ordered, returned to the ring) -> FREE.
//
// The base holds the records and the acquisition thread's side that every
// stream shares; NewestFrames and OrderedFrames add the service thread's
// side of their kind of stream and their own rules for when a frame is
// wanted and what publishing does.
//
// Threads: the acquisition thread takes, publishes and recycles records;
// the service thread acquires and releases references (ordered: opens and
// closes the channel, takes frames and delivers them). `mutex_` guards the
// records' use, refs, takers, doomed, returned and delivered, and every
// field of the subclasses. Lock order: the acquisition thread takes it
// also while it holds the image ring lock; it is a leaf (the producer
// wake-up, StreamWake::notify_producer, which takes the ring lock, comes
// only after it is released).
class FrameChannel {
 public:
  // Records per stream, and so ring slots held at most for it: the newest
  // frame, the one the acquisition thread is filling, and the frames slow
  // sessions are still writing; for the download, the frame its client
  // writes and those queued behind it.
  static constexpr int CAPACITY = 7;

  // `wake` is the stream's; its notify_producer wakes the acquisition
  // thread.
  explicit FrameChannel(StreamWake& wake);
  virtual ~FrameChannel();
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  // ---- Acquisition thread.
  // A free record, now FILLING, with its `first` block; nullptr when all
  // are in use.
  Frame* start_frame();
  // Whether a frame is wanted now (and a record is free for it).
  virtual bool should_start() const = 0;
  // Whether the first fragment carries the first image bytes too (copied
  // once for every viewer), or only the image header.
  virtual bool first_holds_image() const = 0;
  // A FILLING record goes back unused.
  void abandon(Frame* f);
  // The frame is there for the sessions (each kind says how).
  virtual void publish(Frame* f) = 0;
  // The newest frame the channel holds for its viewers goes (none for the
  // ordered kind). `wake`: tell the producer when the frame is done
  // (false when the producer itself drops it).
  virtual void drop_latest(bool wake = true);
  // A DONE record whose slot must go back (then recycle it), the released
  // ones before the returned ones; nullptr when none.
  Frame* next_done();
  // A DONE record to be released.
  bool has_done() const;
  void recycle(Frame* f);
  // Records not FREE (their slots are held).
  int in_use() const;

 protected:
  // mutex_ held: whether a record is FREE.
  bool free_record_locked() const;
  // mutex_ held: a published frame's fields.
  void published_locked(Frame& f);

  StreamWake& wake_;
  mutable std::mutex mutex_;
  Frame frames_[CAPACITY];
  uint64_t published_ = 0;  // seq of the last frame published
};

// The newest-frame streams (live view, playback): every viewer takes the
// newest frame, skipping older ones, and writes it at its own pace.
class NewestFrames : public FrameChannel {
 public:
  using FrameChannel::FrameChannel;

  // ---- Acquisition thread.
  // A record is free and a frame is wanted: a session waits for one newer
  // than the newest, or every viewer has taken the newest (so the next one
  // is fetched while they write it). Fetching earlier would make a viewer
  // that keeps up but is a little behind the fastest skip frames; images
  // nobody wants stay in the ring.
  bool should_start() const override;
  bool first_holds_image() const override { return true; }
  // The frame becomes the newest; the channel holds it until a newer one
  // comes or it is dropped.
  void publish(Frame* f) override;
  void drop_latest(bool wake = true) override;

  // ---- Service thread.
  // A reference to the newest frame when its seq is at least min_seq or
  // nobody has taken it yet (a viewer that has just asked gets it rather
  // than have a newer one fetched, which would make the viewers still
  // writing an older frame skip it); else nullptr, and the producer is
  // asked for a newer one.
  Frame* acquire_latest(uint64_t min_seq);
  uint64_t latest_seq() const;
  // Sessions that take every frame they can (for should_start).
  void set_viewers(int n);
  void release(Frame* f);

 private:
  // mutex_ held: one reference less; true when the record became DONE.
  bool unref_locked(Frame* f);

  Frame* latest_ = nullptr;  // mutex_
  bool wanted_ = false;      // mutex_: a session found nothing new since the last publish
  int viewers_ = 0;          // mutex_
};

// The ordered stream (the download): its one client takes every frame in
// publish order, and a frame's slot leaves the ring only once the client
// has written it whole.
class OrderedFrames : public FrameChannel {
 public:
  using FrameChannel::FrameChannel;

  // ---- Acquisition thread.
  // A record is free, a client is there and no returned frame is still
  // waiting to go back (a newer image would overtake it).
  bool should_start() const override;
  bool first_holds_image() const override { return false; }
  // The frame joins the queue, or, with no client there or returned frames
  // still waiting, is returned at once.
  void publish(Frame* f) override;
  // How many returned frames wait to go back, when they are all the
  // channel holds (every release has gone first, so no delivered image is
  // handed back unconsumed and taken again; no frame is queued or written,
  // since giving them back gives back every slot the ring client holds);
  // else 0.
  int returns_due() const;
  // A ring fault: every frame not delivered yet is released (gone) instead
  // of returned, the one the client is writing once it lets go of it. The
  // undelivered frames count as abandoned.
  void doom_all();

  // ---- Service thread.
  // A client is there: frames may be taken. Wakes the producer.
  void open();
  // The client is gone: nothing more is taken, and `held` (the frame it
  // was writing, if any) and every queued frame are returned.
  void close(Frame* held);
  // The oldest queued frame the client has not taken yet; nullptr when
  // none.
  Frame* acquire_next();
  // The client has written `f` whole: its slot may be released. Wakes the
  // producer (once per image).
  void deliver(Frame* f);

 private:
  // mutex_ held: a frame goes DONE, returned unless doomed; true when
  // returned.
  bool finish_locked(Frame& f, bool returned);
  bool returns_pending_locked() const;

  bool open_ = false;  // mutex_: a client takes frames
};
