// Camera Server client: start-up, shutdown and register-change events.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "mv_cs_internal.h"
#include "mvr_log.h"
#include "mv_time.h"

namespace {

constexpr const char* kInit = "cs_init";

// Serialises registrations against each other (they search for a free
// slot). Never held together with the client's mutex.
std::mutex g_register_mutex;

// Held while callbacks run, by the event thread for an event and by the
// worker for a resync, so callbacks never run on both at once and a resync
// cannot report a camera state older than an event already delivered.
// Lock order: before every lock a callback takes (it is taken first).
std::mutex g_dispatch_mutex;
uint64_t g_camera_state_events = 0;  // g_dispatch_mutex

// Settings are replaced only while the client is stopped (tests).
cs_settings& settings_storage() {
  // Never destroyed: the link's destructor may stop the client during
  // static destruction, after a function-local object would be gone.
  static cs_settings* s = new cs_settings;
  return *s;
}

bool init_sync(cs_module& m) {
  int rc = pthread_cond_init(&m.idle_cond, nullptr);
  if (rc != 0) {
    cs_log(mv_log::CRIT, fmtToString("(%s) pthread_cond_init failed %d(%s)", kInit, rc, cs_errno_text(rc)));
    return false;
  }
  rc = pthread_cond_init(&m.reply_cond, nullptr);
  if (rc != 0) {
    cs_log(mv_log::CRIT, fmtToString("(%s) pthread_cond_init failed %d(%s)", kInit, rc, cs_errno_text(rc)));
    pthread_cond_destroy(&m.idle_cond);
    return false;
  }
  rc = pthread_mutex_init(&m.mutex, nullptr);
  if (rc != 0) {
    cs_log(mv_log::CRIT, fmtToString("(%s) pthread_mutex_init failed %d", kInit, rc));
    pthread_cond_destroy(&m.reply_cond);
    pthread_cond_destroy(&m.idle_cond);
    return false;
  }
  m.sync_ready = true;
  return true;
}

void destroy_sync(cs_module& m) {
  if (!m.sync_ready) return;
  pthread_mutex_destroy(&m.mutex);
  pthread_cond_destroy(&m.reply_cond);
  pthread_cond_destroy(&m.idle_cond);
  m.sync_ready = false;
}

// Creates and binds the UNIX-domain socket; the server's address is the
// configured path, given with the full address structure size.
bool open_local_socket(cs_module& m, const cs_settings& s) {
  m.sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m.sock < 0) {
    int err = errno;
    cs_log(mv_log::CRIT, fmtToString("(%s) error creating UNIX domain socket errno:%d(%s)", kInit, err,
                                     cs_errno_text(err)));
    return false;
  }
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  std::strncpy(local.sun_path, s.client_path.c_str(), sizeof local.sun_path - 1);
  socklen_t len = static_cast<socklen_t>(std::strlen(local.sun_path) + sizeof local.sun_family);
  if (bind(m.sock, reinterpret_cast<sockaddr*>(&local), len) != 0) {
    int err = errno;
    cs_log(mv_log::CRIT, fmtToString("(%s) error binding to UNIX domain socket key:%s errno:%d(%s)", kInit,
                                     s.client_path, err, cs_errno_text(err)));
    return false;
  }
  m.bound_path = local.sun_path;
  sockaddr_un server{};
  server.sun_family = AF_UNIX;
  std::strncpy(server.sun_path, s.server_path.c_str(), sizeof server.sun_path - 1);
  std::memcpy(&m.server_addr, &server, sizeof server);
  m.server_addr_len = sizeof server;
  return true;
}

bool open_inet_socket(cs_module& m) {
  m.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m.sock < 0) {
    int err = errno;
    cs_log(mv_log::CRIT,
           fmtToString("(%s) error creating INET socket errno:%d(%s)", kInit, err, cs_errno_text(err)));
    return false;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(m.peer_addr);
  server.sin_port = htons(m.peer_port);
  std::memcpy(&m.server_addr, &server, sizeof server);
  m.server_addr_len = sizeof server;
  return true;
}

