/*
 * Opens, names and closes the datagram sockets of the simulator. The open functions return a
 * non-blocking descriptor that the caller owns and hands to close_socket when done; on a failed
 * bind they close it themselves. Peer works on the raw address bytes and length of a sender:
 * answerable() tells from the length whether there is a name, and text() relies on that before it
 * reads the path.
 */
#include "cs_sim_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "mvr_log.h"

namespace cssim {

namespace {

// Takes the error number as an argument, so it is fixed at the call and a later close() cannot
// change what is logged.
void log_errno(const char* what, const std::string& where, int err) {
  logMsg(3, fmtToString("cs_sim: %s %s failed: %d(%s)", what, where.c_str(), err, strerror(err)));
}

// Removes a socket file left by an earlier run; anything else is kept.
void remove_stale_socket(const std::string& path) {
  // lstat does not follow links, so a symbolic link at the path counts as a link and stays.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  if (unlink(path.c_str()) != 0) log_errno("removing stale socket", path, errno);
}

constexpr size_t path_offset() { return offsetof(sockaddr_un, sun_path); }

}  // namespace

bool Peer::answerable() const { return transport == Transport::UDP || len > static_cast<socklen_t>(path_offset()); }

std::string Peer::key() const {
  // The prefix keeps the two transports apart even if their address bytes were equal.
  std::string k(1, transport == Transport::UNIX ? 'u' : 'i');
  k.append(reinterpret_cast<const char*>(&addr), len);
  return k;
}

std::string Peer::text() const {
  if (transport == Transport::UNIX) {
    if (!answerable()) return "(unbound)";
    const auto* un = reinterpret_cast<const sockaddr_un*>(&addr);
    // The path need not end in a zero byte, so its length comes from len: with len 20 and the path
    // at offset 2, at most 18 bytes are read. A leading zero byte marks a Linux abstract name,
    // shown with "@".
    const size_t max = static_cast<size_t>(len) - path_offset();
    if (un->sun_path[0] == '\0') return "@" + std::string(un->sun_path + 1, strnlen(un->sun_path + 1, max - 1));
    return std::string(un->sun_path, strnlen(un->sun_path, max));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
  return fmtToString("%s:%d", ip, ntohs(in->sin_port));
}

int open_unix_socket(const std::string& path) {
  sockaddr_un addr{};
  // The path must leave room for the terminating zero that the cleared addr supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    logMsg(3, fmtToString("cs_sim: UNIX socket path '%s' is empty or too long", path.c_str()));
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_errno("creating UNIX socket for", path, errno);
    return -1;
  }
  remove_stale_socket(path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    log_errno("binding UNIX socket", path, errno);
    close(fd);
    return -1;
  }
  return fd;
}

int open_udp_socket(const std::string& addr_text, int port) {
  const std::string where = fmtToString("%s:%d", addr_text.c_str(), port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The range check rejects a port the cast above has wrapped, such as 70000 to 4464. inet_pton
  // takes numeric addresses, not host names.
  if (port < 0 || port > 65535 || inet_pton(AF_INET, addr_text.c_str(), &addr.sin_addr) != 1) {
    logMsg(3, fmtToString("cs_sim: invalid UDP address %s", where.c_str()));
    return -1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_errno("creating UDP socket for", where, errno);
    return -1;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    log_errno("binding UDP socket", where, errno);
    close(fd);
    return -1;
  }
  return fd;
}

int bound_udp_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    log_errno("getsockname on", "the UDP socket", errno);
    return -1;
  }
  return ntohs(addr.sin_port);
}

std::string other_loopback_address(const std::string& addr) { return addr == "127.0.0.2" ? "127.0.0.3" : "127.0.0.2"; }

void close_socket(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace cssim
