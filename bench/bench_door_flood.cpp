// The real mv_wss's resident memory under two floods an unauthenticated
// client can make on a TLS port:
//
// 1. HTTP/2 PING flood: TLS connections asking for "h2" in ALPN send the
//    HTTP/2 preface and then PING frames as fast as the server takes them,
//    never reading the acknowledgements. A server speaking HTTP/2 queues an
//    acknowledgement per PING; one speaking HTTP/1.1 only refuses the
//    preface and closes.
// 2. Partial TLS handshakes: connections that send a ClientHello and never
//    answer the server's reply, all held open, then all closed.
//
// Printed: the server's RSS (VmRSS) before, its largest during and after
// each flood, and what the flood got (bytes the server took, whether it
// spoke HTTP/2, handshakes held). Bounded: each flood lasts at most the
// given seconds (default 15), the handshake flood opens at most N
// connections (default 3000); loopback in private namespaces, so it needs
// root. `--server PATH` measures another build's mv_wss.
//
// Usage: bench_door_flood [--server PATH] [seconds] [handshakes]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_live_support.h"
#include "bench_support.h"
#include "bench_tls.h"
#include "cs_sim_server.h"
#include "process_probe.h"
#include "server_harness.h"

using namespace std::chrono;

namespace {

constexpr int kPort = 7681;

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

int tcp_connect() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SSL_CTX* h2_context() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    static const unsigned char alpn[] = "\x02h2";
    SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn - 1);
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return c;
  }();
  return ctx;
}

struct PingFlood {
  int connections = 0;
  int spoke_h2 = 0;         // connections whose ALPN gave "h2"
  double mib_sent = 0;      // bytes the server took
  double seconds_open = 0;  // until the last connection was closed by the server (or the end)
  long rss_before = 0, rss_max = 0, rss_after = 0;
};

// One connection's flood until `end` or until the server closes it.
void flood_pings(size_t& sent, int& h2, steady_clock::time_point end) {
  const int fd = tcp_connect();
  if (fd < 0) return;
  SSL* ssl = SSL_new(h2_context());
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    ::close(fd);
    return;
  }
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  h2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
  std::string burst = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  std::string pings;
  for (int i = 0; i < 1024; ++i)
    pings += std::string("\0\0\x08\x06\0\0\0\0\0", 9) + std::string(8, static_cast<char>(i));
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string* out = &burst;
  size_t off = 0;
  while (steady_clock::now() < end) {
    const int n = SSL_write(ssl, out->data() + off, static_cast<int>(out->size() - off));
    if (n > 0) {
      sent += static_cast<size_t>(n);
      off += static_cast<size_t>(n);
      if (off == out->size()) {
        out = &pings;
        off = 0;
      }
      continue;
    }
    const int e = SSL_get_error(ssl, n);
    if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) break;  // closed by the server
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
    if (p.revents & (POLLHUP | POLLERR)) break;
  }
  SSL_free(ssl);
  ::close(fd);
}

PingFlood ping_flood(pid_t server, int connections, double secs) {
  PingFlood r;
  r.connections = connections;
  r.rss_before = testsupport::resident_kib(server);
  const auto start = steady_clock::now();
  const auto end = start + duration_cast<steady_clock::duration>(duration<double>(secs));
  std::vector<size_t> sent(static_cast<size_t>(connections), 0);
  std::vector<int> h2(static_cast<size_t>(connections), 0);
  std::vector<int> done(static_cast<size_t>(connections), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i)
    threads.emplace_back([&, i] {
      flood_pings(sent[static_cast<size_t>(i)], h2[static_cast<size_t>(i)], end);
      done[static_cast<size_t>(i)] = 1;
    });
  r.rss_max = r.rss_before;
  while (steady_clock::now() < end) {
    r.rss_max = std::max(r.rss_max, testsupport::resident_kib(server));
    std::this_thread::sleep_for(milliseconds(250));
  }
  for (std::thread& t : threads) t.join();
  r.seconds_open = duration<double>(steady_clock::now() - start).count();
  for (int i = 0; i < connections; ++i) {
    r.mib_sent += static_cast<double>(sent[static_cast<size_t>(i)]) / (1024.0 * 1024.0);
    r.spoke_h2 += h2[static_cast<size_t>(i)];
  }
  std::this_thread::sleep_for(seconds(1));
  r.rss_after = testsupport::resident_kib(server);
  return r;
}

