#include "cs_sim_server.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "mv_cs_packet.h"
#include "mv_cs_regs.h"
#include "mvr_log.h"

namespace cssim {

namespace {

constexpr size_t REPLY_CACHE_MAX = 64;  // distinct clients remembered for resends
const uint32_t NOTIFY_REG = static_cast<uint32_t>(GIGE_REG_EVENT_NOTIFY);

std::string foreign_path(const std::string& path) { return path + ".foreign"; }

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Removes a socket file we bound, unless another process has bound the
// path again since (a restarted simulator, say).
void remove_if_ours(const std::string& path, ino_t inode) {
  if (inode != 0 && inode_of(path) == inode) unlink(path.c_str());
}

uint64_t timestamp_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string errno_text(int err) { return fmtToString("%d(%s)", err, strerror(err)); }

}  // namespace

CameraServerSim::CameraServerSim(SimOptions opts) : opts_(std::move(opts)) {
  if (opts_.camera) camera_ = std::make_unique<SimCamera>(*opts_.camera, [this](int addr) { return reg(addr); });
}

CameraServerSim::~CameraServerSim() { stop(); }

bool CameraServerSim::start() {
  if (thread_.joinable()) {
    logMsg(3, "cs_sim: start: already running");
    return false;
  }
  if (opts_.unix_path.empty() && opts_.udp_port < 0) {
    logMsg(3, "cs_sim: start: neither a UNIX socket path nor a UDP port given");
    return false;
  }
  if (camera_ && !camera_->start()) {
    logMsg(3, "cs_sim: start: the camera cannot start");
    return false;
  }
  if (!open_sockets() || !start_thread()) {
    close_sockets();
    if (camera_) camera_->stop();
    return false;
  }
  std::string where;
  if (unix_fd_ >= 0) where = "UNIX socket " + opts_.unix_path;
  if (udp_fd_ >= 0) where += fmtToString("%sUDP %s:%d", where.empty() ? "" : ", ", opts_.udp_bind.c_str(), udp_port());
  logMsg(6, "cs_sim: Camera Server simulator serving on " + where);
  return true;
}

bool CameraServerSim::open_sockets() {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    logMsg(3, "cs_sim: eventfd failed: " + errno_text(errno));
    return false;
  }
  if (!opts_.unix_path.empty()) {
    unix_fd_ = open_unix_socket(opts_.unix_path);
    if (unix_fd_ < 0) return false;
    unix_inode_ = inode_of(opts_.unix_path);
    // The foreign socket only serves the foreign_sender fault; without it the
    // simulator still works, so its failure is not fatal.
    unix_foreign_fd_ = open_unix_socket(foreign_path(opts_.unix_path));
    foreign_inode_ = unix_foreign_fd_ >= 0 ? inode_of(foreign_path(opts_.unix_path)) : 0;
  }
  if (opts_.udp_port >= 0) {
    udp_fd_ = open_udp_socket(opts_.udp_bind, opts_.udp_port);
    if (udp_fd_ < 0) return false;
    udp_port_ = bound_udp_port(udp_fd_);
    udp_foreign_fd_ = open_udp_socket(other_loopback_address(opts_.udp_bind), 0);
    if (udp_foreign_fd_ < 0) udp_foreign_fd_ = open_udp_socket(opts_.udp_bind, 0);
  }
  return true;
}

void CameraServerSim::close_sockets() {
  std::lock_guard<std::mutex> lock(mutex_);
  close_socket(unix_fd_);
  close_socket(unix_foreign_fd_);
  close_socket(udp_fd_);
  close_socket(udp_foreign_fd_);
  close_socket(wake_fd_);
  remove_if_ours(opts_.unix_path, unix_inode_);
  remove_if_ours(foreign_path(opts_.unix_path), foreign_inode_);
  unix_inode_ = foreign_inode_ = 0;
  udp_port_ = -1;
}

// The serving thread blocks every signal, so a process-directed signal
// (SIGINT to the daemon, SIGUSR1 in a client's test) never lands on it.
bool CameraServerSim::start_thread() {
  stop_requested_ = false;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool ok = true;
  try {
    thread_ = std::thread(&CameraServerSim::run, this);
  } catch (const std::system_error& e) {
    logMsg(3, fmtToString("cs_sim: unable to start the serving thread: %s", e.what()));
    ok = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void CameraServerSim::stop() {
  if (!thread_.joinable()) {
    if (camera_) camera_->stop();
    return;
  }
  if (thread_.get_id() == std::this_thread::get_id()) {
    logMsg(3, "cs_sim: stop called on the serving thread; ignored");
    assert(false && "stop() must not be called from the write hook");
    return;
  }
  stop_requested_ = true;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
    logMsg(3, "cs_sim: waking the serving thread failed: " + errno_text(errno));
  thread_.join();
  pending_.clear();
  close_sockets();
  if (camera_) camera_->stop();
}

void CameraServerSim::forget_clients() {
  std::lock_guard<std::mutex> lock(mutex_);
  notify_ = false;
  subscriber_.reset();
  last_client_.reset();
  reply_cache_.clear();
  model_.set_reg(NOTIFY_REG, 0);
}

int CameraServerSim::udp_port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return udp_port_;
}

void CameraServerSim::run() {
  pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {unix_fd_, POLLIN, 0}, {udp_fd_, POLLIN, 0}};
  while (!stop_requested_) {
    // A descriptor of -1 is ignored by poll, so an absent transport costs nothing.
    const int r = poll(fds, 3, poll_timeout_ms());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      logMsg(3, "cs_sim: poll failed, serving thread ends: " + errno_text(errno));
      return;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      if (read(wake_fd_, &count, sizeof count) < 0 && errno != EAGAIN)
        logMsg(3, "cs_sim: reading the wake-up eventfd failed: " + errno_text(errno));
    }
    if (stop_requested_) return;
    if (fds[1].revents) receive_one(Transport::UNIX);
    if (fds[2].revents) receive_one(Transport::UDP);
    flush_due_replies();
  }
}

