// The status update thread: polls the camera's status registers while the
// camera is busy and hands the values to the register listeners. One object
// owns the thread; it starts it when made and stops and joins it when
// destroyed.
#pragma once

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "mv_cs_regs.h"

// While the camera state (GIGE_REG_CAMERA_STATE) is 2 or 4, reads seven
// status registers every 250 ms and publishes each value to the register
// listeners as if the Camera Server had reported a change; otherwise sleeps.
// The program makes one, after the frame acquisition thread, and destroys it
// when the service loop ends.
//
// Threads: the status thread (owned by the object: started by the
// constructor, stopped and joined by the destructor) runs `run` and
// `poll_status`; the Camera Server event thread runs `on_camera_event`; the
// owner's thread runs the constructor and destructor. `poll_state` and
// `finished` are read and written only under `mutex`; `thread` and
// `thread_started` are written by the constructor before any other thread
// can see the object and read by the destructor after the status thread
// has ended.
//
// Lock order: `mutex` is taken under the Camera Server's dispatch mutex
// (events); it is not held while a Camera Server register is read or while
// the listeners are told (mrp_on_register_event takes the listener mutex).
class StatusUpdate {
 public:
  // poll_state values
  enum : int { STOP = 0, IDLE = 1, POLLING = 2 };

  // Read and published in this order.
  static constexpr std::array<int, 7> STATUS_REGISTERS = {
      CS_REG_STATUS_C008, CS_REG_STATUS_A054, CS_REG_STATUS_A058, CS_REG_STATUS_A050,
      CS_REG_STATUS_C080, CS_REG_STATUS_C08C, CS_REG_STATUS_C090};

  // Starts the status thread, then registers on_camera_event with the
  // Camera Server client, which waits until the Camera Server accepts event
  // notification or the program is asked to stop (cs_begin_stop). A thread
  // that cannot be created is logged; the object then polls nothing. The
  // thread leaves SIGINT and SIGTERM to the thread that made the object.
  StatusUpdate();
  // Unregisters the event callback (no event reaches the object once that
  // returns), stops the thread (at most one wait, or one pass in progress,
  // later; a register read of that pass left waiting on a Camera Server
  // that does not answer is given up) and joins it.
  ~StatusUpdate();
  StatusUpdate(const StatusUpdate&) = delete;
  StatusUpdate& operator=(const StatusUpdate&) = delete;

  // Camera Server event callback (event thread); context is the object.
  // Only GIGE_REG_CAMERA_STATE matters: 2 or 4 start polling, any other
  // value makes the thread sleep.
  static void on_camera_event(void* context, int reg, int value);
  // The thread body; arg is the object.
  static void* run(void* arg);
  // One pass: reads each status register and publishes its value. A
  // register whose read fails is not published in this pass.
  void poll_status();

  // Test seam: the polling period (250 ms in the program) for objects
  // already running and made later. Any thread.
  static void set_poll_period_ms(int ms);

 private:
  // The thread's loop; returns when the state is STOP or a wait failed.
  void serve();
  // Waits under `mutex` (held by `lock`) until poll_state differs from
  // `acted` or, for a timed wait, the next period has passed.
  void wait_for_change(std::unique_lock<std::mutex>& lock, int acted, bool timed);
  bool stop_requested();

  pthread_t thread{};
  std::mutex mutex;
  std::condition_variable cond;
  int poll_state = IDLE;        // mutex
  bool finished = false;        // mutex: the thread has left `serve`
  bool thread_started = false;  // see the class comment
};
