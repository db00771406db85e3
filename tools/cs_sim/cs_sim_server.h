// The simulated Camera Server: a peer for the program's Camera Server
// client, answering its register and block requests over a UNIX-domain
// datagram socket and/or UDP, sending register-change events, and offering
// fault knobs and a record of what it received to tests.
//
// Threads: the owner (any thread) calls start()/stop(); one thread, owned by
// the object, serves the sockets; every other member function may be called
// from any thread at any time (including from the write hook, on the serving
// thread), except start() and stop(), which the owner calls one at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cs_sim_camera.h"
#include "cs_sim_model.h"
#include "cs_sim_protocol.h"
#include "cs_sim_sockets.h"
#include "mv_cs_msg.h"

namespace cssim {

struct SimOptions {
  std::string unix_path = "/var/run/CameraServer.socket";  // empty: no UNIX-domain socket
  int udp_port = 3956;                                     // -1: no UDP socket; 0: a free port (udp_port())
  std::string udp_bind = "127.0.0.1";
  bool log_requests = false;  // log one line per request received
  bool record = true;         // keep requests() and writes(); a long-running daemon turns it off
  // Set: the simulator is also the camera, producing images into an image
  // ring as GIGE_REG_LOCALSTREAM_CONTROL and its own registers say
  // (cs_sim_camera.h). Tests give the ring names of their own.
  std::optional<CameraOptions> camera;
};

// Settable at any time; the knobs in force when a request is received
// decide how it is carried out and answered (a delayed answer included).
struct SimFaults {
  int drop_replies = 0;           // the next N requests are received (and carried out) but not answered
  bool silent = false;            // answer nothing and send no change events; requests are still carried out
  int delay_ms = 0;               // answer each request this long after it arrived
  bool wrong_ack_id = false;      // answer with ack_id = req_id + 1
  bool duplicate = false;         // send every reply twice
  bool foreign_sender = false;    // send replies from a second socket the client does not talk to
  int ack_code = -1;              // >= 0: put this value in the reply's command field
  uint16_t error_status = 0;      // non-zero: answer every well-formed request with this status and carry nothing out
  bool deny_without_ccp = false;  // writes other than GIGE_REG_MOVREL_CCP get 0x8006 unless CCP == 2
  bool refuse_ccp = false;        // writing GIGE_REG_MOVREL_CCP = 2 gets 0x8006
};

class CameraServerSim {
 public:
  explicit CameraServerSim(SimOptions opts);
  ~CameraServerSim();  // stop()
  CameraServerSim(const CameraServerSim&) = delete;
  CameraServerSim& operator=(const CameraServerSim&) = delete;

  // Binds the sockets (removing a stale UNIX socket file first) and starts
  // the serving thread, and the camera when configured. False, with the
  // cause logged, when anything fails.
  bool start();
  // Idempotent: wakes and joins the thread, closes the sockets, removes the
  // socket files, stops the camera. Must not be called from the write hook.
  void stop();
  int udp_port() const;  // the bound UDP port, -1 if none
  // What a Camera Server process forgets when it is restarted: the event
  // subscription (GIGE_REG_EVENT_NOTIFY reads 0 again), its subscriber,
  // the clients and their cached replies. The registers and the camera
  // stay, as they belong to the camera. With stop() and start(): a
  // restart on the same socket.
  void forget_clients();

  // The camera's side of the registers. set_reg sends a change event to the
  // subscriber while notification is on (see send_event).
  uint32_t reg(int addr) const;  // 0 if never set
  void set_reg(int addr, uint32_t value);
  std::vector<uint8_t> block(int addr) const;  // full contents; empty if not a block register
  void set_block(int addr, std::vector<uint8_t> bytes);

  void set_faults(const SimFaults& f);
  SimFaults faults() const;

  // Every datagram received, zero-filled to 548 bytes, in order.
  std::vector<cs_msg> requests() const;
  size_t request_count() const;
  void clear_requests();
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
  // Every 32-bit register write a client asked for, in order, as (address,
  // value): applied ones and the refused one that ended its request. A resent
  // write (same bytes from the same client again) is carried out and recorded once.
  std::vector<std::pair<int, uint32_t>> writes() const;
  void clear_writes();