struct HandshakeFlood {
  int wanted = 0;
  int held = 0;  // connections whose ClientHello went out and that the server still held at the peak
  long rss_before = 0, rss_max = 0, rss_after = 0;
  double seconds = 0;
};

// Opens up to `n` connections, each sending a ClientHello and nothing
// more, then holds them until `secs` are over (or all are open and the
// server's memory has settled), then closes them all.
HandshakeFlood handshake_flood(pid_t server, int n, double secs) {
  HandshakeFlood r;
  r.wanted = n;
  r.rss_before = testsupport::resident_kib(server);
  r.rss_max = r.rss_before;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  struct Half {
    int fd;
    SSL* ssl;
  };
  std::vector<Half> open;
  const auto start = steady_clock::now();
  const auto end = start + duration_cast<steady_clock::duration>(duration<double>(secs));
  for (int i = 0; i < n && steady_clock::now() < end; ++i) {
    const int fd = tcp_connect();
    if (fd < 0) break;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_connect(ssl);  // sends the ClientHello, then would wait: never called again
    open.push_back({fd, ssl});
    if (i % 100 == 0) r.rss_max = std::max(r.rss_max, testsupport::resident_kib(server));
  }
  // The server answers each ClientHello when it gets to it; let it.
  long last = -1;
  while (steady_clock::now() < end) {
    const long now = testsupport::resident_kib(server);
    r.rss_max = std::max(r.rss_max, now);
    if (now == last) break;
    last = now;
    std::this_thread::sleep_for(milliseconds(500));
  }
  for (const Half& h : open) {
    pollfd p{h.fd, POLLIN, 0};
    ::poll(&p, 1, 0);
    char c;
    // Still open (the server has not closed it): nothing or its reply to read.
    if ((p.revents & POLLIN) == 0 || ::recv(h.fd, &c, 1, MSG_PEEK) > 0) ++r.held;
  }
  r.seconds = duration<double>(steady_clock::now() - start).count();
  for (const Half& h : open) {
    SSL_free(h.ssl);
    ::close(h.fd);
  }
  SSL_CTX_free(ctx);
  std::this_thread::sleep_for(seconds(2));
  r.rss_after = testsupport::resident_kib(server);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string server_path = benchsupport::take_server_flag(argc, argv);
  const double secs = argc > 1 ? std::min(std::atof(argv[1]), 25.0) : 15.0;
  const int handshakes = argc > 2 ? std::min(std::atoi(argv[2]), 3000) : 3000;
  // Room for every connection on both sides (the server inherits it).
  rlimit rl{8192, 8192};
  setrlimit(RLIMIT_NOFILE, &rl);
  std::string error;
  if (!benchsupport::enter_sandbox("bench_door_flood", server_path)) return 1;
  if (!benchtls::configure_server(error)) {
    std::fprintf(stderr, "bench_door_flood: %s\n", error.c_str());
    return 1;
  }
  cssim::CameraServerSim sim(benchsupport::camera_server_sim());
  if (!sim.start()) {
    std::fprintf(stderr, "bench_door_flood: the simulator did not start\n");
    return 1;
  }
  auto start_server = [&]() {
    auto s = std::make_unique<testsupport::MvWssProcess>(server_path.empty() ? testsupport::mvwss_binary_path()
                                                                             : server_path);
    if (!benchsupport::start_listening("bench_door_flood", *s)) std::exit(1);
    std::this_thread::sleep_for(milliseconds(500));
    return s;
  };

  auto server = start_server();
  const PingFlood p = ping_flood(server->pid(), 2, secs);
  std::printf(
      "HTTP/2 PING flood over TLS, %d connections, %.0f s: RSS %.1f MiB before, %.1f max, %.1f after; "
      "%d spoke HTTP/2; the server took %.1f MiB\n",
      p.connections, secs, mib(p.rss_before), mib(p.rss_max), mib(p.rss_after), p.spoke_h2, p.mib_sent);
  server->stop(seconds(10));

  server = start_server();
  const HandshakeFlood h = handshake_flood(server->pid(), handshakes, secs);
  std::printf(
      "Partial TLS handshakes, %d opened in %.1f s, %d held open: RSS %.1f MiB before, %.1f max, "
      "%.1f after they closed\n",
      h.wanted, h.seconds, h.held, mib(h.rss_before), mib(h.rss_max), mib(h.rss_after));
  server->stop(seconds(10));
  sim.stop();
  return 0;
}
