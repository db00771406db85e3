// The test's and the daemon's side of the simulator: the camera's own
// register changes, the fault knobs and the record of what clients sent.
#include <cassert>

#include "cs_sim_server.h"
#include "mv_cs_regs.h"
#include "mvr_log.h"

namespace cssim {

// Like the other getters here, it returns a copy made under the mutex, so the caller holds nothing
// that a later change can touch.
uint32_t CameraServerSim::reg(int addr) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_.reg(static_cast<uint32_t>(addr));
}

// A change made by the camera itself: reported like a client's write, with
// the same exception for the notification register.
void CameraServerSim::set_reg(int addr, uint32_t value) {
  // Log lines are collected while the mutex is held and printed after its release, as in the
  // sending methods below.
  LogLines logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    model_.set_reg(static_cast<uint32_t>(addr), value);
    // The silent fault holds back only the event: the register has already changed, and the camera
    // object is still told.
    if (notify_ && !faults_.silent && addr != GIGE_REG_EVENT_NOTIFY)
      send_event_locked(static_cast<uint32_t>(addr), value, logs);
  }
  emit(logs);
  // Called without the mutex, so on_register may use the simulator's locking methods; std::mutex
  // cannot be locked twice by one thread.
  if (camera_) camera_->on_register(addr, value);
}

std::vector<uint8_t> CameraServerSim::block(int addr) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_.block(static_cast<uint32_t>(addr));
}

void CameraServerSim::set_block(int addr, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  model_.set_block(static_cast<uint32_t>(addr), std::move(bytes));
}

// Replaces all knobs at once. To change one, start from faults() and pass the whole struct back.
void CameraServerSim::set_faults(const SimFaults& f) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = f;
}

SimFaults CameraServerSim::faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

std::vector<cs_msg> CameraServerSim::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t CameraServerSim::request_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void CameraServerSim::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Returns at once if n requests are already recorded, and false if the time runs out first. The
// count runs from the last clear_requests(), so clear before triggering what is awaited. The mutex
// is released during the wait, which lets requests be recorded.
bool CameraServerSim::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return requests_cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::vector<std::pair<int, uint32_t>> CameraServerSim::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

void CameraServerSim::clear_writes() {
  std::lock_guard<std::mutex> lock(mutex_);
  writes_.clear();
}

// Sends without looking at notify_ or the silent fault here, and leaves the register in the model
// unchanged, unlike set_reg().
bool CameraServerSim::send_event(int reg, uint32_t value) {
  LogLines logs;
  bool sent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sent = send_event_locked(static_cast<uint32_t>(reg), value, logs);
    // Only adds a log line; the result stays that of the send.
    if (!subscriber_) logs.emplace_back(4, "cs_sim: send_event: no client has subscribed to events");
  }
  emit(logs);
  return sent;
}

bool CameraServerSim::send_raw(const void* data, size_t len) {
  LogLines logs;
  bool sent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sent = send_raw_locked(false, data, len, logs);
  }
  emit(logs);
  return sent;
}

bool CameraServerSim::send_raw_from_foreign(const void* data, size_t len) {
  LogLines logs;
  bool sent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is the sole difference from send_raw().
    sent = send_raw_locked(true, data, len, logs);
  }
  emit(logs);
  return sent;
}

uint32_t CameraServerSim::events_sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_sent_;
}

bool CameraServerSim::notify_enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notify_;
}

// Anything the hook captures by reference has to live until the hook is replaced.
void CameraServerSim::set_write_hook(std::function<void(int reg, uint32_t value)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  write_hook_ = std::move(hook);
}

void CameraServerSim::set_request_hook(std::function<void(const cs_msg& request)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  request_hook_ = std::move(hook);
}

}  // namespace cssim
