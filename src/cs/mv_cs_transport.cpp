// Camera Server client: the request engine.
//
// One request is in flight at a time. A caller posts it under the mutex and
// wakes the event thread with SIGUSR1 (read through a signal descriptor, so
// no signal handler ever runs); the event thread sends it, waits for the
// reply whose ack_id matches, resends on time-out, and hands the reply (or
// the failure) back under the mutex. The event thread is the only user of
// the socket once the client runs.
#include <signal.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "mv_cs_internal.h"
#include "mv_metrics.h"
#include "mvr_log.h"
#include "mv_time.h"

namespace {

constexpr const char* kEventThread = "event_thread";
constexpr const char* kEventThreadSig = "void* event_thread(void*)";

// Pause after a socket failure, so a persistent error does not spin.
// A stopping client does not pause: its owner is waiting to join it.
void problem_pause() {
  if (!cs_mod().stopping.load()) mv_time::sleep_ms(cs_get_settings().problem_pause_ms);
}

// Raises the event thread's problem counter; true while its messages are
// still to be logged.
bool problem_throttled_log_ok() { return cs_mod().problem_count.fetch_add(1) + 1 <= CS_LOG_THROTTLE; }

// Ends the request in flight with a failure and wakes its caller.
void fail_request() {
  cs_module& m = cs_mod();
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    m.state.store(CS_FAILED);
  }
  // Notified after unlocking, so the woken caller does not at once block
  // on the mutex this thread still holds.
  m.reply_cond.notify_one();
}

void mark_thread_dead() {
  cs_module& m = cs_mod();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.thread_alive.store(false);
  m.idle_cond.notify_all();
  m.reply_cond.notify_all();
}

// True when `from` is the Camera Server's address: its socket path, or its
// IPv4 address and port.
bool from_camera_server(const sockaddr_storage& from, socklen_t from_len) {
  const cs_module& m = cs_mod();
  if (m.local) {
    if (from.ss_family != AF_UNIX) return false;
    const auto& sun = reinterpret_cast<const sockaddr_un&>(from);
    size_t path_len = from_len > offsetof(sockaddr_un, sun_path)
                          ? from_len - offsetof(sockaddr_un, sun_path)
                          : 0;
    path_len = strnlen(sun.sun_path, std::min(path_len, sizeof sun.sun_path));
    const std::string& expected = cs_get_settings().server_path;
    return path_len == expected.size() && std::memcmp(sun.sun_path, expected.data(), path_len) == 0;
  }
  if (from.ss_family != AF_INET) return false;
  const auto& sin = reinterpret_cast<const sockaddr_in&>(from);
  return ntohl(sin.sin_addr.s_addr) == m.peer_addr && ntohs(sin.sin_port) == m.peer_port;
}

// Sends the posted request whole, or fails it. With `may_wait`, a socket
// that cannot take the datagram right now is not a failure: the request
// stays in CS_WAIT_WRITABLE and the next pass waits for the socket.
void cs_ipc_send_msg(bool may_wait) {
  cs_module& m = cs_mod();
  ssize_t sent = -1;
  int err = EBADF;
  if (m.sock < 0) {
    cs_log(mv_log::ERR, fmtToString("(%s) invalid socket fd", "cs_ipc_send_msg"));
  } else {
    sent = sendto(m.sock, m.send_buf.bytes, CS_MSG_SIZE, MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&m.server_addr), m.server_addr_len);
    err = errno;
    if (sent == static_cast<ssize_t>(CS_MSG_SIZE)) {
      m.state.store(CS_WAIT_REPLY);
      return;
    }
    if (sent < 0 && may_wait && (err == EAGAIN || err == EWOULDBLOCK)) return;
    if (sent >= 0) err = EMSGSIZE;
    cs_log(mv_log::ERR,
           fmtToString("(%s) error sending, errno:%d(%s)", "cs_ipc_send_msg", err, cs_errno_text(err)));
  }
  // The identifier was never used on the wire: the next request takes it.
  m.msg_id.fetch_sub(1);
  cs_log(mv_log::ERR,
         fmtToString("(%s) error sending message: %d(%s)", kEventThread, err, cs_errno_text(err)));
  if (problem_throttled_log_ok())
    cs_log(mv_log::ERR,
           fmtToString("(%s) error sending, errno:%d(%s)", kEventThread, err, cs_errno_text(err)));
  fail_request();
  problem_pause();
}

