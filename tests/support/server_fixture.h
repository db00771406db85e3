// Fixture for tests that run the real mv_wss binary: each test enters its
// own mount and network namespace (ServerSandbox), gets a Camera Server
// simulator on the standard socket path and a web root with a known
// index.html and 404.html, and starts the server with the arguments it
// wants. A server still running at the end is stopped with SIGTERM and
// must exit with status 0 (this also catches sanitizer reports and crashes
// during shutdown).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cs_sim_server.h"
#include "server_harness.h"
#include "ws_client.h"

class ServerTest : public ::testing::Test {
 protected:
  static constexpr int PORT = 7681;  // the server's default; the namespace is private
  static constexpr const char* INDEX_HTML = "<!doctype html><title>t</title><p>index of the test";
  static constexpr const char* NOT_FOUND_HTML = "<!doctype html><title>404</title><p>no such page";
  // Bounds of the waits on the server; generous, since sanitizer builds
  // start slowly and parallel tests share the cores.
  std::chrono::milliseconds start_timeout{15000};
  std::chrono::milliseconds stop_timeout{10000};

  std::unique_ptr<cssim::CameraServerSim> sim;
  std::unique_ptr<testsupport::MvWssProcess> server;

  void SetUp() override {
    if (!testsupport::ServerSandbox::is_root())
      GTEST_SKIP() << "mv_wss tests need root: each runs the server in private mount and network "
                      "namespaces";
    std::string error;
    ASSERT_TRUE(testsupport::ServerSandbox::enter(error)) << error;
    ASSERT_TRUE(testsupport::ServerSandbox::write_file("/srv/http/index.html", INDEX_HTML));
    ASSERT_TRUE(testsupport::ServerSandbox::write_file("/srv/http/404.html", NOT_FOUND_HTML));
    cssim::SimOptions o;  // the standard socket path, no UDP
    o.udp_port = -1;
    sim = std::make_unique<cssim::CameraServerSim>(o);
    ASSERT_TRUE(sim->start());
  }

  void TearDown() override {
    if (server && !server->exited()) {
      EXPECT_TRUE(server->stop(stop_timeout)) << "mv_wss did not stop on SIGTERM\n" << server->output();
      EXPECT_EQ(server->exit_code(), 0) << server->output();
    }
    server.reset();
    if (sim) sim->stop();
  }

  // Starts mv_wss with `args` without waiting.
  testsupport::MvWssProcess& spawn_server(const std::vector<std::string>& args) {
    server = std::make_unique<testsupport::MvWssProcess>();
    EXPECT_TRUE(server->spawn(args)) << "cannot start " << testsupport::mvwss_binary_path();
    return *server;
  }

  // Starts mv_wss with `args` and waits until it accepts connections on `port`.
  ::testing::AssertionResult start_server(const std::vector<std::string>& args = {}, int port = PORT) {
    spawn_server(args);
    if (server->wait_listening(port, start_timeout)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "mv_wss is not listening on port " << port << "\n"
                                         << server->output();
  }
};
