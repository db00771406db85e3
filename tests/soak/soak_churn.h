// Connection churn: every churn interval one short connection on one
// protocol in turn (HTTP included), which does a little, is checked, and
// ends, by a close handshake or by simply dropping the socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "soak.h"
#include "soak_replies.h"
#include "ws_client.h"

namespace soak {

class Churn {
 public:
  explicit Churn(Soak& soak) : soak_(soak) {}
  ~Churn() { stop(); }
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;
  void start();
  void stop();

 private:
  void run();
  void one(uint64_t n);
  void live(bool drop);
  void live_pause();
  void playback(bool drop);
  void mrp();
  void listener(bool subscribe, bool resubscribe);
  bool notification(testsupport::WsClient& c, Fields& fields, std::string& why);
  bool replace_subscription(testsupport::WsClient& c);
  void http();
  void download();
  bool connect(testsupport::WsClient& c, Proto p);
  void end(testsupport::WsClient& c, Proto p, bool drop);

  Soak& soak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // owner: this object
};

}  // namespace soak