  // An event datagram to the subscriber (the client that last switched
  // notification on) now, whatever the notification state.
  bool send_event(int reg, uint32_t value);
  // A raw datagram to the last client that sent a request, or else the
  // subscriber; from the socket it talks to, or from the foreign one.
  bool send_raw(const void* data, size_t len);
  bool send_raw_from_foreign(const void* data, size_t len);
  uint32_t events_sent() const;
  bool notify_enabled() const;

  // Called on the serving thread, outside the lock, after a client's write
  // of a 32-bit register was applied and before it is answered; it may call
  // any member function except start() and stop().
  void set_write_hook(std::function<void(int reg, uint32_t value)> hook);
  // Called on the serving thread, outside the lock, with every answerable
  // request before it is carried out: a test can change the camera (and
  // send its events) at an exact point of a client's sequence of requests.
  // The same rules as for the write hook apply.
  void set_request_hook(std::function<void(const cs_msg& request)> hook);

  // The camera, when configured (for its counters); nullptr otherwise. It
  // lives as long as this object and sees every 32-bit register change,
  // a client's write or set_reg, after it has been applied.
  SimCamera* camera() const { return camera_.get(); }

 private:
  using LogLines = std::vector<std::pair<int, std::string>>;
  struct CachedReply {
    cs_msg request;
    size_t received;
    cs_msg reply;
  };
  struct PendingReply {
    std::chrono::steady_clock::time_point due;
    Peer peer;
    cs_msg reply;
    SimFaults faults;  // as taken when the request arrived
  };

  bool open_sockets();
  void close_sockets();
  bool start_thread();
  void run();
  void receive_one(Transport t);
  void handle_request(const cs_msg& req, size_t received, const Peer& peer);
  SimFaults take_faults_locked();
  cs_msg answer_locked(const cs_msg& req, size_t received, const Peer& peer, const SimFaults& faults,
                       std::vector<RegWrite>& applied, LogLines& logs);
  void on_client_write_locked(const RegWrite& w, const Peer& peer, LogLines& logs);
  void deliver_reply(const Peer& peer, const cs_msg& reply, const SimFaults& faults);
  void send_reply_locked(const Peer& peer, cs_msg reply, const SimFaults& faults, LogLines& logs);
  void flush_due_replies();
  int poll_timeout_ms() const;
  bool send_event_locked(uint32_t reg, uint32_t value, LogLines& logs);
  bool send_raw_locked(bool foreign, const void* data, size_t len, LogLines& logs);
  bool send_locked(int fd, const Peer& to, const void* data, size_t len, LogLines& logs);
  void send_reply_bounded(int fd, const Peer& to, const cs_msg& reply, LogLines& logs);
  int socket_for(Transport t, bool foreign) const;
  static void emit(const LogLines& logs);

  const SimOptions opts_;

  // The simulator's only lock: never held while calling the write hook or
  // logging, so both may call back into the object. It guards every member
  // below up to the socket descriptors.
  mutable std::mutex mutex_;
  mutable std::condition_variable requests_cv_;  // a request was recorded
  RegisterModel model_;
  SimFaults faults_;
  std::vector<cs_msg> requests_;
  std::vector<std::pair<int, uint32_t>> writes_;
  std::map<std::string, CachedReply> reply_cache_;  // by Peer::key(): last answer to each client
  std::optional<Peer> last_client_;
  std::optional<Peer> subscriber_;
  bool notify_ = false;
  uint16_t event_counter_ = 0;
  uint32_t events_sent_ = 0;
  std::function<void(int, uint32_t)> write_hook_;
  std::function<void(const cs_msg&)> request_hook_;
  int udp_port_ = -1;

  // Socket descriptors: written by start() and stop() under mutex_ while the
  // serving thread is not running; read by the serving thread without the
  // lock and by other threads under it.
  int unix_fd_ = -1;
  int unix_foreign_fd_ = -1;
  int udp_fd_ = -1;
  int udp_foreign_fd_ = -1;
  int wake_fd_ = -1;      // eventfd: stop() wakes the thread's poll
  ino_t unix_inode_ = 0;  // socket files are removed at stop only if still ours
  ino_t foreign_inode_ = 0;

  // Created in the constructor when configured, never replaced: any thread
  // may tell it about register changes. Started and stopped with the server.
  std::unique_ptr<SimCamera> camera_;

  std::atomic<bool> stop_requested_{false};
  std::thread thread_;                 // the serving thread; owner: this object
  std::vector<PendingReply> pending_;  // delayed replies; serving thread only
};

}  // namespace cssim
