// An lws server context on a free loopback port, serviced by a thread of
// its own, as the program's main thread services the real one: for tests
// of protocol handlers in-process against real clients.
#pragma once

#include <libwebsockets.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace testsupport {

class LwsTestServer {
 public:
  // Run on the service thread: `created` once the context exists (false:
  // give up, start reports failure), `each_pass` before every service pass,
  // `destroying` just before the context goes (no wake-up reaches it any
  // more).
  struct Hooks {
    std::function<bool(lws_context*)> created;
    std::function<void()> each_pass;
    std::function<void()> destroying;
  };

  LwsTestServer() = default;
  ~LwsTestServer() { stop(); }
  LwsTestServer(const LwsTestServer&) = delete;
  LwsTestServer& operator=(const LwsTestServer&) = delete;

  // Creates the context with `table` (which must outlive it) and starts the
  // service thread. The listening port, or -1 when the context could not
  // be made.
  int start(const lws_protocols* table, Hooks hooks = {});
  // Ends the service thread, which destroys the context. Idempotent.
  void stop();
  // Wakes the service loop (from any thread); nothing once it has gone.
  void wake();

 private:
  void serve(const lws_protocols* table, std::promise<int>* listening);

  Hooks hooks_;
  std::atomic<bool> stop_{false};
  std::mutex context_mutex_;        // a wake-up and the context's destruction never overlap
  lws_context* context_ = nullptr;  // guarded by context_mutex_
  std::thread service_;             // owner: this object
};

}  // namespace testsupport