void CameraServerSim::receive_one(Transport t) {
  cs_msg req;
  req.clear();
  Peer peer;
  peer.transport = t;
  peer.len = sizeof peer.addr;
  // MSG_TRUNC: the result is the datagram's real length even when it is
  // longer than the buffer, so an oversized request is recognised.
  const ssize_t n = recvfrom(t == Transport::UNIX ? unix_fd_ : udp_fd_, req.bytes, sizeof req.bytes,
                             MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&peer.addr), &peer.len);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      logMsg(4, "cs_sim: receive failed: " + errno_text(errno));
    return;
  }
  handle_request(req, static_cast<size_t>(n), peer);
}

void CameraServerSim::handle_request(const cs_msg& req, size_t received, const Peer& peer) {
  if (peer.answerable()) {
    std::function<void(const cs_msg&)> before;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      before = request_hook_;
    }
    if (before) before(req);
  }
  LogLines logs;
  std::vector<RegWrite> applied;
  std::function<void(int, uint32_t)> hook;
  cs_msg reply;
  SimFaults faults;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The knobs in force when the request is recorded decide its answer, so
    // a test that has seen the request arrive may change them safely.
    faults = take_faults_locked();
    if (opts_.record) {
      requests_.push_back(req);
      requests_cv_.notify_all();
    }
    if (!peer.answerable()) {
      logs.emplace_back(4, "cs_sim: request from an unbound UNIX socket cannot be answered; dropped");
    } else {
      last_client_ = peer;
      reply = answer_locked(req, received, peer, faults, applied, logs);
      hook = write_hook_;
    }
  }
  emit(logs);
  if (!peer.answerable()) return;
  if (hook)
    for (const auto& w : applied) hook(static_cast<int>(w.addr), w.value);
  if (camera_)
    for (const auto& w : applied) camera_->on_register(static_cast<int>(w.addr), w.value);
  deliver_reply(peer, reply, faults);
}

// A copy of the knobs for one request; a dropped answer uses up one drop.
SimFaults CameraServerSim::take_faults_locked() {
  SimFaults f = faults_;
  if (f.silent) {
    f.drop_replies = 0;
  } else if (f.drop_replies > 0) {
    --faults_.drop_replies;
    f.drop_replies = 1;  // this request's answer is dropped
  }
  return f;
}

// Carries the request out, or finds it is a resend of the last one from the
// same client and answers that again without carrying it out twice. Only
// writes are replayed: a read is simply done again, which is as harmless and
// never hands out a stale value when a restarted client's first request
// happens to repeat its predecessor's last one.
cs_msg CameraServerSim::answer_locked(const cs_msg& req, size_t received, const Peer& peer, const SimFaults& faults,
                                      std::vector<RegWrite>& applied, LogLines& logs) {
  const std::string key = peer.key();
  if (reply_cache_.size() >= REPLY_CACHE_MAX && !reply_cache_.count(key)) reply_cache_.clear();
  auto it = reply_cache_.find(key);
  const bool is_write = req.command() == GIGE_MSG_WRITEREG_CMD || req.command() == GIGE_MSG_WRITEMEM_CMD;
  const bool resend = is_write && it != reply_cache_.end() && it->second.received == received &&
                      std::memcmp(it->second.request.bytes, req.bytes, CS_MSG_SIZE) == 0;
  cs_msg reply;
  if (resend) {
    reply = it->second.reply;
  } else {
    const Policy policy{faults.deny_without_ccp, faults.refuse_ccp, faults.error_status};
    Answer a = answer_request(model_, req, received, policy);
    if (opts_.record)
      for (const auto& w : a.attempted) writes_.emplace_back(static_cast<int>(w.addr), w.value);
    for (const auto& w : a.applied) on_client_write_locked(w, peer, logs);
    reply_cache_[key] = CachedReply{req, received, a.reply};
    applied = std::move(a.applied);
    reply = a.reply;
  }
  if (opts_.log_requests)
    logs.emplace_back(6, fmtToString("cs_sim: %s cmd 0x%04x id %u length %u (%zu bytes) from %s: status 0x%04x",
                                     resend ? "resent request" : "request", req.command(), req.req_id(), req.length(),
                                     received, peer.text().c_str(), reply.status()));
  return reply;
}

