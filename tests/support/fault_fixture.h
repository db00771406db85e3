// Fixture for the fault tests through the real mv_wss binary: the simulator
// is Camera Server and camera, a live view client reads and checks every
// frame on a thread of its own the whole time, and the tests break things
// around it (the Camera Server, other clients, signals) and look at what
// the healthy clients and the server's process show.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process_probe.h"
#include "stream_server_fixture.h"

class FaultTest : public StreamServerTest {
 protected:
  static constexpr int FREE_REG = 0x0A10;  // a plain register nobody else looks at
  static constexpr const char* LOAD_FREE = R"({"action":"load","fields":["F.0xA10"]})";

  // A client that reads whole frames until told to stop, on its own thread;
  // every frame is checked byte for byte (StreamServerTest::check). A frame
  // that is wrong, or a connection that ends before stop(), is counted as
  // a failure; `frames` counts the good ones.
  struct FrameReader {
    testsupport::WsClient client;
    std::atomic<int> frames{0};
    std::atomic<int> failures{0};
    std::atomic<bool> stopping{false};
    std::string failure;  // what went wrong first; read after stop()
    std::thread thread;
  };

  // StreamServerTest::start_all with server arguments.
  void SetUp() override {
    StreamServerTest::SetUp();
    // As on the device, where the image memory outlives the camera: the
    // data object the server has open stays valid across a camera restart.
    cam.keep_ring_data = true;
  }

  void start_all_with(const std::vector<std::pair<int, uint32_t>>& regs, const std::vector<std::string>& args) {
    sim->stop();
    cssim::SimOptions o;
    o.udp_port = -1;
    o.camera = cam;
    sim = std::make_unique<cssim::CameraServerSim>(o);
    ASSERT_TRUE(sim->start());
    for (const auto& [reg, value] : regs) sim->set_reg(reg, value);
    ASSERT_TRUE(start_server(args));
  }

  void start_reading(FrameReader& r) { r.thread = std::thread([this, &r] { read_frames(r); }); }

  static void stop_reading(FrameReader& r) {
    r.stopping = true;
    if (r.thread.joinable()) r.thread.join();
  }

  // Waits until `r` has `n` more good frames than now; false when it fails
  // or the bound passes first.
  static bool more_frames(FrameReader& r, int n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const int target = r.frames.load() + n;
    return testsupport::wait_until([&] { return r.frames.load() >= target || r.failures.load() > 0; }, bound) &&
           r.failures.load() == 0;
  }

  // Connects a live view client and turns streaming on.
  ::testing::AssertionResult live_view_on(testsupport::WsClient& c) {
    if (!c.connect(PORT, "mv-liveview-protocol"))
      return ::testing::AssertionFailure() << "live view connect: " << c.error();
    if (!c.send_text(R"({"liveview":"ON"})")) return ::testing::AssertionFailure() << c.error();
    return ::testing::AssertionSuccess();
  }

  // One request on "mv-mrp-protocol" and its reply text; empty when none
  // came within the client's time-out.
  static std::string ask(testsupport::WsClient& c, const std::string& request) {
    if (!c.send_text(request)) return "";
    testsupport::WsMessage m;
    if (c.recv_message(m) != testsupport::WsResult::Ok) return "";
    return m.data;
  }

  int server_fds() const { return testsupport::open_fd_count(server->pid()); }
  long server_rss_kib() const { return testsupport::resident_kib(server->pid()); }
  int held_ring_slots() const { return testsupport::ring_slots_held_by(server->pid()); }

 private:
  void read_frames(FrameReader& r) {
    using namespace std::chrono_literals;
    r.client.set_timeout(200ms);
    while (!r.stopping.load()) {
      testsupport::WsMessage header;
      const testsupport::WsResult res = r.client.recv_message(header);
      if (res == testsupport::WsResult::Timeout) continue;
      if (res != testsupport::WsResult::Ok || header.data.size() != FRAME_HEADER ||
          header.data.compare(0, 4, "MOvr") != 0) {
        fail(r, "no frame header: " + std::string(testsupport::to_string(res)) + " " + r.client.error());
        return;
      }
      StreamFrame f;
      f.length = stream_be32(header.data, 4);
      f.number = stream_be32(header.data, 8);
      testsupport::WsMessage data;
      r.client.set_timeout(10s);
      const testsupport::WsResult got = r.client.recv_message(data);
      r.client.set_timeout(200ms);
      if (got != testsupport::WsResult::Ok) {
        fail(r, "no frame data: " + std::string(testsupport::to_string(got)));
        return;
      }
      f.data = std::move(data.data);
      if (!quiet_check(f)) {
        fail(r, "frame " + std::to_string(f.number) + " is not whole or not the camera's");
        return;
      }
      ++r.frames;
    }
  }

  static void fail(FrameReader& r, std::string what) {
    if (r.stopping.load()) return;  // the test ended the connection
    r.failure = std::move(what);
    ++r.failures;
  }

  // check() without gtest failures from this thread: the test reports the
  // reader's failure itself.
  bool quiet_check(const StreamFrame& f) const {
    if (f.length != frame_size() || f.data.size() != f.length) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(f.data.data());
    cssim::SimImageHeader h;
    if (!cssim::decode_sim_header(bytes, f.data.size(), h) || h.width != cam.width || h.height != cam.height)
      return false;
    const size_t pixels = cssim::sim_image_bytes(cam.width, cam.height);
    return cssim::sim_pattern_mismatch(h.sequence, cam.width, cam.height, 0, bytes + cssim::SIM_IMAGE_HEADER_SIZE,
                                       pixels) == pixels;
  }

  static constexpr size_t FRAME_HEADER = 12;
};
