// The thread that runs the slow password hashes, so that the service
// thread never spends the tens of milliseconds one costs.
//
// The service thread posts a job (a ticket, the "user:password" pair and
// the hash to check it against) into a bounded queue; the worker hashes
// the jobs in order and hands each verdict back, with the time the hash
// took, then calls the wake function (the service loop's wake-up), so the
// service thread collects the verdicts on its next pass. The worker makes
// no lws call and touches nothing of the service thread's.
//
// The worker runs at a lower scheduling priority than the rest of the
// process: under a flood of guesses the hashes wait, not the clients.
//
// Threads: the owner (the HTTP door, on the service thread) constructs,
// posts, collects and destroys; the destructor stops and joins the worker,
// dropping jobs not started. Lock order: `mutex_` is a leaf (no other lock
// is taken under it, the hash and the wake run without it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AuthJob {
  uint64_t ticket = 0;
  std::string user_password;  // wiped once hashed
  std::string hash;
  bool known_user = false;  // false: the hash is the dummy one, the verdict is no
};

struct AuthVerdict {
  uint64_t ticket = 0;
  bool ok = false;
  std::chrono::microseconds hashing{0};  // what the hash took on the worker
};

class AuthWorker {
 public:
  // `wake` is called on the worker after each verdict. `max_queued` bounds
  // the jobs waiting and running together; `extra_delay` is added to each
  // hash (zero but in tests that need a slow hash).
  AuthWorker(std::function<void()> wake, size_t max_queued, std::chrono::milliseconds extra_delay);
  ~AuthWorker();
  AuthWorker(const AuthWorker&) = delete;
  AuthWorker& operator=(const AuthWorker&) = delete;

  // False (the job is dropped) when `max_queued` jobs wait, run or wait
  // to be collected already.
  bool post(AuthJob job);
  // The verdicts reached since the last call, oldest first.
  std::vector<AuthVerdict> take_verdicts();

 private:
  void run();

  const std::function<void()> wake_;
  const size_t max_queued_;
  const std::chrono::milliseconds extra_delay_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<AuthJob> jobs_;  // waiting, guarded by mutex_
  size_t running_ = 0;        // 0 or 1, guarded by mutex_
  std::vector<AuthVerdict> verdicts_;  // guarded by mutex_
  bool stop_ = false;                  // guarded by mutex_
  std::thread thread_;                 // last: starts once the rest exists
};
