// The register side of the soak: clients on "mv-mrp-protocol" loading and
// storing registers and checking every reply against what the simulator
// holds, clients on "mv-mrp-listener-protocol" checking that every
// notification carries values the camera set, and the camera changing the
// watched registers all the while.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "soak.h"
#include "soak_replies.h"
#include "ws_client.h"

namespace soak {

// One register client; its thread sends a request, checks the reply, and
// goes on until Soak::stop. Client i owns the scratch register
// kMrpRegBase + 4 i and, for i < 4, one writable text register (client 0
// also the base64 user name); other registers it only loads.
class MrpClient {
 public:
  MrpClient(Soak& soak, int index) : soak_(soak), index_(index) {}
  ~MrpClient() { join(); }
  MrpClient(const MrpClient&) = delete;
  MrpClient& operator=(const MrpClient&) = delete;

  bool start();
  void join();
  uint64_t replies() const { return replies_.load(); }

 private:
  void run();
  bool step(uint32_t k);
  // Sends `request` and checks the reply: a load reply is compared with
  // `expected` built for the reply's own "sn".
  bool exchange(const std::string& request, const std::string& expected);
  bool load(const std::string& request, const std::string& pkg, const Fields& fields);
  bool store_number(uint32_t k, bool hex);
  bool store_text(uint32_t k);
  bool store_user_name(uint32_t k);
  bool load_all(uint32_t k);
  bool fail(const std::string& text);

  Soak& soak_;
  const int index_;
  testsupport::WsClient ws_;  // the thread's, after start()
  std::atomic<uint64_t> replies_{0};
  std::string text_;          // the last text stored (thread only)
  std::string user_name_;
  std::thread thread_;        // owner: this object
};

// One listener. Even ones subscribe to the camera's changing registers and
// the status register, odd ones to ALL.
class ListenerClient {
 public:
  ListenerClient(Soak& soak, int index, std::map<int, uint32_t> fixed)
      : soak_(soak), index_(index), fixed_(std::move(fixed)) {}
  ~ListenerClient() { join(); }
  ListenerClient(const ListenerClient&) = delete;
  ListenerClient& operator=(const ListenerClient&) = delete;

  bool start();
  void join();
  uint64_t notifications() const { return notifications_.load(); }
  // The latest value seen of changing register j.
  uint32_t seen(int j) const { return seen_[static_cast<size_t>(j)].load(); }
  bool all_mode() const { return index_ % 2 == 1; }

 private:
  void run();
  bool check(const Fields& fields);
  bool check_field(const std::string& name, uint32_t value);
  bool check_all(const std::string& name, uint32_t value);
  bool fail(const std::string& text);

  Soak& soak_;
  const int index_;
  const std::map<int, uint32_t> fixed_;  // registers nobody changes, with their values
  testsupport::WsClient ws_;
  std::atomic<uint64_t> notifications_{0};
  std::array<std::atomic<uint32_t>, kEventRegs> seen_{};
  std::thread thread_;  // owner: this object
};

// The camera changing the watched registers every event interval, now and
// then twice in a row (the second change replaces the first for listeners
// that have not sent it yet).
class EventDriver {
 public:
  explicit EventDriver(Soak& soak) : soak_(soak) {}
  ~EventDriver() { stop(); }
  EventDriver(const EventDriver&) = delete;
  EventDriver& operator=(const EventDriver&) = delete;
  void start();
  void stop();
  uint64_t changes() const { return changes_.load(); }

 private:
  void change(int j);

  Soak& soak_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> changes_{0};
  std::thread thread_;  // owner: this object
};

// The registers of the simulated camera that nobody changes during the
// soak and that listeners may see, with their values.
std::map<int, uint32_t> fixed_registers(const cssim::CameraServerSim& sim);
// The text register client i stores to, 0 for none.
int text_register(int index);

}  // namespace soak
