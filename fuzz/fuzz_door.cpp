// The door: whole HTTP requests (request line and headers: Host, Origin,
// Authorization, Upgrade, Sec-WebSocket-*, anything else) reach a real lws
// context with the program's protocol table, its "http" entry and door
// checks configured as a camera with credentials has them (allowed
// origins, an allowed host name), its file and /metrics mounts, on a
// loopback port served by its own thread; the in-process Camera Server
// simulator stands behind it.
//
// Input: the bytes one client connection sends, as they stand. The target
// sends them, closes its sending side and reads until the server closes:
// by then every request in the input has been through the door.
// Besides crashes and hangs it checks the door's promise: no WebSocket
// (101), no file, no /metrics page and no live picture (the MJPEG stream,
// a snapshot) without the credentials in the input; and that no protocol
// counts fewer than no clients.
#include <arpa/inet.h>
#include <crypt.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_server.h"
#include "fuzz_support.h"
#include "mv_config.h"
#include "mv_credentials.h"
#include "mv_file_server.h"
#include "mv_http_gate.h"
#include "mv_metrics.h"
#include "mv_metrics_http.h"
#include "mv_transport.h"

namespace {

// A request the server neither answers nor closes within this is a hang.
constexpr int kReplyTimeoutMs = 10000;
constexpr std::string_view kIndexMarker = "index-of-the-fuzzed-camera";

int g_port = -1;
ServerConfig* g_config = nullptr;
Credentials* g_credentials = nullptr;

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f.flush()) std::abort();
}

// The one user, with the cheapest yescrypt cost: a slow hash per guess
// would leave the fuzzer nothing else to do.
std::string users_file() {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 1, nullptr, 0, setting, sizeof setting) == nullptr) std::abort();
  crypt_data data{};
  const char* hash = crypt_rn("pw", setting, &data, sizeof data);
  if (hash == nullptr) std::abort();
  const std::string path = fuzzsupport::private_dir() + "/users";
  write_file(path, std::string("admin:") + hash + "\n");
  return path;
}

void configure_door() {
  const std::string root = fuzzsupport::private_dir() + "/www";
  std::filesystem::create_directories(root);
  write_file(root + "/index.html", std::string(kIndexMarker));
  write_file(root + "/404.html", "no such page");
  g_config = new ServerConfig;  // lives for the process, as the program's
  std::string error;
  const std::string text =
      "allowed_origins = http://viewer.example:8080\nallowed_hosts = camera.example\n"
      "credentials_file = " +
      users_file() + "\n";
  if (!config_parse("fuzz.conf", text, *g_config, error)) {
    std::fprintf(stderr, "fuzz_door: %s\n", error.c_str());
    std::abort();
  }
  g_credentials = new Credentials;
  if (!g_credentials->load(g_config->credentials_file.path, error)) std::abort();
  http_gate_configure(*g_config, g_credentials);
}

// The program's mount: every HTTP request goes to the door, which checks
// the credentials before it serves the files or the /metrics page.
void add_door(lws_context_creation_info& info) {
  configure_door();
  web_root_for_tests(fuzzsupport::private_dir() + "/www");
  static lws_http_mount mount{};
  mount.mountpoint = "/";
  mount.mountpoint_len = 1;
  mount.origin = "http";
  mount.origin_protocol = LWSMPRO_CALLBACK;
  info.mounts = &mount;
  info.error_document_404 = "/404.html";
  transport_apply(info, false, false);
}

void start_server() {
  fuzzsupport::ServerHooks hooks;
  hooks.configure = add_door;
  // The password worker, whose verdicts wake the loop.
  hooks.started = http_gate_start;
  hooks.stopping = http_gate_stop;
  g_port = fuzzsupport::start_server(std::move(hooks));
}

using Clock = std::chrono::steady_clock;

// libFuzzer's time-out check is a SIGALRM that may interrupt a call on
// this thread: every call is made again after EINTR.
bool send_all(int fd, const uint8_t* data, size_t size) {
  size_t off = 0;
  while (off < size) {
    const ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the server closed early: it read enough
    off += static_cast<size_t>(n);
  }
  return true;
}

bool connect_to_server(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINTR) return false;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int r = poll(&p, 1, kReplyTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    return so_error == 0;
  }
}

// Everything the server sends until it closes. Aborts on a hang.
std::string read_until_closed(int fd) {
  std::string got;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      std::fprintf(stderr, "fuzz_door: the server neither answered nor closed within %d ms\n", kReplyTimeoutMs);
      std::abort();
    }
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[16384];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;  // closed (or reset)
    if (got.size() < 65536) got.append(buf, static_cast<size_t>(n));
  }
}

// Whether the request may carry the user's credentials as lws reads
// them. That is hard to tell from outside: its base64 decoder skips
// characters outside the alphabet, lws joins a header given twice (even
// across a broken request) into one value, and the last character of a
// group only counts by its high bits ("YWRtaW46cHe" is "admin:pw" too).
// So any request naming the header may carry them; that nothing but the
// one user's pair is ever taken as verified is checked inside
// (check_verified).
bool may_carry_credentials(std::string_view request) {
  std::string lower(request);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("authorization:") != std::string::npos;
}

// The door remembers as verified only pairs the worker found right, and
// the file has one user with one password: never more than one pair.
void check_verified() {
  if (g_credentials->verified_count() <= 1) return;
  std::fprintf(stderr, "fuzz_door: %zu pairs taken as verified\n", g_credentials->verified_count());
  std::abort();
}

// The door's promise, checked on what came back.
void check_answer(std::string_view request, const std::string& answer) {
  if (may_carry_credentials(request)) return;
  const char* leak = nullptr;
  if (answer.find(" 101 ") != std::string::npos) leak = "a WebSocket (101)";
  if (answer.find(kIndexMarker) != std::string::npos) leak = "a file";
  if (answer.find("mv_wss_uptime_seconds") != std::string::npos) leak = "the /metrics page";
  if (answer.find("multipart/x-mixed-replace") != std::string::npos) leak = "the MJPEG stream";
  if (answer.find("image/jpeg") != std::string::npos) leak = "a JPEG";
  if (leak == nullptr) return;
  std::fprintf(stderr, "fuzz_door: %s given to a request without credentials:\n%s\n", leak, answer.c_str());
  std::abort();
}

// A protocol never hears of a connection leaving that it did not see
// come: no count of clients goes below zero. (The server closed this
// connection before the target saw its end, so its callbacks have run.)
void check_clients() {
  for (int p = 0; p < mv_metrics::PROTOCOL_COUNT; ++p) {
    const int64_t n = mv_metrics::registry().clients[static_cast<size_t>(p)].get();
    if (n >= 0) continue;
    std::fprintf(stderr, "fuzz_door: %lld clients of %s\n", static_cast<long long>(n),
                 mv_metrics::protocol_name(static_cast<mv_metrics::Protocol>(p)));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quiet_logs();
  start_server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!connect_to_server(fd)) {
    std::fprintf(stderr, "fuzz_door: cannot connect: %s\n", std::strerror(errno));
    std::abort();
  }
  send_all(fd, data, size);
  shutdown(fd, SHUT_WR);
  const std::string answer = read_until_closed(fd);
  // Reset rather than a graceful close, so thousands of connections leave
  // no ports in TIME_WAIT behind.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
  // Replaying one input: MVWSS_FUZZ_SHOW prints what came back.
  static const bool show = std::getenv("MVWSS_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "fuzz_door: answer:\n%s\n", answer.c_str());
  check_answer(std::string_view(reinterpret_cast<const char*>(data), size), answer);
  check_verified();
  check_clients();
  return 0;
}