// A write of the notification register subscribes or unsubscribes its
// writer and is itself not reported; any other write goes to the subscriber.
void CameraServerSim::on_client_write_locked(const RegWrite& w, const Peer& peer, LogLines& logs) {
  if (w.addr == NOTIFY_REG) {
    notify_ = w.value != 0;
    if (notify_) subscriber_ = peer;
    return;
  }
  if (notify_ && !faults_.silent) send_event_locked(w.addr, w.value, logs);
}

void CameraServerSim::deliver_reply(const Peer& peer, const cs_msg& reply, const SimFaults& faults) {
  if (faults.silent || faults.drop_replies > 0) return;
  if (faults.delay_ms > 0) {
    // pending_ belongs to the serving thread, which is the one running here.
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(faults.delay_ms);
    pending_.push_back({due, peer, reply, faults});
    return;
  }
  LogLines logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    send_reply_locked(peer, reply, faults, logs);
  }
  emit(logs);
}

void CameraServerSim::send_reply_locked(const Peer& peer, cs_msg reply, const SimFaults& faults, LogLines& logs) {
  if (faults.wrong_ack_id) reply.set_req_id(static_cast<uint16_t>(reply.ack_id() + 1));
  if (faults.ack_code >= 0) reply.set_u16(CS_OFF_COMMAND, static_cast<uint16_t>(faults.ack_code));
  const int fd = socket_for(peer.transport, faults.foreign_sender);
  send_reply_bounded(fd, peer, reply, logs);
  if (faults.duplicate) send_reply_bounded(fd, peer, reply, logs);
}

// A reply waits a little for room in a client's full datagram queue (a
// flood of change events can fill it); events never wait. Without this a
// client whose queue is full at the wrong moment loses its answer and sits
// out a whole resend time-out.
void CameraServerSim::send_reply_bounded(int fd, const Peer& to, const cs_msg& reply, LogLines& logs) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (fd < 0) break;
    const ssize_t n = sendto(fd, reply.bytes, sizeof reply.bytes, MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&to.addr), to.len);
    if (n == static_cast<ssize_t>(sizeof reply.bytes)) return;
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  send_locked(fd, to, reply.bytes, sizeof reply.bytes, logs);  // last try, logged on failure
}

void CameraServerSim::flush_due_replies() {
  if (pending_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  LogLines logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& p : pending_)
      if (p.due <= now) send_reply_locked(p.peer, p.reply, p.faults, logs);
  }
  std::erase_if(pending_, [now](const PendingReply& p) { return p.due <= now; });
  emit(logs);
}

int CameraServerSim::poll_timeout_ms() const {
  if (pending_.empty()) return -1;
  auto due = std::min_element(pending_.begin(), pending_.end(), [](const PendingReply& a, const PendingReply& b) {
               return a.due < b.due;
             })->due;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60000));
}

bool CameraServerSim::send_event_locked(uint32_t reg, uint32_t value, LogLines& logs) {
  if (!subscriber_) return false;
  const cs_msg ev = cs_make_event(++event_counter_, reg, value, timestamp_ns());
  if (!send_locked(socket_for(subscriber_->transport, false), *subscriber_, ev.bytes, sizeof ev.bytes, logs))
    return false;
  ++events_sent_;
  return true;
}

bool CameraServerSim::send_raw_locked(bool foreign, const void* data, size_t len, LogLines& logs) {
  const std::optional<Peer>& to = last_client_ ? last_client_ : subscriber_;
  if (!to) {
    logs.emplace_back(4, "cs_sim: send_raw: no client has sent a request yet");
    return false;
  }
  return send_locked(socket_for(to->transport, foreign), *to, data, len, logs);
}

// Never blocks: a client that does not read its socket loses datagrams, as
// it would with a real camera, instead of stalling the simulator.
bool CameraServerSim::send_locked(int fd, const Peer& to, const void* data, size_t len, LogLines& logs) {
  if (fd < 0) {
    logs.emplace_back(4, "cs_sim: no socket to send from (not running, or no foreign socket)");
    return false;
  }
  const ssize_t n =
      sendto(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.addr), to.len);
  if (n == static_cast<ssize_t>(len)) return true;
  const std::string why = n < 0 ? errno_text(errno) : std::string("short send");
  logs.emplace_back(4, fmtToString("cs_sim: sending %zu bytes to %s failed: %s", len, to.text().c_str(), why.c_str()));
  return false;
}

int CameraServerSim::socket_for(Transport t, bool foreign) const {
  if (t == Transport::UNIX) return foreign ? unix_foreign_fd_ : unix_fd_;
  return foreign ? udp_foreign_fd_ : udp_fd_;
}

void CameraServerSim::emit(const LogLines& logs) {
  for (const auto& [level, text] : logs) logMsg(level, text);
}

}  // namespace cssim