void reset_module(cs_module& m) {
  m.state.store(CS_IDLE);
  m.exit_requested.store(0);
  m.thread_alive.store(false);
  m.callers_inside = 0;
  m.msg_id.store(0);
  m.last_reg.store(0);
  m.problem_count.store(0);
  m.fail_count.store(0);
  m.quiet_ack_id.store(-1);
  m.quiet_write_sent = false;
  m.thread_tid.store(0);
  m.sock = -1;
  m.bound_path.clear();
  m.server_addr = {};
  m.server_addr_len = 0;
}

void close_socket(cs_module& m) {
  if (m.sock >= 0) close(m.sock);
  m.sock = -1;
  if (!m.bound_path.empty()) unlink(m.bound_path.c_str());
  m.bound_path.clear();
}

}  // namespace

cs_module& cs_mod() {
  static cs_module* m = new cs_module;  // never destroyed, as settings_storage()
  return *m;
}

void cs_set_settings(const cs_settings& settings) { settings_storage() = settings; }
const cs_settings& cs_get_settings() { return settings_storage(); }

std::atomic<bool> cs_quiet_logs{false};

void cs_log(int level, const std::string& text) {
  logMsg(level < mv_log::DEBUG && cs_quiet_logs.load(std::memory_order_relaxed) ? mv_log::DEBUG : level, text);
}

