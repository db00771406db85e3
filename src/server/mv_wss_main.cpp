// mv_wss: the camera's WebSocket server.
//
// Reads the command line, connects to the Camera Server, creates the
// protocol handlers and the lws context listening on one TCP port, and runs
// the lws service loop on this (the main) thread until SIGINT or SIGTERM
// arrives or the service fails. Every start-up failure is logged and ends
// the process with status 0; only -h ends it with 1.
#include <getopt.h>
#include <libwebsockets.h>
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "mv_config.h"
#include "mv_credentials.h"
#include "mv_cs_client.h"
#include "mv_service_wake.h"
#include "mv_cs_link.h"
#include "mv_http_gate.h"
#include "mv_jpeg_http.h"
#include "mv_peer_limits.h"
#include "mv_slot_rule.h"
#include "mv_log_levels.h"
#include "mv_log_limit.h"
#include "mv_log_text.h"
#include "mv_metrics_http.h"
#include "mv_service_notify.h"
#include "mv_transport.h"
#include "mv_acquisition.h"
#include "mv_status_update.h"
#include "mv_streaming_protocol.h"
#include "mv_download_protocol.h"
#include "mv_liveview_protocol.h"
#include "mv_mrp_listener.h"
#include "mv_mrp_protocol.h"
#include "mv_playback_protocol.h"
#include "mv_protocol_set.h"
#include "mv_wss_protocol.h"
#include "mvr_log.h"

namespace {

constexpr int DEFAULT_PORT = 7681;
constexpr uint64_t ALLOW_NON_SSL_OPTIONS = 0x1008;
static_assert(LWS_SERVER_OPTION_ALLOW_NON_SSL_ON_SSL_PORT == ALLOW_NON_SSL_OPTIONS);

// The context the signal handler wakes. Null outside the service loop's
// lifetime, so a signal during start-up or shutdown never touches a context
// that does not exist (yet or any more).
std::atomic<lws_context*> service_context{nullptr};
// Written by the signal handler, read by the main thread once per pass.
std::atomic<int> exit_requested{0};
std::atomic<int> received_signal{0};
// Set while this thread runs the signal handler. The handler wakes the loop
// with one write to the wake-up eventfd; only if that could not be set up
// does it fall back to lws_cancel_service, which may log, and a log line
// there could wait for the logger's lock that the interrupted code holds.
thread_local volatile sig_atomic_t in_signal_handler = 0;
// lws log mask from -d.
int debug_level = 3;

// The handler's signature text, as the shutdown line names it.
constexpr const char* SIG_HANDLER_NAME = "void mvWSSSigHandler(int)";

struct ServerOptions {
  int port = DEFAULT_PORT;
  uint64_t lws_options = 0;
  std::string cs_address;  // empty: the Camera Server on this machine
};

constexpr option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"debug", required_argument, nullptr, 'd'},
    {"wssport", required_argument, nullptr, 'w'},
    {"ssl", no_argument, nullptr, 's'},
    {"ip-cs", required_argument, nullptr, 'i'},
    {"port-cs", required_argument, nullptr, 'p'},
    {"local-cs", required_argument, nullptr, 'l'},
    {"allow-non-ssl", no_argument, nullptr, 'a'},
    {"libev", no_argument, nullptr, 'e'},
    {"resource_path", required_argument, nullptr, 'r'},
    {nullptr, 0, nullptr, 0},
};

constexpr const char* USAGE_LINES[] = {
    "Usage: mv_wss [options]",
    "  Options:",
    "  --help, -h                  Display this help message",
    "  --debug, -d <level>         Set debug output detail level",
    "  --wssport, -w <port>        Websockets listen port",
    "  --ssl, -s                   Use SSL on Websockets sessions",
    "  --ip-cs, -i <address>       IP Address of Camera Server",
    "  --port-cs, -p <port>        IP port for Camera Server",
    "  --local-cs, -l 0|1          '1' Camera Server on localhost; '0' Camera Server on remote host",
    "  --allow-non-ssl, -a         --",
    "  --libev, -e                 --",
    "  --resource_path, -r         --",
};

void print_usage() {
  for (const char* line : USAGE_LINES) std::fprintf(stderr, "%s\n", line);
}