// Receives one datagram into `msg` (zero-filled first, so the fields a short
// datagram lacks read as zero). Returns the byte count, or -1 after a
// receive failure (already logged). A foreign sender's datagram, of any
// size, comes back with its size and is dropped by the caller.
ssize_t cs_ipc_get_msg(cs_msg& msg, sockaddr_storage& from, socklen_t& from_len) {
  cs_module& m = cs_mod();
  msg.clear();
  if (m.sock < 0) {
    cs_log(mv_log::ERR, fmtToString("(%s) invalid socket fd", "cs_ipc_get_msg"));
    return -1;
  }
  int attempts = 0;
  ssize_t got = -1;
  int err = 0;
  do {
    ++attempts;
    from_len = sizeof from;
    got = recvfrom(m.sock, msg.bytes, CS_MSG_SIZE, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    err = got < 0 ? errno : 0;
  } while (got < 0 && (err == EAGAIN || err == EWOULDBLOCK) && attempts < CS_RECV_ATTEMPTS);
  // An empty datagram from someone else must not fail our request.
  if (got == 0 && !from_camera_server(from, from_len)) return 0;
  if (got <= 0) {
    cs_log(mv_log::ERR, fmtToString("(%s) error receiving after %d retries, errno:%d(%s)", "cs_ipc_get_msg",
                                    attempts, err, cs_errno_text(err)));
    return -1;
  }
  return got;
}

// Sorts one received datagram: event, reply to the request in flight, or
// something to log and drop.
void sort_datagram(const cs_msg& msg) {
  cs_module& m = cs_mod();
  uint16_t id = msg.ack_id();
  if (msg.command() == GIGE_MSG_EVENTDATA_CMD) {
    cs_dispatch_event(msg);
    m.problem_count.store(0);
    return;
  }
  int state = m.state.load();
  uint16_t expected = m.msg_id.load();
  if (state == CS_WAIT_REPLY && id == expected) {
    m.reply_buf = msg;
    {
      std::lock_guard<std::mutex> lock(m.mutex);
      m.state.store(CS_REPLY_READY);
    }
    m.reply_cond.notify_one();  // after unlocking, as in fail_request
    m.problem_count.store(0);
    return;
  }
  // An acknowledgement of the events-off write this thread sent itself.
  int quiet = m.quiet_ack_id.load();
  if (quiet >= 0 && id == quiet && msg.ack_low() == (GIGE_MSG_WRITEREG_ACK & 0xFF)) return;
  if (state != CS_WAIT_REPLY) {
    cs_log(mv_log::WARN,
           fmtToString("(%s) unknown async message id:%d cmd:%x received", kEventThread, id, msg.command()));
  } else {
    cs_log(mv_log::ERR, fmtToString("(%s) Ignoring received msg: msg_id(%d) does not match send msg_id(%d)",
                                    kEventThread, id, expected));
  }
  m.problem_count.store(1);
}

// The wait ended without any descriptor becoming ready.
void handle_timeout(int& tries) {
  cs_module& m = cs_mod();
  int state = m.state.load();
  if (state == CS_WAIT_WRITABLE) {
    if (problem_throttled_log_ok())
      cs_log(mv_log::ERR, fmtToString("(%s) Timeout waiting for write ready on IPC socket", kEventThread));
    fail_request();
  } else if (state == CS_WAIT_REPLY) {
    int n = m.problem_count.load() + 1;
    if (n <= CS_LOG_THROTTLE)
      cs_log(mv_log::WARN,
             fmtToString("(%s) Timeout waiting for Camera Server reply reg: 0x%x id:%d, try #%d",
                         kEventThread, m.last_reg.load(), m.msg_id.load(), tries));
    --tries;
    if (tries > 0) {
      mv_metrics::cs_resend();
      m.state.store(CS_RESEND);
      m.problem_count.store(n);
    } else {
      m.problem_count.store(n + 1);
      if (n <= CS_LOG_THROTTLE && n + 1 != CS_LOG_THROTTLE + 1)
        cs_log(mv_log::ERR, fmtToString("(%s) retries exhausted", kEventThread));
      fail_request();
    }
  }
}

void handle_wait_error(int err) {
  if (err == EINTR) {
    if (problem_throttled_log_ok())
      cs_log(mv_log::ERR, fmtToString("(%s) Unexpected EINTR in select", kEventThread));
    return;
  }
  if (problem_throttled_log_ok())
    cs_log(mv_log::ERR,
           fmtToString("(%s) Error waiting with pselect() %d:%s", kEventThread, err, cs_errno_text(err)));
  problem_pause();
}

// Receives and sorts whatever is waiting. False after a receive failure.
bool receive_pass() {
  cs_module& m = cs_mod();
  cs_msg msg;
  sockaddr_storage from{};
  socklen_t from_len = 0;
  ssize_t got = cs_ipc_get_msg(msg, from, from_len);
  if (got < 0) {
    if (problem_throttled_log_ok())
      cs_log(mv_log::ERR, fmtToString("(%s) failure receving message", kEventThread));
    if (m.state.load() == CS_WAIT_REPLY) fail_request();
    problem_pause();
    return false;
  }
  if (got > 0 && from_camera_server(from, from_len)) sort_datagram(msg);
  return true;
}

// Moves a newly posted request (five tries) or a due resend (tries kept)
// to CS_WAIT_WRITABLE. True when it did.
bool take_request(int& tries) {
  cs_module& m = cs_mod();
  int state = m.state.load();
  if (state != CS_POSTED && state != CS_RESEND) return false;
  if (state == CS_POSTED) tries = CS_TRIES;
  m.state.store(CS_WAIT_WRITABLE);
  return true;
}

// Fails the exchange in flight when it is the one cs_abandon_exchange gave
// up on; a later exchange has another identifier and goes on.
// A stopping client fails whatever is in flight, too: a request posted
// just after the stop was asked for would otherwise still be tried five
// times.
void abandon_if_asked() {
  cs_module& m = cs_mod();
  const int id = m.abandon_id.exchange(-1);
  const bool stopping = m.stopping.load() && !m.final_write.load();
  if (!stopping && (id < 0 || id != m.msg_id.load())) return;
  const int state = m.state.load();
  if (state == CS_WAIT_WRITABLE || state == CS_WAIT_REPLY) fail_request();
}

int open_signal_descriptor() {
  if (cs_get_settings().fail_signalfd) {
    errno = EMFILE;
    return -1;
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  return signalfd(-1, &mask, SFD_CLOEXEC);
}

}  // namespace

void cs_wake_event_thread() {
  cs_module& m = cs_mod();
  pid_t tid = m.thread_tid.load();
  // glibc's pthread_kill costs four system calls; this is the hot path of
  // every request, so signal the known thread id directly.
  if (tid == 0 || syscall(SYS_tgkill, m.pid, tid, SIGUSR1) != 0) pthread_kill(m.thread, SIGUSR1);
}

void* event_thread(void*) {
  cs_module& m = cs_mod();
  m.thread_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
  int sfd = open_signal_descriptor();
  if (sfd < 0) {
    int err = errno;
    cs_log(mv_log::ERR, fmtToString("(%s) signalfd failed %d(%s)", kEventThread, err, cs_errno_text(err)));
    mark_thread_dead();
    return nullptr;
  }
  const int max_fd = std::max(m.sock, sfd);
  int tries = 0;
  while (!m.exit_requested.load()) {
    fd_set rd, wr;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    if (m.sock >= 0) FD_SET(m.sock, &rd);
    FD_SET(sfd, &rd);
    take_request(tries);
    abandon_if_asked();
    // Also when still waiting to send after an earlier pass ended for
    // another reason: otherwise the request would sit until the time-out.
    const bool want_write = m.state.load() == CS_WAIT_WRITABLE && m.sock >= 0;
    if (want_write) FD_SET(m.sock, &wr);
    timespec timeout = mv_time::from_ms(cs_get_settings().wait_timeout_ms);
    int ready = pselect(max_fd + 1, &rd, &wr, nullptr, &timeout, nullptr);
    int err = errno;
    if (m.exit_requested.load()) {
      if (logLevelOn(mv_log::DEBUG))
        cs_log(mv_log::DEBUG, fmtToString("%s: cs_exit_requested, so bailing...", kEventThreadSig));
      break;
    }
    if (ready < 0) {
      handle_wait_error(err);
      continue;
    }
    if (ready == 0) {
      handle_timeout(tries);
      continue;
    }
    if (m.sock >= 0 && FD_ISSET(m.sock, &rd) && !receive_pass()) continue;
    if (want_write && m.state.load() == CS_WAIT_WRITABLE && FD_ISSET(m.sock, &wr))
      cs_ipc_send_msg(false);
    if (FD_ISSET(sfd, &rd)) {
      signalfd_siginfo info;
      ssize_t r = read(sfd, &info, sizeof info);
      (void)r;  // only clears the wake-up; its content does not matter
      // The wake-up announced a new request: send it now instead of after
      // one more wait that would only report the socket writable.
      if (take_request(tries)) cs_ipc_send_msg(true);
    }
  }
  close(sfd);
  return nullptr;
}

bool cs_event_thread_write(int reg, uint32_t value) {
  cs_module& m = cs_mod();
  if (m.sock < 0) return false;
  // A flood of events that nobody listens to must not become a flood of
  // writes (and of acknowledgements crowding out the replies callers wait
  // for): one write per second at most; a lost one is sent again on a
  // later event.
  const auto now = std::chrono::steady_clock::now();
  if (m.quiet_write_sent && now - m.quiet_write_time < std::chrono::seconds(1)) return true;
  m.quiet_write_sent = true;
  m.quiet_write_time = now;
  const CsRegWrite pair{static_cast<uint32_t>(reg), value};
  cs_msg req = cs_make_write_request(&pair, 1);
  // An identifier far from the one in flight, so its acknowledgement can
  // never be taken for the reply a caller waits for.
  uint16_t id = static_cast<uint16_t>(m.msg_id.load() + 0x8000u);
  req.set_req_id(id);
  m.quiet_ack_id.store(id);
  ssize_t sent = sendto(m.sock, req.bytes, CS_MSG_SIZE, MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&m.server_addr), m.server_addr_len);
  return sent == static_cast<ssize_t>(CS_MSG_SIZE);
}

