// Clients that hold a server's connections without finishing anything, for
// the tests and the benchmark of held slots: connections that trickle one
// byte at a time, half a TLS handshake, and a look at whether the server
// has let a connection go.
//
// Header-only.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Whether the server has ended the connection (end of stream or reset);
// what it answered before, such as a 413 or a TLS alert, is read and
// dropped.
inline bool peer_ended(int fd) {
  char buf[512];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// Half a TLS ClientHello, as a client that stops in its handshake sends it;
// empty when OpenSSL made none.
inline std::string half_client_hello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);
  char buf[4096];
  const int n = BIO_read(out, buf, sizeof buf);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return n > 0 ? std::string(buf, static_cast<size_t>(n / 2)) : std::string();
}

// Sends one byte on each of `fds` every `period` until stopped (by stop()
// or its destructor, which join its thread). The descriptors stay the
// caller's.
class Trickler {
 public:
  Trickler(std::vector<int> fds, std::chrono::milliseconds period)
      : thread_([this, fds = std::move(fds), period] {
          std::unique_lock<std::mutex> lock(mutex_);
          while (!stop_) {
            for (int fd : fds) (void)send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            cv_.wait_for(lock, period, [this] { return stop_; });  // the pace
          }
        }) {}
  ~Trickler() { stop(); }
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;  // guards stop_; taken by the trickling thread and stop()
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // owner: this object; declared last, so it starts after the rest
};

}  // namespace testsupport
