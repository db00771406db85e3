// Fixture for tests of the Camera Server client against the in-process
// Camera Server simulator, each test in its own temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "cs_sim_server.h"
#include "mv_cs_client.h"
#include "test_support.h"

class CsFixture : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  testsupport::LogCapture logs;
  std::unique_ptr<cssim::CameraServerSim> sim;

  std::string server_path() const { return dir.file("cs.sock"); }
  std::string client_path() const { return dir.file("client.sock"); }

  void SetUp() override {
    cssim::SimOptions o;
    o.unix_path = server_path();
    o.udp_port = 0;
    sim = std::make_unique<cssim::CameraServerSim>(o);
    ASSERT_TRUE(sim->start());
    use_timeouts(5000);
  }

  void TearDown() override {
    cs_destroy();
    if (sim) sim->stop();
    cs_set_settings(cs_settings{});
  }

  // Settings pointing at this test's sockets; `wait_ms` replaces the 5 s
  // reply time-out, so the resend and give-up paths run in milliseconds.
  void use_timeouts(int wait_ms) {
    cs_settings s;
    s.server_path = server_path();
    s.client_path = client_path();
    s.wait_timeout_ms = wait_ms;
    s.recv_timeout_ms = 200;
    s.problem_pause_ms = 1;
    s.notify_retry_ms = 1;
    cs_set_settings(s);
  }

  void start_local() { ASSERT_EQ(cs_init(0, 0), 1); }
};
