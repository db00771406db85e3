// What every benchmark that runs the real server reads from its command
// line and from /proc around the figures it prints.
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cs_sim_server.h"
#include "server_harness.h"

namespace benchsupport {

// "--server PATH" (taken out of argv): the mv_wss binary to measure, for
// comparing builds; empty: the one built with the benchmark.
inline std::string take_server_flag(int& argc, char** argv) {
  std::string path;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
      path = argv[i + 1];
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  return path;
}

// The machine's load from /proc/loadavg: the whole line, or only the
// three load averages.
inline std::string loadavg(bool averages_only = false) {
  std::ifstream in("/proc/loadavg");
  if (averages_only) {
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
  }
  std::string line;
  std::getline(in, line);
  return line;
}

// The simulator as Camera Server only, on its UNIX socket, keeping no
// record of what it is asked (a benchmark asks it millions of times).
inline cssim::SimOptions camera_server_sim() {
  cssim::SimOptions o;
  o.udp_port = -1;
  o.record = false;
  return o;
}

// The simulator with a small camera (320x240 at `fps`) whose image memory
// outlives it, as on the device, on its UNIX socket only.
inline cssim::SimOptions small_camera_sim(int fps) {
  cssim::SimOptions o;
  o.udp_port = -1;
  cssim::CameraOptions cam;
  cam.width = 320;
  cam.height = 240;
  cam.fps = fps;
  cam.keep_ring_data = true;
  o.camera = cam;
  return o;
}

// Enters the server's private namespaces (root only) with a stand-in page,
// keeping the folder of `server_path` (--server) reachable; says why not
// on standard error under the benchmark's name.
inline bool enter_sandbox(const char* bench, const std::string& server_path = "") {
  std::vector<std::string> keep;
  if (!server_path.empty()) keep.push_back(server_path.substr(0, server_path.find_last_of('/')));
  std::string error;
  if (!testsupport::ServerSandbox::enter(error, keep)) {
    std::fprintf(stderr, "%s: %s (needs root)\n", bench, error.c_str());
    return false;
  }
  testsupport::ServerSandbox::write_file("/srv/http/index.html", "bench");
  return true;
}

// Starts `server` with `args` and waits until it listens on the port; says
// why not, with the server's output, under the benchmark's name.
inline bool start_listening(const char* bench, testsupport::MvWssProcess& server,
                            const std::vector<std::string>& args = {}) {
  if (server.spawn(args) && server.wait_listening(7681, std::chrono::seconds(15))) return true;
  std::fprintf(stderr, "%s: mv_wss did not start\n%s", bench, server.output().c_str());
  return false;
}

}  // namespace benchsupport