void cs_abandon_exchange() {
  cs_module& m = cs_mod();
  if (!m.running.load()) return;
  m.abandon_id.store(m.msg_id.load());
  cs_wake_event_thread();
}

namespace {

// Waits (mutex held) until the exchange `id` ended. With a wait limit the
// caller gives the exchange up once the limit has passed and still waits
// for the event thread to fail it, which it does at its next pass.
void wait_for_reply(cs_module& m, std::unique_lock<std::mutex>& lock, uint16_t id) {
  const int limit = m.reply_wait_limit_ms.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit < 0 ? 0 : limit);
  bool abandoned = false;
  for (;;) {
    int s = m.state.load();
    if (s == CS_REPLY_READY || s == CS_FAILED || m.exit_requested.load() || !m.thread_alive.load()) return;
    if (limit < 0 || abandoned) {
      m.reply_cond.wait(lock);
    } else if (m.reply_cond.wait_until(lock, deadline) == std::cv_status::timeout) {
      abandoned = true;
      m.abandon_id.store(id);
      cs_wake_event_thread();
    }
  }
}

}  // namespace

void cs_begin_stop() {
  cs_module& m = cs_mod();
  m.stopping.store(true);
  if (m.running.load()) cs_wake_event_thread();
}

bool cs_stopping() { return cs_mod().stopping.load(); }