// Parses the command line into `out` and debug_level. Unknown options and
// missing arguments get getopt_long's diagnostic and are skipped. Returns
// false after -h (the usage text has been printed).
bool parse_options(int argc, char** argv, ServerOptions& out) {
  int opt = 0;
  while ((opt = getopt_long(argc, argv, "hd:w:si:p:l:ae", LONG_OPTIONS, nullptr)) != -1) {
    switch (opt) {
      case 'h': print_usage(); return false;
      case 'd': debug_level = static_cast<int>(std::strtol(optarg, nullptr, 0)); break;
      case 'w': out.port = static_cast<int>(std::strtol(optarg, nullptr, 10)); break;
      case 'i': out.cs_address = optarg; break;
      case 'a': out.lws_options = ALLOW_NON_SSL_OPTIONS; break;
      default: break;  // -s, -p, -l, -e, --resource_path and errors: ignored
    }
  }
  return true;
}

// lws's log sink: every line lws emits goes to the logging library with the
// lws level value as its level, made printable (it may quote a client's
// header); error lines any client can cause become notices, summarised
// when repeated.
void emit_lws_line(int level, const char* line) {
  if (in_signal_handler) return;
  const std::string text = mv_log_text::printable_line(line);
  if ((level == LLL_ERR || level == LLL_WARN) && mv_log_text::is_client_caused_lws_error(text))
    mv_log_client::line(mv_log::NOTICE, "lws client error", "any address", text);
  else
    logMsg(level, text);
}

