// Fixture for the image-streaming protocols through the real mv_wss
// binary: the simulator is also the camera (it owns the image ring), and
// real WebSocket clients receive frames whose every byte is checked against
// the camera's test pattern.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cs_sim_camera.h"
#include "mv_cs_regs.h"
#include "server_fixture.h"
#include "sim_image.h"
#include "test_support.h"

// One frame as a client received it.
struct StreamFrame {
  uint32_t number = 0;    // from the frame header
  uint32_t length = 0;    // from the frame header
  uint32_t sequence = 0;  // the camera's image number, from the image header
  std::string data;       // the data message
  std::vector<testsupport::WsFrame> fragments;
};

inline uint32_t stream_be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

class StreamServerTest : public ServerTest {
 protected:
  cssim::CameraOptions cam;
  // Runs on the new simulator just before start_all starts the server.
  std::function<void(cssim::CameraServerSim&)> before_server;

  // Restarts the simulator as the camera with `cam`, sets the given
  // registers (before the server reads them) and starts the server.
  void start_all(const std::vector<std::pair<int, uint32_t>>& regs = {}) {
    sim->stop();
    cssim::SimOptions o;
    o.udp_port = -1;
    o.camera = cam;
    sim = std::make_unique<cssim::CameraServerSim>(o);
    ASSERT_TRUE(sim->start());
    for (const auto& [reg, value] : regs) sim->set_reg(reg, value);
    if (before_server) before_server(*sim);
    ASSERT_TRUE(start_server());
  }

  size_t frame_size() const { return cssim::SIM_IMAGE_HEADER_SIZE + cssim::sim_image_bytes(cam.width, cam.height); }

  // Receives the next frame (header message, then data message) and checks
  // it whole: header, length, image header, every pixel. A failure is
  // reported and gives false.
  bool receive(testsupport::WsClient& c, StreamFrame& f) {
    testsupport::WsMessage header;
    const testsupport::WsResult r = c.recv_message(header);
    if (r != testsupport::WsResult::Ok) {
      ADD_FAILURE() << "no frame header: " << testsupport::to_string(r) << " " << c.error();
      return false;
    }
    if (header.opcode != testsupport::WS_BINARY || header.frames.size() != 1 || header.data.size() != 12 ||
        header.data.compare(0, 4, "MOvr") != 0) {
      ADD_FAILURE() << "not a frame header: opcode " << int(header.opcode) << ", " << header.data.size() << " bytes";
      return false;
    }
    f.length = stream_be32(header.data, 4);
    f.number = stream_be32(header.data, 8);
    testsupport::WsMessage data;
    if (c.recv_message(data) != testsupport::WsResult::Ok) {
      ADD_FAILURE() << "no frame data: " << c.error();
      return false;
    }
    f.data = std::move(data.data);
    f.fragments = std::move(data.frames);
    return check(f);
  }

  bool check(StreamFrame& f) {
    EXPECT_EQ(f.length, frame_size());
    if (f.data.size() != f.length) {
      ADD_FAILURE() << "frame " << f.number << ": " << f.data.size() << " data bytes, header says " << f.length;
      return false;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(f.data.data());
    cssim::SimImageHeader h;
    if (!cssim::decode_sim_header(bytes, f.data.size(), h) || h.width != cam.width || h.height != cam.height) {
      ADD_FAILURE() << "frame " << f.number << ": bad image header";
      return false;
    }
    f.sequence = h.sequence;
    const size_t pixels = cssim::sim_image_bytes(cam.width, cam.height);
    const size_t bad = cssim::sim_pattern_mismatch(h.sequence, cam.width, cam.height, 0,
                                                   bytes + cssim::SIM_IMAGE_HEADER_SIZE, pixels);
    if (bad != pixels) {
      ADD_FAILURE() << "frame " << f.number << " (image " << h.sequence << "): pixel " << bad << " wrong";
      return false;
    }
    return true;
  }

  // The values written to the local stream register, in order.
  std::vector<uint32_t> stream_writes() const {
    std::vector<uint32_t> v;
    for (const auto& [reg, value] : sim->writes())
      if (reg == GIGE_REG_LOCALSTREAM_CONTROL) v.push_back(value);
    return v;
  }
  ::testing::AssertionResult wait_stream_writes(const std::vector<uint32_t>& expected) const {
    if (testsupport::wait_until([&] { return stream_writes() == expected; }, std::chrono::seconds(10)))
      return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "local stream writes:";
    for (uint32_t v : stream_writes()) failure << " " << v;
    return failure;
  }

  // Nothing arrives on `c` for `quiet`.
  static bool silent(testsupport::WsClient& c, std::chrono::milliseconds quiet) {
    const auto before = c.timeout();
    c.set_timeout(quiet);
    testsupport::WsMessage m;
    const bool none = c.recv_message(m) == testsupport::WsResult::Timeout;
    c.set_timeout(before);
    return none;
  }
};
