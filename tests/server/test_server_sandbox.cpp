// The sandbox the server tests run mv_wss in: what the sandboxed processes
// need from the host stays reachable even under a directory the sandbox
// covers (a checkout cloned under /tmp), while the rest of that directory
// stays hidden; a kept path that would undo the sandbox is refused.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "cs_sim_server.h"
#include "server_harness.h"
#include "test_support.h"

namespace {

using testsupport::MvWssProcess;
using testsupport::ServerSandbox;

// Runs in a child process (the sandbox is for good): a copy of mv_wss in
// `host_dir`/build, under the host's /tmp, must start and serve; a file
// beside that directory must not show. Empty when all held.
std::string serve_from_covered_dir(const std::string& host_dir) {
  const std::string kept = host_dir + "/build";
  std::string error;
  if (!ServerSandbox::enter(error, {kept})) return "entering the sandbox: " + error;
  if (access((host_dir + "/beside").c_str(), F_OK) == 0) return "the rest of the host's /tmp shows in the sandbox";
  if (!ServerSandbox::write_file("/srv/http/index.html", "<p>index")) return "cannot write the web root";
  cssim::SimOptions o;
  o.udp_port = -1;
  cssim::CameraServerSim sim(o);
  if (!sim.start()) return "the simulator did not start";
  MvWssProcess server(kept + "/mv_wss");
  std::string result;
  if (!server.spawn({}))
    result = "cannot start " + kept + "/mv_wss";
  else if (!server.wait_listening(7681, std::chrono::seconds(15)))
    result = "mv_wss is not listening\n" + server.output();
  else if (!server.stop() || server.exit_code() != 0)
    result = "mv_wss did not stop cleanly\n" + server.output();
  sim.stop();
  return result;
}

// Runs `child` in a forked process; its text comes back through a pipe.
// Bounded: a child still running after `timeout` is killed.
std::string run_forked(const std::function<std::string()>& child, std::chrono::seconds timeout) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    const std::string text = child();
    const bool written = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(written && text.empty() ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd p{fds[0], POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      text += "\n(the child did not finish in time)";
      break;
    }
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (text.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) text = "the child failed";
  return text;
}

TEST(ServerSandbox, KeepsABinaryUnderTmpReachableAndHidesTheRest) {
  if (!ServerSandbox::is_root()) GTEST_SKIP() << "the sandbox needs root";
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a thread of its own in the forked child, and
  // namespaces are refused to a process with more than one thread. What
  // this shows (bind mounts) has nothing to do with threads.
  GTEST_SKIP() << "the forked child runs ThreadSanitizer's own thread";
#endif
  testsupport::TempDir host;  // under the host's /tmp
  std::filesystem::create_directory(host.file("build"));
  std::filesystem::copy_file(testsupport::mvwss_binary_path(), host.file("build/mv_wss"));
  ASSERT_TRUE(ServerSandbox::write_file(host.file("beside"), "not for the sandbox"));
  EXPECT_EQ(run_forked([&] { return serve_from_covered_dir(host.path()); }, std::chrono::seconds(40)), "");
}

TEST(ServerSandbox, RefusesToKeepACoveredDirectoryOrAMissingOne) {
  if (!ServerSandbox::is_root()) GTEST_SKIP() << "the sandbox needs root";
  // Refused before anything is mounted, so this process stays as it was.
  for (const char* keep : {"/tmp", "/var/run", "/srv", "/dev/shm", "/nonexistent-mvwss-dir"}) {
    std::string error;
    EXPECT_FALSE(ServerSandbox::enter(error, {keep})) << keep;
    EXPECT_NE(error.find(keep == std::string("/var/run") ? "/run" : keep), std::string::npos) << error;
  }
}

}  // namespace
