// The download protocol ("mv-download-protocol").
//
// One client at a time receives the recorded images of the image ring,
// oldest first, while the ring is in download mode: each image in the
// frame transfer format of the other streaming protocols, numbered with the
// frame number the ring reports. A second connection is refused while a
// download session exists; the client is a listener from the moment it
// connects and whatever it sends is ignored. No camera register is touched.
//
// An image leaves the ring (where it is gone for good once released) only
// after the client has received it whole: images are taken only while a
// client is connected, and a client that goes away with images in flight
// makes the acquisition thread give them back to the ring, so the next
// client starts with them, at an image start (BufferQueue's delivery
// handshake).
//
// Every step writes a tagged trace line (logTagMsg), which is how a
// download is followed in the field.
//
// Threads: everything runs on the main thread except
// release_image_memory_buffer (acquisition thread), which touches only the
// queue's buf_id and the image ring.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mv_streaming_protocol.h"

class DownloadSession : public StreamingSession {
 public:
  using StreamingSession::StreamingSession;
  ~DownloadSession() override = default;
};

class mvWSSDownloadProtocol : public StreamingProtocol {
 public:
  static constexpr const char* NAME = "mv-download-protocol";
  static constexpr size_t RX_BUFFER_SIZE = 0xC000;

  // Fills `entry` (table entry 5).
  explicit mvWSSDownloadProtocol(lws_protocols* entry);
  // Deletes the session still open, if any.
  ~mvWSSDownloadProtocol() override;

  // Refuses (1) a connection while a download session exists.
  int accept(lws* wsi, WssSession** session) override;
  int established(lws* wsi, WssSession** session) override;
  int closed(lws* wsi, WssSession** session) override;
  int destroy(lws* wsi, WssSession* session) override;
  int writable(lws* wsi, WssSession* session) override;
  // Client messages are ignored.
  int receive(lws* wsi, WssSession* session, uint8_t* data, size_t len) override;
  void release_image_memory_buffer(void* client) override;
  void process_consumer() override;

 private:
  void request_abandon();
  // The send steps; `fn` is the writable handler's function text, which
  // their lines carry.
  int write_buffer(lws* wsi, StreamingSession* session, const char* fn);
  int write_header(lws* wsi, StreamingSession* session, int flags, const char* fn);
  int finish_buffer(StreamingSession* session, const char* fn);
  void close_session(lws* wsi, WssSession** slot, StreamingSession* session);
};
