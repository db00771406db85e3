// Datagram sockets of the simulated Camera Server and the peer addresses
// it answers. Failures are logged with the errno text and return -1.
#pragma once

#include <sys/socket.h>

#include <string>

namespace cssim {

enum class Transport { UNIX, UDP };

// Where a datagram came from, kept as received so an answer goes back to
// exactly that address.
struct Peer {
  Transport transport = Transport::UNIX;
  sockaddr_storage addr{};
  socklen_t len = 0;

  // A UNIX-domain sender that never bound a name cannot be answered.
  bool answerable() const;
  // Identity of the sender: equal keys for the same transport and address.
  std::string key() const;
  // Readable form for log lines: the socket path, or address:port.
  std::string text() const;
};

// A non-blocking UNIX-domain datagram socket bound at `path`. A socket file
// left at the path by an earlier run is removed first; any other kind of
// file there is left alone and the bind fails.
int open_unix_socket(const std::string& path);
// A non-blocking UDP socket bound to `addr`:`port` (port 0: any free port).
int open_udp_socket(const std::string& addr, int port);
// The UDP port a socket is bound to, -1 on failure.
int bound_udp_port(int fd);
// A loopback address other than `addr`, so that a datagram sent from it
// fails a check of the sender's IP address as well as its port.
std::string other_loopback_address(const std::string& addr);
// Closes fd if it is open and sets it to -1.
void close_socket(int& fd);

}  // namespace cssim
