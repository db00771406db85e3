// Who may hold the server's connections.
//
// Every accepted connection counts against its client's address group (an
// IPv4 address, an IPv4-mapped IPv6 address counted as that IPv4 address,
// or an IPv6 /64, which one host or home network usually holds whole).
// Three bounds keep one client, or a crowd of them, from holding every
// descriptor the server has:
//   - each group holds at most `max_per_address` connections; more are
//     refused at accept, before a byte is read;
//   - a connection is pending from its accept until its request is in (the
//     TLS handshake and the request headers; a WebSocket upgrade or an HTTP
//     request dispatched makes it settled). Pending connections have a
//     deadline, after which they are closed whatever they send, and a bound
//     of their own: each group may have `max_pending_per_address` of them
//     and all groups together `max_pending`. A new connection beyond
//     either is refused at accept (before anything is allocated for it:
//     lws accepts a burst of connections before any close can run), and
//     the oldest pending one (its group's, or any group's) is closed to
//     make room for the next, so slow or idle connections cannot keep a
//     client that sends its request at once out for long, and the memory
//     pending connections hold (a TLS handshake's about 45 KiB) is bounded.
//
// PeerLimits is the accounting alone (no lws, no clock of its own), so it
// can be tested on its own; peer_limits_event is its use by the "http"
// entry's callback (mv_http_gate.cpp): it sees every connection from the
// accept (LWS_CALLBACK_FILTER_NETWORK_CONNECTION, then LWS_CALLBACK_WSI_CREATE
// for the same connection) to its end (LWS_CALLBACK_WSI_DESTROY), closes
// pending connections past their deadline from a timer, refuses requests
// with a body (the server reads none, and a body trickled in would keep a
// connection open) and gives the memory of a flood of handshakes back.
//
// Threads: the service thread only (lws callbacks and its timer).
#pragma once

#include <libwebsockets.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct PeerLimitSettings {
  int max_per_address = 32;
  int max_pending_per_address = 16;
  int max_pending = 256;
  std::chrono::milliseconds deadline{5000};
};

// The group of a client address, as text: "192.0.2.7", "2001:db8:1:2::/64";
// nullopt for an address of another family or a short one.
std::optional<std::string> peer_group(const sockaddr* address, socklen_t length);

class PeerLimits {
 public:
  using Clock = std::chrono::steady_clock;
  using Conn = const void*;  // the connection's identity (its lws handle)

  explicit PeerLimits(PeerLimitSettings settings = {}) : settings_(settings) {}
  const PeerLimitSettings& settings() const { return settings_; }

  // Whether a new connection of `group` may come in: false when its group
  // holds max_per_address already, or when a pending bound is reached; in
  // the second case `evict` receives the oldest pending connection (of the
  // group, or of all), to close so the next one fits. An evicted
  // connection counts until it is gone but is not chosen again.
  bool admit(const std::string& group, std::vector<Conn>& evict);
  // The admitted connection exists (pending from `now`).
  void opened(Conn c, const std::string& group, Clock::time_point now);
  // Its request is in: no deadline any more. Unknown connections are left alone.
  void settled(Conn c);
  // It is gone. True when it was known.
  bool closed(Conn c);
  // Connections to close: the evicted ones (until they are gone) and the
  // pending ones whose deadline has passed at `now`.
  std::vector<Conn> due(Clock::time_point now) const;
  bool anything_unsettled() const;

  bool known(Conn c) const { return conns_.count(c) != 0; }
  bool is_pending(Conn c) const;
  size_t connections() const { return conns_.size(); }
  size_t pending() const { return pending_; }
  int connections_of(const std::string& group) const;
  int pending_of(const std::string& group) const;
  // The most connections pending at once since the last call (which
  // starts the count again from the number pending now).
  size_t take_pending_peak();

 private:
  struct Entry {
    std::string group;
    Clock::time_point since;
    enum State { PENDING, EVICTED, SETTLED } state = PENDING;
  };
  struct Group {
    int total = 0;
    int pending = 0;
  };
  // The oldest pending connection, of `group` or (empty) of any group.
  Conn oldest_pending(const std::string* group) const;
  void stop_pending(Entry& e);

  PeerLimitSettings settings_;
  std::unordered_map<Conn, Entry> conns_;
  std::unordered_map<std::string, Group> groups_;
  size_t pending_ = 0;
  size_t peak_ = 0;
};

// Installs the bounds (before the lws context exists; the default ones
// hold until then).
void peer_limits_configure(const PeerLimitSettings& settings);

// The "http" entry's part: handles the accept, the creation and the end
// of every connection, the request arrival points (the upgrade's
// confirmation and an HTTP request's filter, which it lets through unless
// the request has a body) and the TLS context's set-up. True when the
// event is handled and `result` is the callback's answer; false when the
// callback goes on with it (with the settled mark already made).
bool peer_limits_event(lws* wsi, lws_callback_reasons reason, void* user, void* in, int& result);
