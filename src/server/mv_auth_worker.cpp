#include "mv_auth_worker.h"

#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "mv_credentials.h"

namespace {

// Above the service thread's niceness: a flood of hashes takes what CPU
// the clients leave.
constexpr int WORKER_NICENESS = 10;

void lower_priority() {
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  setpriority(PRIO_PROCESS, tid, WORKER_NICENESS);  // a failure only costs fairness
}

}  // namespace

AuthWorker::AuthWorker(std::function<void()> wake, size_t max_queued, std::chrono::milliseconds extra_delay)
    : wake_(std::move(wake)), max_queued_(max_queued), extra_delay_(extra_delay), thread_([this] { run(); }) {}

AuthWorker::~AuthWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    for (AuthJob& j : jobs_) OPENSSL_cleanse(j.user_password.data(), j.user_password.size());
    jobs_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

bool AuthWorker::post(AuthJob job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_ || jobs_.size() + running_ + verdicts_.size() >= max_queued_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

std::vector<AuthVerdict> AuthWorker::take_verdicts() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<AuthVerdict> out;
  out.swap(verdicts_);
  return out;
}

void AuthWorker::run() {
  lower_priority();
  for (;;) {
    AuthJob job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = 1;
    }
    const auto start = std::chrono::steady_clock::now();
    // The hash runs for an unknown user too (against the dummy hash), so
    // both cost the same; only then is the user's existence looked at.
    bool ok = Credentials::hash_matches(job.user_password, job.hash) && job.known_user;
    if (extra_delay_.count() > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (cv_.wait_for(lock, extra_delay_, [&] { return stop_; })) ok = false;
    }
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    OPENSSL_cleanse(job.user_password.data(), job.user_password.size());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = 0;
      if (stop_) return;
      verdicts_.push_back(AuthVerdict{job.ticket, ok, took});
    }
    wake_();
  }
}