void cs_allow_final_writes() {
  cs_module& m = cs_mod();
  if (!m.stopping.load()) return;
  m.reply_wait_limit_ms.store(std::max(0, cs_get_settings().stop_write_ms));
  m.final_write.store(true);
}

int cs_send_msg_get_ack(cs_msg* request, cs_msg* reply) {
  static constexpr const char* kName = "cs_send_msg_get_ack";
  cs_module& m = cs_mod();
  if (!request || !reply) {
    cs_log(mv_log::ERR, fmtToString("(%s) NULL pointer in parameters", kName));
    return 0;
  }
  if (!m.running.load() || (m.stopping.load() && !m.final_write.load())) {
    cs_log(mv_log::ERR, fmtToString("(%s) CS work thread exiting", kName));
    return 0;
  }
  std::unique_lock<std::mutex> lock(m.mutex);
  ++m.callers_inside;
  while (m.state.load() != CS_IDLE && !m.exit_requested.load() && m.thread_alive.load()) m.idle_cond.wait(lock);
  int result = 0;
  if (m.exit_requested.load() || !m.thread_alive.load()) {
    cs_log(mv_log::ERR, fmtToString("(%s) CS work thread exiting", kName));
  } else {
    uint16_t id = static_cast<uint16_t>(m.msg_id.load() + 1);
    m.msg_id.store(id);
    request->set_req_id(id);
    m.send_buf = *request;
    const uint64_t started = mv_metrics::cs_exchange_started();
    m.state.store(CS_POSTED);  // last: the event thread reads the buffer once it sees this
    cs_wake_event_thread();
    wait_for_reply(m, lock, id);
    if (m.state.load() == CS_REPLY_READY) {
      *reply = m.reply_buf;
      result = 1;
    }
    mv_metrics::cs_exchange_finished(started, result == 1);
    m.state.store(CS_IDLE);
  }
  --m.callers_inside;
  m.idle_cond.notify_all();
  return result;
}

