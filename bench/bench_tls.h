// TLS for the benchmark clients, to measure what encryption costs the
// server: `--tls` on a benchmark's command line makes a certificate (with
// the openssl command line), writes the server's settings file inside the
// sandbox so mv_wss serves TLS on its port, and gives the clients a
// connection that reads and writes through OpenSSL. The certificate is the
// benchmark's own and the peer is loopback, so it is not verified.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "server_harness.h"
#include "test_support.h"

namespace benchtls {

// Removes "--tls" from argv; true when it was there.
inline bool take_flag(int& argc, char** argv) {
  bool found = false;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0)
      found = true;
    else
      argv[out++] = argv[i];
  }
  argc = out;
  return found;
}

// Inside the sandbox, before the server starts.
inline bool configure_server(std::string& error) {
  if (!testsupport::make_test_certificate()) {
    error = "openssl could not make a certificate";
    return false;
  }
  if (!testsupport::ServerSandbox::write_file(testsupport::ServerSandbox::SANDBOX_CONFIG_PATH,
                                              "tls_certificate = /tmp/cert.pem\n"
                                              "tls_private_key = /tmp/key.pem\n")) {
    error = "cannot write the server's settings file";
    return false;
  }
  return true;
}

inline SSL_CTX* client_context() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c != nullptr) SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

// A client connection: plain, or TLS once start_tls succeeded. Blocking
// sockets; receive time-outs of the socket apply to both.
class Conn {
 public:
  Conn() = default;
  ~Conn() { reset(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool start_tls(int fd) {
    reset();
    SSL_CTX* ctx = client_context();
    if (ctx == nullptr) return false;
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1 || SSL_connect(ssl_) != 1) {
      reset();
      return false;
    }
    return true;
  }
  ssize_t recv(int fd, void* buf, size_t n) {
    if (ssl_ == nullptr) return ::recv(fd, buf, n, 0);
    const int k = SSL_read(ssl_, buf, static_cast<int>(n > 1u << 30 ? 1u << 30 : n));
    return k > 0 ? k : (SSL_get_error(ssl_, k) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  ssize_t send(int fd, const void* buf, size_t n) {
    if (ssl_ == nullptr) return ::send(fd, buf, n, MSG_NOSIGNAL);
    const int k = SSL_write(ssl_, buf, static_cast<int>(n));
    return k > 0 ? k : -1;
  }
  void reset() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
  }

 private:
  SSL* ssl_ = nullptr;
};

}  // namespace benchtls
