// The download protocol ("mv-download-protocol").
//
// One client at a time receives the recorded images of the image ring,
// oldest first, while the ring is in download mode: each image in the
// frame transfer format of the other streaming protocols, numbered with the
// frame number the ring reports. A second connection is refused while a
// download session exists; the client is a listener from the moment it
// connects and whatever it sends is ignored. No camera register is touched.
//
// The images are sent from the ring slots the acquisition thread holds for
// them (an ordered stream, mv_ordered_stream.h: at most
// FrameChannel::CAPACITY held at once). An image leaves the ring (where it is gone for good once
// released) only after the client has received it whole: images are taken
// only while a client is connected, and a client that goes away with
// images in flight returns them, so the acquisition thread gives them back
// to the ring unconsumed and the next client starts with them, at an image
// start.
//
// Every step writes a tagged trace line (logTagMsg), which is how a
// download is followed in the field.
//
// Threads: everything runs on the service thread except
// release_image_memory_buffer (acquisition thread), which touches only the
// image ring; the frames are shared with the acquisition thread by their
// channel's rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mv_slot_rule.h"
#include "mv_ordered_stream.h"

class DownloadSession : public StreamingSession {
 public:
  using StreamingSession::StreamingSession;
  // When the client last sent something or was sent part of an image (the
  // slot rule's activity; mv_slot_rule.h).
  uint64_t last_active_us = 0;
};

class mvWSSDownloadProtocol : public OrderedFrameStream {
 public:
  static constexpr const char* NAME = "mv-download-protocol";
  static constexpr size_t RX_BUFFER_SIZE = 0xC000;
  // lws sends at most this much (or, when 0, the receive buffer size) in
  // one system call and copies the rest of a write into its own buffer, to
  // send it at the next writable callback. A whole fragment (64 KiB plus
  // the image header and the framing) fits, so each goes in one send.
  static constexpr size_t TX_PACKET_SIZE = 0x11000;
  // The trace numbers the fragments round this many, as it numbered the
  // Buffers when images were copied into 16 of them.
  static constexpr int TRACE_IDS = 16;

  // Fills `entry` (table entry 5).
  explicit mvWSSDownloadProtocol(lws_protocols* entry);
  ~mvWSSDownloadProtocol() override;

  // Lets every connection upgrade: a client that comes while another
  // holds the download takes its place when that one is idle (nothing sent
  // or received for the idle limit, no image in flight; it is closed with
  // code 1013 and a reason), else it is closed with code 1013 and a reason
  // once established.
  int accept(lws* wsi, WssSession** session) override;
  int established(lws* wsi, WssSession** session) override;
  int closed(lws* wsi, WssSession** session) override;
  int destroy(lws* wsi, WssSession* session) override;
  int writable(lws* wsi, WssSession* session) override;
  // Client messages are ignored.
  int receive(lws* wsi, WssSession* session, uint8_t* data, size_t len) override;
  void release_image_memory_buffer(void* client, int buf_id) override;

 private:
  void session_leaving(lws* wsi, StreamingSession* s, const CloseTexts& t) override;
  void log_close_finished(const char* fn) override;
  // The trace line of each point (TRACE_TEXTS in the .cpp).
  void trace(Trace point, const TraceArgs& a) const override;
  // The slot rule: the holder gives way when it is idle.
  void displace_idle_holder();

  // Connections turned away (displaced or refused) whose close is due.
  mv_slots::TurnedAway turned_away_;
};
