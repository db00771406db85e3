/*
 * Keeps an lws context on one service thread: serve() creates, services and destroys it, while
 * start() blocks on a promise until the port or -1 arrives. Other threads reach the loop through
 * stop_ and the mutex-guarded context_.
 */
#include "lws_test_server.h"

#include <future>

#include "mv_service_wake.h"

namespace testsupport {

int LwsTestServer::start(const lws_protocols* table, Hooks hooks) {
  hooks_ = std::move(hooks);
  stop_.store(false);
  std::promise<int> listening;
  auto port = listening.get_future();
  service_ = std::thread([this, table, &listening] { serve(table, &listening); });
  const int p = port.get();
  if (p < 0) stop();
  return p;
}

void LwsTestServer::stop() {
  if (!service_.joinable()) return;
  // Set before the wake-up: a loop woken first could find stop_ false and wait again.
  stop_.store(true);
  wake();
  service_.join();
}

void LwsTestServer::wake() {
  std::lock_guard<std::mutex> lock(context_mutex_);
  if (context_ != nullptr) lws_cancel_service(context_);
}

void LwsTestServer::serve(const lws_protocols* table, std::promise<int>* listening) {
  lws_set_log_level(LLL_ERR, nullptr);
  lws_context_creation_info info{};
  info.port = 0;  // any free port
  info.iface = "127.0.0.1";
  info.protocols = table;
  info.gid = -1;
  info.uid = -1;
  lws_context* ctx = lws_create_context(&info);
  if (ctx == nullptr) {
    listening->set_value(-1);
    return;
  }
  // On refusal context_ is still null, so wake() cannot reach this context, and the destroying
  // hook does not run.
  if (hooks_.created && !hooks_.created(ctx)) {
    lws_context_destroy(ctx);
    listening->set_value(-1);
    return;
  }
  // Code under test that wakes "the" service loop reaches this one.
  service_wake_attach(ctx, nullptr);
  {
    std::lock_guard<std::mutex> lock(context_mutex_);
    context_ = ctx;
  }
  // Reported after context_ is set, so wake() works once start() returns; the promise is start()'s
  // local and is not touched again.
  listening->set_value(lws_get_vhost_listen_port(lws_get_vhost_by_name(ctx, "default")));
  while (!stop_.load()) {
    if (hooks_.each_pass) hooks_.each_pass();
    if (lws_service(ctx, 0) < 0) break;
  }
  {
    // A wake() holding the mutex finishes before the destroy; later ones see null.
    std::lock_guard<std::mutex> lock(context_mutex_);
    context_ = nullptr;
  }
  if (hooks_.destroying) hooks_.destroying();
  service_wake_detach(ctx);
  lws_context_destroy(ctx);
}

}  // namespace testsupport