// SIGINT and SIGTERM are taken only by the main thread: they are blocked
// while it starts threads, which inherit the blocked mask, so the handler
// never runs beside the main thread while it destroys the lws context.
// Otherwise the main thread takes them at any time, start-up included.
void block_stop_signals(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

// Only records the request, ends every wait for the Camera Server and
// wakes the service loop: it may interrupt code that holds a lock, so it
// takes none and logs nothing.
void mvWSSSigHandler(int sig) {
  received_signal.store(sig);
  exit_requested.store(1);
  cs_begin_stop();
  in_signal_handler = 1;
  if (lws_context* ctx = service_context.load()) service_wake(ctx);
  in_signal_handler = 0;
}

namespace {

// Headers of every HTTP answer: browsers must not guess content types, and
// the camera's page may load and connect to nothing but the camera itself
// (the page's WebSockets go to its own host: 'self' covers ws: and wss:
// there).
const lws_protocol_vhost_options CSP_HEADER = {
    nullptr, nullptr, "content-security-policy:",
    "default-src 'self'; img-src 'self' data: blob:; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; frame-ancestors 'self'; form-action 'self'"};
const lws_protocol_vhost_options NOSNIFF_HEADER = {&CSP_HEADER, nullptr, "x-content-type-options:", "nosniff"};

// Descriptors kept out of lws's share of the process limit: the Camera
// Server socket and signal descriptor, the image ring and memory device,
// files opened at start-up, lws's own cancel pipe, the wake-up eventfd and
// listen sockets.
// lws stops accepting while its share is in use (new clients wait in the
// listen backlog) instead of meeting EMFILE in accept, which it would retry
// in a loop, logging each failure.
constexpr rlim_t RESERVED_DESCRIPTORS = 32;
// lws sizes its descriptor table by its share; a camera serves a few dozen
// clients, so a large process limit need not cost megabytes of table.
constexpr rlim_t MAX_LWS_DESCRIPTORS = 4096;

unsigned int lws_descriptor_share() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;  // lws's default: the process limit
  const rlim_t limit = rl.rlim_cur == RLIM_INFINITY ? MAX_LWS_DESCRIPTORS + RESERVED_DESCRIPTORS : rl.rlim_cur;
  if (limit <= 2 * RESERVED_DESCRIPTORS) return static_cast<unsigned int>(limit / 2);
  return static_cast<unsigned int>(std::min(limit - RESERVED_DESCRIPTORS, MAX_LWS_DESCRIPTORS));
}

lws_context* create_context(const ServerOptions& opts, const ServerConfig& config) {
  // lws keeps pointers to the mount for the context's life: static storage.
  // Every HTTP request goes to the "http" entry's callback, the door, which
  // checks the credentials before it serves the files or the /metrics page.
  static lws_http_mount mount{};
  mount.mountpoint = "/";
  mount.mountpoint_len = 1;
  mount.origin = "http";
  mount.origin_protocol = LWSMPRO_CALLBACK;

  lws_context_creation_info info{};
  info.port = opts.port;
  ProtocolSet::instance()->attach(&info);
  info.mounts = &mount;
  info.error_document_404 = "/404.html";
  info.headers = &NOSNIFF_HEADER;
  info.ka_time = 1;
  info.ka_probes = 4;
  info.ka_interval = 1;
  info.gid = -1;
  info.uid = -1;
  info.options = opts.lws_options;
  info.fd_limit_per_thread = lws_descriptor_share();
  // A connection has request_timeout for its TLS handshake and its request
  // headers (lws's own deadlines), and no more from its accept until its
  // request is in (the door's); see mv_peer_limits.h for the bounds.
  info.timeout_secs = static_cast<unsigned int>(config.request_timeout_s);
  info.timeout_secs_ah_idle = info.timeout_secs;
  const unsigned int share = info.fd_limit_per_thread != 0 ? info.fd_limit_per_thread : 512;
  peer_limits_configure(PeerLimitSettings{config.max_connections_per_address,
                                          std::max(1, config.max_connections_per_address / 2),
                                          static_cast<int>(std::min(256u, share / 2)),
                                          std::chrono::seconds(config.request_timeout_s)});
  mv_slots::set_idle_limit_s(config.idle_slot_timeout_s);
  if (config.tls_certificate.set()) {
    info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.ssl_cert_filepath = config.tls_certificate.path.c_str();
    info.ssl_private_key_filepath = config.tls_private_key.path.c_str();
  }
  transport_apply(info, config.tls_certificate.set(), opts.lws_options != 0);
  return lws_create_context(&info);
}

// The settings file and, when it names one, the credentials file. False
// (logged, naming the file and line) when the server must not start.
bool load_settings(ServerConfig& config, Credentials& credentials) {
  std::string error;
  if (!config_load(config_path(), config, error)) {
    lwsl_err("Unable to Read Settings: %s\n", error.c_str());
    return false;
  }
  std::string warning;
  const int level = config_log_level(config, warning);
  if (!warning.empty()) lwsl_warn("%s\n", warning.c_str());
  if (level >= 0) loggerSetLevel(level);
  if (config.credentials_file.set() && !credentials.load(config.credentials_file.path, error)) {
    lwsl_err("Unable to Read Settings: %s\n", error.c_str());
    return false;
  }
  http_gate_configure(config, config.credentials_file.set() ? &credentials : nullptr);
  return true;
}

// Test seam: the stall time of the streaming connections in seconds
// (1 to 600) from MV_WSS_TEST_STALL_S, so a test can tell a cut for a
// stall from any other close; the program never sets it.
void apply_stall_seam() {
  const char* v = std::getenv("MV_WSS_TEST_STALL_S");
  if (v == nullptr) return;
  const long s = std::strtol(v, nullptr, 10);
  if (s > 0 && s <= 600) StreamingSession::set_stall_timeout_s(static_cast<int>(s));
}

// Runs until a signal or a failing lws_service.
void service_loop(lws_context* ctx, ServiceNotifier& notifier) {
  const ProtocolSet& protocols = *ProtocolSet::instance();
  while (exit_requested.load() == 0) {
    notifier.pass();
    protocols.kick_writable(ctx);
    // The streaming protocols' consumer steps: download first, then
    // playback, then live view.
    protocols.download()->process_consumer();
    protocols.playback()->process_consumer();
    protocols.live_view()->process_consumer();
    // After live view's step, which publishes the encoded frames: the
    // HTTP viewers see them in the same pass.
    jpeg_http_step();
    if (lws_service(ctx, 0) < 0) break;
  }
  if (exit_requested.load() != 0)
    logTagMsg(__FILE__, __LINE__, fmtToString("%s: sig=%d", SIG_HANDLER_NAME, received_signal.load()));
}

// Start-up from the Camera Server connection on, the service loop and the
// shutdown; returns on every start-up failure (logged) and after shutdown.
void run_server(const ServerOptions& opts) {
  // Static: the HTTP entry's callback verifies with the credentials, and
  // lws reads the certificate paths, for the context's life.
  static ServerConfig config;
  static Credentials credentials;
  if (!load_settings(config, credentials)) return;

  CameraServerLink& link = *CameraServerLink::instance();
  block_stop_signals(true);  // the client's threads
  const int link_state = link.connect(opts.cs_address.c_str(), 0);
  block_stop_signals(false);
  if (link_state != LINK_CONNECTED) {
    lwsl_err("Unable to Connect to MV Camera Server Return Code:  %d\n", link_state);
    return;
  }
  lwsl_notice("MV WSS Connected to Camera Server on %s using Port %d\n", link.name().c_str(),
              static_cast<int>(link.port()));

  if (ProtocolSet::instance()->create() != ProtocolSet::CREATED) {
    lwsl_err("Unable to Create MV WSS Protocols\n");
    return;
  }
  lwsl_notice("MV WSS Protocols Have Been Created\n");
  jpeg_http_attach(ProtocolSet::instance()->live_view());
  apply_stall_seam();

  lws_context* ctx = create_context(opts, config);
  if (ctx == nullptr) {
    lwsl_err("Unable to Create MVWSS Context\n");
    return;
  }
  // Before the signal handler can see the context: from now on it wakes
  // the loop without an lws call.
  if (!service_wake_attach(ctx, SERVICE_WAKE_PROTOCOL)) {
    lwsl_warn("Waking the service loop through lws_cancel_service: no wake-up eventfd\n");
    service_wake_attach(ctx, nullptr);
  }
  service_context.store(ctx);
  lwsl_notice("Successfully Created MVWSS Context\n");
  // The password hashes' worker, which wakes the loop with its verdicts.
  block_stop_signals(true);
  http_gate_start();
  block_stop_signals(false);
  // The listener's Camera Server events, now that its table entry is made;
  // this waits until the Camera Server accepts event notification, or a
  // signal ends the wait. What it records wakes this loop.
  cs_register_callback(mrp_on_register_event, nullptr);
  // Live view and playback follow the camera from now on (their events
  // wake this loop); then the frame acquisition thread starts, its object
  // owned by this frame.
  mvWSSLiveViewProtocol* live_view = ProtocolSet::instance()->live_view();
  mvWSSPlaybackProtocol* playback = ProtocolSet::instance()->playback();
  live_view->register_events();
  playback->register_events();
  std::optional<FrameAcquisition> acquisition;
  block_stop_signals(true);
  acquisition.emplace(live_view, playback, ProtocolSet::instance()->download());
  block_stop_signals(false);
  // The status update thread; its constructor waits until the Camera
  // Server accepts event notification, or a signal ends the wait.
  std::optional<StatusUpdate> status_update;
  status_update.emplace();

  ServiceNotifier notifier;
  notifier.ready(ctx);
  service_loop(ctx, notifier);
  notifier.stop();

  // Shutdown: nothing waits for the Camera Server any more (also when the
  // loop ended without a signal); the status update object goes first,
  // then the JPEG encoder, then the frame acquisition object, then the
  // Camera Server worker (its jobs report to the context), then the
  // context (which closes every connection).
  cs_begin_stop();
  status_update.reset();
  // The JPEG encoder reads images the acquisition object maps: it stops
  // first and gives its frame back.
  live_view->jpeg_frames().stop();
  acquisition.reset();
  cs_stop_worker();
  http_gate_stop();
  // What closing the connections writes (playback's streaming switched
  // off) still goes out, each write with a bounded wait.
  cs_allow_final_writes();
  service_context.store(nullptr);
  // No event may wake the context once lws starts tearing it down.
  cs_unregister_callback(mrp_on_register_event, nullptr);
  live_view->unregister_events();
  playback->unregister_events();
  service_wake_detach(ctx);
  lws_context_destroy(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  loggerUseStdout(1);
  // The client's module state exists before the handler may touch it (the
  // handler must not be the one to create it).
  (void)cs_stopping();
  signal(SIGINT, mvWSSSigHandler);
  signal(SIGTERM, mvWSSSigHandler);

  ServerOptions opts;
  if (!parse_options(argc, argv, opts)) return 1;
  lws_set_log_level(debug_level, emit_lws_line);
  lwsl_notice("MV WSS Starting: WebSocket server on port %d\n", opts.port);

  run_server(opts);

  lwsl_notice("MV WSS Exiting\n");
  closelog();
  return 0;
}
