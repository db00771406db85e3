// Whole images shared by the sessions of a live view or playback stream.
//
// The acquisition thread takes an image from the image ring and, instead of
// copying it chunk by chunk into Buffers, keeps the ring slot held and
// publishes a Frame that points at the mapped image. Every session writes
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
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

class BufferQueue;

struct Frame {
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

  // Fragments of the data message: the first plus one per FRAGMENT image
  // bytes after it.
  size_t fragments() const { return 1 + (image_size - first_image + FRAGMENT - 1) / FRAGMENT; }
  // Image offset and length of fragment k >= 1.
  size_t fragment_offset(size_t k) const { return first_image + (k - 1) * FRAGMENT; }
  size_t fragment_length(size_t k) const {
    const size_t off = fragment_offset(k);
    return image_size - off < FRAGMENT ? image_size - off : FRAGMENT;
  }

 private:
  friend class FrameChannel;
  Use use = Use::FREE;    // channel mutex
  int refs = 0;           // channel mutex
  int takers = 0;         // channel mutex: sessions that took it as the newest
  uint8_t* block = nullptr;
};

// The frames of one stream: a fixed set of records that cycle FREE ->
// FILLING (acquisition thread) -> PUBLISHED (held by the channel as the
// newest frame and by the sessions writing it) -> DONE (nobody holds it;
// its slot is to be given back) -> FREE.
//
// Threads: the acquisition thread takes, publishes and recycles records;
// the service thread acquires and releases references. `mutex_` guards the
// records' use, refs and takers, `latest_`, `published_`, `wanted_` and
// `viewers_`. Lock order: the acquisition thread takes it also while it
// holds the image ring lock; it is a leaf (the producer wake-up goes
// through the queue's notify_producer, which takes the ring lock, only
// after it is released).
class FrameChannel {
 public:
  // Records per stream, and so ring slots held at most for it: the newest
  // frame, the one the acquisition thread is filling, and the frames slow
  // sessions are still writing.
  static constexpr int CAPACITY = 7;

  // `wake` is the stream's queue, whose notify_producer wakes the
  // acquisition thread.
  explicit FrameChannel(BufferQueue& wake);
  ~FrameChannel();
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  // ---- Acquisition thread.
  // A free record, now FILLING, with its `first` block; nullptr when all
  // are in use.
  Frame* start_frame();
  // A record is free and a frame is wanted: a session waits for one newer
  // than the newest, or every viewer has taken the newest (so the next one
  // is fetched while they write it). Fetching earlier would make a viewer
  // that keeps up but is a little behind the fastest skip frames; images
  // nobody wants stay in the ring.
  bool should_start() const;
  // A FILLING record goes back unused.
  void abandon(Frame* f);
  // The frame becomes the newest; the channel holds it until a newer one
  // comes or it is dropped.
  void publish(Frame* f);
  // A DONE record whose slot must go back (then recycle it); nullptr when
  // none.
  Frame* next_done();
  bool has_done() const;
  void recycle(Frame* f);
  // Records not FREE (their slots are held).
  int in_use() const;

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
  // The channel's own reference goes (no session, a flush, or the ring no
  // longer in this stream's mode). `wake`: tell the producer when the frame
  // is done (false when the producer itself drops it).
  void drop_latest(bool wake = true);

 private:
  // mutex_ held: one reference less; true when the record became DONE.
  bool unref_locked(Frame* f);

  BufferQueue& wake_;
  mutable std::mutex mutex_;
  Frame frames_[CAPACITY];
  Frame* latest_ = nullptr;
  uint64_t published_ = 0;  // seq of the last frame published
  bool wanted_ = false;     // a session found nothing new since the last publish
  int viewers_ = 0;
};
