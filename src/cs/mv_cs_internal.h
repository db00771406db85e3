// Module state of the Camera Server client, shared by its source files.
// Nothing outside mv_cs_*.cpp includes this.
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "mv_cs_client.h"
#include "mv_cs_packet.h"
#include "mv_log_levels.h"

// States of the one request in flight.
enum cs_state_value : int {
  CS_IDLE = 0,
  CS_POSTED = 1,
  CS_WAIT_WRITABLE = 2,
  CS_WAIT_REPLY = 3,
  CS_FAILED = 4,
  CS_REPLY_READY = 5,
  CS_RESEND = 6,
};

inline constexpr int CS_MAX_CALLBACKS = 8;
inline constexpr int CS_TRIES = 5;          // transmissions of one request
inline constexpr int CS_LOG_THROTTLE = 49;  // log while a problem counter is at most this
inline constexpr int CS_RECV_ATTEMPTS = 5;

struct cs_callback_slot {
  std::atomic<void*> context{nullptr};
  // Published after the context (release), read by the event thread (acquire).
  std::atomic<cs_event_callback> function{nullptr};
};

// Threads: callers (any thread but the event thread), the event thread,
// and cs_init / cs_destroy on the thread that owns the client.
//
// Lock: `mutex` is the client's only lock and is never held while waiting
// for the socket. It guards the hand-over of send_buf / reply_buf and the
// CS_IDLE / CS_POSTED / CS_FAILED / CS_REPLY_READY transitions. The event
// thread alone moves a posted request through CS_WAIT_WRITABLE,
// CS_WAIT_REPLY and CS_RESEND, without the lock; so `state` is atomic
// because both sides read it outside the lock.
struct cs_module {
  std::mutex mutex;
  std::condition_variable idle_cond;   // notified when state returns to CS_IDLE
  std::condition_variable reply_cond;  // notified on CS_REPLY_READY / CS_FAILED

  std::atomic<int> state{CS_IDLE};
  std::atomic<int> exit_requested{0};
  std::atomic<bool> running{false};       // between a successful cs_init and cs_destroy
  std::atomic<bool> thread_alive{false};  // event thread still serving requests
  int callers_inside = 0;                 // guarded by mutex: callers in cs_send_msg_get_ack

  // Last request identifier used. Written by the caller that posts (under
  // the mutex, before CS_POSTED) and lowered by the event thread after a
  // send failure; atomic so the event thread's log lines may read it.
  std::atomic<uint16_t> msg_id{0};
  std::atomic<int> last_reg{0};       // only steers log lines
  std::atomic<int> problem_count{0};  // event thread's consecutive problems
  std::atomic<int> fail_count{0};     // consecutive failed exchanges of the operations
  // Identifier of the exchange cs_abandon_exchange gave up on, or -1. The
  // event thread takes it at its next pass and fails that exchange if it is
  // still the one in flight.
  std::atomic<int> abandon_id{-1};

  cs_msg send_buf;   // written by the poster under the mutex, read by the event thread
  cs_msg reply_buf;  // written by the event thread before CS_REPLY_READY, read by the caller

  // Transport, fixed between cs_init and cs_destroy.
  int sock = -1;
  bool local = true;
  uint32_t peer_addr = 0;  // host byte order
  uint16_t peer_port = 0;
  sockaddr_storage server_addr{};  // where requests go
  socklen_t server_addr_len = 0;
  std::string bound_path;          // removed by cs_destroy
  pthread_t thread{};
  // Kernel thread id of the event thread, published by the thread itself:
  // lets a caller signal it with one system call. 0 until it has started.
  std::atomic<pid_t> thread_tid{0};
  pid_t pid = 0;  // this process, fixed at cs_init

  cs_callback_slot callbacks[CS_MAX_CALLBACKS];

  // Identifier of the events-off writes the event thread sends itself;
  // their acknowledgements are consumed quietly. -1: none sent yet.
  std::atomic<int> quiet_ack_id{-1};
  // cs_begin_stop was called: no exchange is sent any more, except the
  // events-off write of cs_destroy (`final_write`).
  std::atomic<bool> stopping{false};
  std::atomic<bool> final_write{false};
  // A caller waits at most this long for its reply before it gives the
  // exchange up (-1: as long as the event thread tries). cs_destroy only.
  std::atomic<int> reply_wait_limit_ms{-1};
  // When the last such write went out (event thread only).
  bool quiet_write_sent = false;
  std::chrono::steady_clock::time_point quiet_write_time{};
};

cs_module& cs_mod();

// Event thread entry (transport); started by cs_init.
void* event_thread(void* arg);
// Sends SIGUSR1 to the event thread (its signal descriptor wakes it).
void cs_wake_event_thread();
// Exchanges a block request already built (the text and block registers)
// and checks its acknowledgement; its log lines name "cs_send_msg", the
// block exchange's name in the log.
int cs_exchange_block(cs_msg& request, uint16_t ack_cmd, void* recv_buf, uint16_t recv_buf_len);
// Hands one event datagram to the registered callbacks (event thread).
void cs_dispatch_event(const cs_msg& msg);
// Sends a write of one register from the event thread without waiting for
// its acknowledgement. Returns true when the datagram left whole.
bool cs_event_thread_write(int reg, uint32_t value);

// Worker (mv_cs_worker.cpp): started by cs_init; cs_destroy stops it.
bool cs_start_worker();
// Asks the worker to switch events on (first registration): true once the
// Camera Server accepted, false when stopping or the worker does not run.
bool cs_subscribe_and_wait();
// Dispatches CS_EVENT_RESYNC and then `camera_state` (read by the caller
// after it took `seen`) to the callbacks, the latter only when no real
// camera-state event came in between (worker).
uint64_t cs_camera_state_events();
void cs_dispatch_resync(uint64_t seen, bool have_state, int camera_state);

// Set by the worker while it knows the Camera Server is gone (the outage
// has been logged once): the client's failure lines then go out at debug
// level, so an outage is not reported once per request.
extern std::atomic<bool> cs_quiet_logs;

// Shorthands for the client's log lines.
void cs_log(int level, const std::string& text);
std::string cs_errno_text(int err);
