// Camera Server client: register access over one datagram socket.
//
// A process-wide module. cs_init starts the client's event thread, the only
// user of the socket; every other thread hands it one request at a time and
// blocks until the matching reply (or failure). Results: 1 (or a positive
// byte count) for success, 0 for failure, -1 for refused arguments. Values
// come back through out-parameters. Failures are logged where detected.
//
// None of these operations may be called on the event thread (that is, from
// a cs_event_callback): the reply could only be received by the thread that
// is waiting for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "mv_cs_msg.h"
#include "mv_cs_regs.h"

// Register-change callback, run on the event thread for every event
// datagram: (context given at registration, register address, new value).
// It must return quickly and must not call any cs_ operation.
using cs_event_callback = void (*)(void* context, int reg, int value);

// Places and time-outs of the client. The program always runs with the
// defaults; tests substitute their own through cs_set_settings.
struct cs_settings {
  std::string server_path = "/var/run/CameraServer.socket";  // Camera Server's socket
  std::string client_path = "/tmp/wss-mrp.queue";            // our bound socket
  int wait_timeout_ms = 5000;    // event thread's wait: reply / write-ready time-out
  int recv_timeout_ms = 1000;    // socket receive time-out
  int problem_pause_ms = 500;    // pause after a socket failure
  int notify_retry_ms = 1000;    // pause between attempts to switch events on
  // How often the worker checks, while events are wanted, that the Camera
  // Server still has them switched on (see cs_post_job).
  int subscription_check_ms = 1000;
  // The share of a stopping program's time given to each of its last
  // writes (cs_allow_final_writes) once cs_begin_stop has been called.
  int stop_write_ms = 250;
  bool fail_signalfd = false;    // make the event thread's signal descriptor fail
};

// Test seam: replaces the settings used by the next cs_init. Not thread-safe;
// call only while the client is stopped.
void cs_set_settings(const cs_settings& settings);
const cs_settings& cs_get_settings();

// Ends the exchange now in flight, if any, as failed, the way a time-out
// would: its caller gets 0 at once and the request is not sent again. For
// an owner stopping a thread that waits on a Camera Server that no longer
// answers (up to five time-outs otherwise). An exchange posted after the
// call is not touched. Any thread but the event thread.
void cs_abandon_exchange();

// Register-change pseudo event: not a register (addresses are 16 bits).
// Dispatched to every callback, before a fresh GIGE_REG_CAMERA_STATE, when
// the Camera Server came back after an outage or without the event
// subscription: whatever a callback derived from earlier values or wrote
// to the camera may be gone, so it reads again what it follows.
inline constexpr int CS_EVENT_RESYNC = -1;

// ---- The Camera Server worker ------------------------------------------
// Threads of the client (started by cs_init, stopped and joined by
// cs_destroy) on which work that waits for the Camera Server runs, so that
// the thread posting it never waits. Two lanes, one thread each; the jobs
// of a lane run one after the other in the order posted:
//   - CS_LANE_PRIVILEGE: work under the camera's control privilege (a
//     store: get_lock, its writes, the privilege given back), so the
//     privilege sequences of two such jobs never mix;
//   - CS_LANE_GENERAL: everything else, which a store waiting for the
//     privilege therefore does not hold up.
// The client still makes one exchange at a time, whichever lane asks.
// Between its jobs, once per subscription_check_ms, the general lane
// keeps the event subscription: while a callback is registered (local
// transport) it reads GIGE_REG_EVENT_NOTIFY; a read that fails marks the
// Camera Server gone (one log line), a read of 0 means it lost the
// subscription (a restarted Camera Server starts without one), so 1 is
// written again, and once that is accepted after an outage or a loss the
// callbacks get CS_EVENT_RESYNC and a fresh camera state (one log line).
//
// Posts `job`; false (the job is dropped unrun) when the worker does not
// run. Any thread but the event thread and the worker itself.
enum CsLane : int { CS_LANE_GENERAL = 0, CS_LANE_PRIVILEGE = 1 };
inline constexpr int CS_LANES = 2;
bool cs_post_job(std::function<void()> job, CsLane lane = CS_LANE_GENERAL);

// For a job running on `lane` that does its work in turns, between two
// turns: when other jobs wait in the lane, `rest` is queued behind them and
// true returned (the caller's job ends; `rest` carries on in its turn);
// when none wait, or the worker is stopping, false (the caller carries on
// itself, with nothing queued). Posters that keep at most one job each in
// the lane are so served in turn. Only from a job of `lane`.
bool cs_yield_job(std::function<void()> rest, CsLane lane);

// Stop request: the exchange in flight ends as failed, exchanges started
// later fail at once without being sent, and the worker's pauses end, so
// every thread waiting on the Camera Server returns promptly. Final for
// this client (cs_destroy still sends its events-off write, bounded by
// stop_write_ms). Async-signal-safe: atomic stores and one signal.
void cs_begin_stop();
bool cs_stopping();
// After cs_begin_stop, once no other thread uses the client any more (the
// worker stopped, the other users joined): lets the owner's last writes
// out again, the ones its shutdown makes (a streaming mode switched off)
// and cs_destroy's events-off write, each waiting at most stop_write_ms
// for its reply.
void cs_allow_final_writes();

// Runs the jobs still queued (after cs_begin_stop they fail fast), then
// stops and joins the worker. Idempotent; cs_destroy calls it too. An owner
// whose objects jobs report to calls it before destroying them.
void cs_stop_worker();

// Exchanges: see the implementation for the full contract.
int cs_send_msg_get_ack(cs_msg* request, cs_msg* reply);
int cs_send_msg(uint16_t cmd, uint16_t ack_cmd, const void* data, uint16_t data_len,
                void* recv_buf, uint16_t recv_buf_len);

// Register operations.
int cs_get_reg_l(int reg, int* value);
int cs_get_reg_w(int reg, uint16_t* value);
int cs_get_reg_b(int reg, uint8_t* value);
int cs_set_reg_l(int reg, int value, int* status);
int cs_set_reg_lock(int reg, int value, int* status);

// Text and block registers.
int cs_read_array(int reg, void* buf, uint16_t data_len);
int cs_write_array(int reg, const void* data, uint16_t data_len);

// Start-up, events and shutdown.
int cs_init(uint32_t address, uint16_t port);
// Stores the callback and has the worker write GIGE_REG_EVENT_NOTIFY = 1
// (retried once per notify_retry_ms while refused); returns once that write
// was accepted, or at once after cs_begin_stop. Nothing in the INET
// transport.
void cs_register_callback(cs_event_callback callback, void* context);
// Forgets the registration of `callback` with `context`; once it returns,
// no event calls it any more (a dispatch under way has ended).
void cs_unregister_callback(cs_event_callback callback, void* context);
void cs_destroy();