std::string cs_errno_text(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

int cs_init(uint32_t address, uint16_t port) {
  cs_module& m = cs_mod();
  const cs_settings& s = cs_get_settings();
  if (m.running.load()) {
    cs_log(mv_log::ERR, fmtToString("(%s) client already running", kInit));
    return 0;
  }
  reset_module(m);
  m.stopping.store(false);
  m.final_write.store(false);
  m.reply_wait_limit_ms.store(-1);
  m.pid = getpid();
  m.local = address == 0;
  m.peer_addr = m.local ? 0 : address;
  m.peer_port = m.local ? 0 : port;
  if (m.local) unlink(s.client_path.c_str());  // a stale file from an earlier run

  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  int rc = pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  if (rc != 0)
    cs_log(mv_log::WARN,
           fmtToString("(%s) unable to block SIGUSR1 signal %d(%s)", kInit, rc, cs_errno_text(rc)));

  if (!init_sync(m)) return 0;
  if (!(m.local ? open_local_socket(m, s) : open_inet_socket(m))) {
    close_socket(m);
    destroy_sync(m);
    return 0;
  }
  timeval tv{s.recv_timeout_ms / 1000, static_cast<suseconds_t>((s.recv_timeout_ms % 1000) * 1000)};
  setsockopt(m.sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // failure only lengthens a rare wait

  m.thread_alive.store(true);
  m.running.store(true);
  if (pthread_create(&m.thread, nullptr, event_thread, nullptr) != 0) {
    cs_log(mv_log::CRIT, fmtToString("(%s) unable to start event thread", kInit));
    m.running.store(false);
    m.thread_alive.store(false);
    close_socket(m);
    destroy_sync(m);
    return 0;
  }
  if (!cs_start_worker()) {
    cs_destroy();
    return 0;
  }
  return 1;
}

void cs_register_callback(cs_event_callback callback, void* context) {
  static constexpr const char* kName = "cs_register_callback";
  cs_module& m = cs_mod();
  if (!m.local) return;  // events flow only over the local transport
  {
    std::lock_guard<std::mutex> lock(g_register_mutex);
    bool stored = false;
    for (auto& slot : m.callbacks) {
      if (slot.function.load(std::memory_order_acquire) == nullptr) {
        slot.context.store(context, std::memory_order_relaxed);
        slot.function.store(callback, std::memory_order_release);
        stored = true;
        break;
      }
    }
    if (!stored) cs_log(mv_log::ERR, fmtToString("(%s) Too many callback registrations", kName));
  }
  // The worker writes (and retries, and later keeps) the subscription; this
  // thread only waits for it, and stops waiting at cs_begin_stop.
  cs_subscribe_and_wait();
}

void cs_unregister_callback(cs_event_callback callback, void* context) {
  cs_module& m = cs_mod();
  {
    std::lock_guard<std::mutex> lock(g_register_mutex);
    for (auto& slot : m.callbacks)
      if (slot.function.load(std::memory_order_acquire) == callback &&
          slot.context.load(std::memory_order_relaxed) == context)
        slot.function.store(nullptr, std::memory_order_release);
  }
  // A dispatch that read the function before it went ends before this
  // returns.
  std::lock_guard<std::mutex> lock(g_dispatch_mutex);
}

namespace {

// g_dispatch_mutex held. The number of callbacks called.
int call_all(cs_module& m, int reg, int value) {
  int calls = 0;
  for (auto& slot : m.callbacks) {
    cs_event_callback fn = slot.function.load(std::memory_order_acquire);
    if (!fn) continue;
    fn(slot.context.load(std::memory_order_relaxed), reg, value);
    ++calls;
  }
  return calls;
}

}  // namespace

uint64_t cs_camera_state_events() {
  std::lock_guard<std::mutex> lock(g_dispatch_mutex);
  return g_camera_state_events;
}

void cs_dispatch_resync(uint64_t seen, bool have_state, int camera_state) {
  cs_module& m = cs_mod();
  std::lock_guard<std::mutex> lock(g_dispatch_mutex);
  call_all(m, CS_EVENT_RESYNC, 0);
  if (have_state && seen == g_camera_state_events) call_all(m, GIGE_REG_CAMERA_STATE, camera_state);
}

void cs_dispatch_event(const cs_msg& msg) {
  cs_module& m = cs_mod();
  const CsEvent event = cs_read_event(msg);
  const int reg = event.reg;
  const int value = static_cast<int>(event.value);
  int calls = 0;
  {
    std::lock_guard<std::mutex> lock(g_dispatch_mutex);
    if (reg == GIGE_REG_CAMERA_STATE) ++g_camera_state_events;
    calls = call_all(m, reg, value);
  }
  // Nobody listens: ask the Camera Server to stop sending events. This
  // thread cannot wait for the acknowledgement (only it could receive it).
  if (calls == 0 && !cs_event_thread_write(GIGE_REG_EVENT_NOTIFY, 0))
    cs_log(mv_log::ERR, fmtToString("(%s) unable to set GIGE_REG_EVENT_NOTIFY", "event_thread"));
}

void cs_destroy() {
  static constexpr const char* kName = "cs_destroy";
  cs_module& m = cs_mod();
  if (!m.running.load()) return;
  // Nothing but this thread may wait on the Camera Server from here on.
  cs_stop_worker();
  // Functions go now; contexts stay until the event thread has ended, so a
  // dispatch in progress never sees a function without its context.
  bool any = false;
  {
    std::lock_guard<std::mutex> lock(g_register_mutex);
    for (auto& slot : m.callbacks)
      if (slot.function.exchange(nullptr, std::memory_order_acq_rel)) any = true;
  }
  // A stopping program gives this write only a share of its time.
  cs_allow_final_writes();
  int status = 0;
  if (any && !cs_set_reg_l(GIGE_REG_EVENT_NOTIFY, 0, &status))
    cs_log(mv_log::ERR, fmtToString("(%s) unable to set GIGE_REG_EVENT_NOTIFY", kName));

  pthread_mutex_lock(&m.mutex);
  m.exit_requested.store(1);
  pthread_mutex_unlock(&m.mutex);
  cs_wake_event_thread();
  if (pthread_join(m.thread, nullptr) != 0)
    cs_log(mv_log::WARN, fmtToString("(%s) unable to pthread_join", kName));
  m.thread_alive.store(false);
  close_socket(m);

  // Wake callers still waiting; they see the stop and return 0. The mutex
  // goes only after the last of them has left.
  pthread_mutex_lock(&m.mutex);
  pthread_cond_broadcast(&m.idle_cond);
  pthread_cond_broadcast(&m.reply_cond);
  while (m.callers_inside > 0) pthread_cond_wait(&m.idle_cond, &m.mutex);
  pthread_mutex_unlock(&m.mutex);
  m.running.store(false);
  destroy_sync(m);
  for (auto& slot : m.callbacks) slot.context.store(nullptr, std::memory_order_relaxed);
}