int cs_exchange_block(cs_msg& request, uint16_t ack_cmd, void* recv_buf, uint16_t recv_buf_len) {
  static constexpr const char* kName = "cs_send_msg";
  cs_module& m = cs_mod();
  cs_msg reply;
  if (!cs_send_msg_get_ack(&request, &reply)) {
    if (m.fail_count.fetch_add(1) + 1 <= CS_LOG_THROTTLE)
      cs_log(mv_log::ERR, fmtToString("(%s) error reading GIGE_REG_SENSOR_TYPE", kName));
    return 0;
  }
  m.fail_count.store(0);
  if (reply.command() != ack_cmd) {
    cs_log(mv_log::ERR, fmtToString("(%s) received invalid command type:%d expected GIGE_MSG_READREG_ACK:%d",
                                    kName, reply.command(), ack_cmd));
    return 0;
  }
  if (!recv_buf || recv_buf_len == 0) return 1;
  int n = reply.length();
  if (n > recv_buf_len) {
    cs_log(mv_log::WARN, fmtToString("%s: Response length (%d) > recv_buf_len (%d)", kName, n, recv_buf_len));
    n = recv_buf_len;
  }
  // A garbage length must not read past the datagram.
  n = std::min<int>(n, static_cast<int>(CS_PAYLOAD_SIZE));
  std::memcpy(recv_buf, reply.payload(), static_cast<size_t>(n));
  return n;
}
