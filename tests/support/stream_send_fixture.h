// The streaming send path under a real lws context in this process, with
// real WebSocket clients: a producer thread of the test publishes frames
// as the acquisition thread does (arbitrary bytes, or the simulated
// camera's images with their header), the service thread runs lws and the
// consumer step.
#pragma once

#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lws_test_server.h"
#include "mv_frame.h"
#include "mv_streaming_protocol.h"
#include "sim_image.h"
#include "test_support.h"
#include "ws_client.h"

inline std::vector<uint8_t> send_frame_bytes(size_t n, uint32_t number) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(number * 7 + i * 3 + (i >> 11));
  return v;
}

class StreamSendTest : public ::testing::Test {
 protected:
  testsupport::LogCapture logs;
  lws_protocols table[3] = {};  // http, the protocol under test (the subclass fills entry 1), end
  int port = 0;

  // Runs lws with `protocol` (which the fixture then owns) on a free
  // loopback port.
  void start_service(StreamingProtocol* protocol) {
    table[0].name = "http";
    table[0].callback = lws_callback_http_dummy;
    stream_ = protocol;
    testsupport::LwsTestServer::Hooks hooks;
    hooks.each_pass = [this] { stream_->process_consumer(); };
    port = server_.start(table, hooks);
    ASSERT_GT(port, 0) << "lws context not created";
  }

  void TearDown() override {
    stop_producer();
    server_.stop();
    delete stream_;
    set_pipe_choked_hook(nullptr);
    StreamingSession::set_stall_timeout_s(5);
  }

  // Produces frames 1, 2, 3, ... of `size` bytes, as the protocol's frames
  // want them, until stopped (or `count` frames are done).
  void start_producer(size_t size, uint32_t count = UINT32_MAX) {
    producer_ = std::thread([this, size, count] { produce_frames(size, count); });
  }
  // Produces the simulated camera's images instead: its image header in
  // front of its pattern, image n of `width` x `height` for frame n.
  void start_camera_producer(uint32_t width, uint32_t height) {
    camera_width_ = width;
    camera_height_ = height;
    start_producer(cssim::sim_image_bytes(width, height));
  }
  void stop_producer() {
    stop_producer_.store(true);
    if (producer_.joinable()) producer_.join();
  }
  uint32_t frames_produced() const { return frames_produced_.load(); }

  // Receives one frame (header message, then data message) and checks it.
  // Returns its number, 0 on any failure (reported).
  static uint32_t receive_frame(testsupport::WsClient& c, size_t size, size_t* fragments = nullptr) {
    testsupport::WsMessage header;
    const testsupport::WsResult r = c.recv_message(header);
    if (r != testsupport::WsResult::Ok) {
      ADD_FAILURE() << "no frame header: " << testsupport::to_string(r) << " " << c.error();
      return 0;
    }
    EXPECT_EQ(header.opcode, testsupport::WS_BINARY);
    EXPECT_EQ(header.frames.size(), 1u);
    if (header.data.size() != 12 || header.data.compare(0, 4, "MOvr") != 0) {
      ADD_FAILURE() << "not a frame header: " << header.data.size() << " bytes";
      return 0;
    }
    EXPECT_EQ(be32(header.data, 4), size);
    const uint32_t number = be32(header.data, 8);
    testsupport::WsMessage data;
    if (c.recv_message(data) != testsupport::WsResult::Ok) {
      ADD_FAILURE() << "no frame data: " << c.error();
      return 0;
    }
    const std::vector<uint8_t> expected = send_frame_bytes(size, number);
    if (data.data.size() != size || std::memcmp(data.data.data(), expected.data(), size) != 0) {
      ADD_FAILURE() << "frame " << number << " content wrong (" << data.data.size() << " bytes)";
      return 0;
    }
    if (fragments) *fragments = data.frames.size();
    return number;
  }

 private:
  static uint32_t be32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
  }

  // The producer, as the acquisition thread is: a frame is published when
  // one is wanted, from an image of its own (the ring slot's stand-in)
  // that lives until the frame comes back.
  void produce_frames(size_t size, uint32_t count) {
    FrameChannel& ch = stream_->frames();
    auto& images = frame_images_;
    for (uint32_t number = 1; number <= count && !stop_producer_.load();) {
      for (Frame* f = ch.next_done(); f != nullptr; f = ch.next_done()) {
        images.erase(std::remove_if(images.begin(), images.end(), [&](const auto& e) { return e.first == f; }),
                     images.end());
        ch.recycle(f);
      }
      if (!ch.should_start()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the producer's pace, not a synchronisation
        continue;
      }
      Frame* f = ch.start_frame();
      size_t header = 0;
      if (camera_width_ != 0) {
        images.emplace_back(f, std::vector<uint8_t>(size));
        cssim::fill_sim_pattern(number, camera_width_, camera_height_, images.back().second.data());
        cssim::SimImageHeader h;
        h.width = camera_width_;
        h.height = camera_height_;
        h.sequence = number;
        cssim::encode_sim_header(h, f->first);
        header = cssim::SIM_IMAGE_HEADER_SIZE;
      } else {
        images.emplace_back(f, send_frame_bytes(size, number));
      }
      std::vector<uint8_t>& image = images.back().second;
      f->image = image.data();
      f->image_size = size;
      f->first_image = std::min<size_t>(Frame::FRAGMENT, size);
      if (ch.first_holds_image()) std::memcpy(f->first + header, image.data(), f->first_image);
      f->first_size = header + f->first_image;
      f->frame_number = number;
      f->frame_length = static_cast<uint32_t>(header + size);
      ch.publish(f);
      wake();
      frames_produced_.store(number);
      ++number;
    }
  }

  void wake() { server_.wake(); }

  StreamingProtocol* stream_ = nullptr;  // owned
  testsupport::LwsTestServer server_;
  std::atomic<bool> stop_producer_{false};
  // Images of the frames out (producer thread; kept until the fixture goes,
  // after the service thread that writes from them).
  std::vector<std::pair<Frame*, std::vector<uint8_t>>> frame_images_;
  std::atomic<uint32_t> frames_produced_{0};
  uint32_t camera_width_ = 0;  // set before the producer starts
  uint32_t camera_height_ = 0;
  std::thread producer_;  // owner: this fixture
};
