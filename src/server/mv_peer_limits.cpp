#include "mv_peer_limits.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "mv_log_levels.h"
#include "mvr_log.h"

// ---------------------------------------------------------------------------
// Address groups

std::optional<std::string> peer_group(const sockaddr* address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }
  if (address->sa_family != AF_INET6 || length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return std::nullopt;
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(address);
  if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
    if (inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }
  in6_addr prefix{};
  std::memcpy(prefix.s6_addr, a6->sin6_addr.s6_addr, 8);  // the /64
  if (inet_ntop(AF_INET6, &prefix, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text) + "/64";
}

// ---------------------------------------------------------------------------
// Accounting

bool PeerLimits::admit(const std::string& group, std::vector<Conn>& evict) {
  evict.clear();
  const auto g = groups_.find(group);
  const Group counts = g == groups_.end() ? Group{} : g->second;
  if (counts.total >= settings_.max_per_address) return false;
  // Pending bounds: the group's share first, then all. A connection beyond
  // one is refused before anything is allocated for it (a burst of
  // accepts comes before any close can run), and the oldest pending one
  // is evicted to make room for the next: the one most likely to be held
  // on purpose (a request that is sent at once is in within milliseconds).
  // Evicted connections count until they are gone.
  const std::string* full = nullptr;
  if (counts.pending >= settings_.max_pending_per_address)
    full = &group;
  else if (pending_ < static_cast<size_t>(settings_.max_pending))
    return true;
  if (Conn c = oldest_pending(full)) {
    conns_.at(c).state = Entry::EVICTED;
    evict.push_back(c);
  }
  return false;
}

void PeerLimits::opened(Conn c, const std::string& group, Clock::time_point now) {
  if (conns_.count(c) != 0) closed(c);  // a handle lws reuses after a missed end
  conns_.emplace(c, Entry{group, now, Entry::PENDING});
  Group& g = groups_[group];
  ++g.total;
  ++g.pending;
  ++pending_;
  peak_ = std::max(peak_, pending_);
}

// An evicted connection whose request comes in before its close stays.
void PeerLimits::settled(Conn c) {
  const auto it = conns_.find(c);
  if (it == conns_.end() || it->second.state == Entry::SETTLED) return;
  stop_pending(it->second);
}

bool PeerLimits::closed(Conn c) {
  const auto it = conns_.find(c);
  if (it == conns_.end()) return false;
  stop_pending(it->second);
  const auto g = groups_.find(it->second.group);
  if (g != groups_.end() && --g->second.total <= 0) groups_.erase(g);
  conns_.erase(it);
  return true;
}

std::vector<PeerLimits::Conn> PeerLimits::due(Clock::time_point now) const {
  std::vector<Conn> out;
  for (const auto& [c, e] : conns_)
    if (e.state == Entry::EVICTED || (e.state == Entry::PENDING && now - e.since >= settings_.deadline))
      out.push_back(c);
  return out;
}

bool PeerLimits::anything_unsettled() const {
  for (const auto& [c, e] : conns_)
    if (e.state != Entry::SETTLED) return true;
  return false;
}

bool PeerLimits::is_pending(Conn c) const {
  const auto it = conns_.find(c);
  return it != conns_.end() && it->second.state != Entry::SETTLED;
}

int PeerLimits::connections_of(const std::string& group) const {
  const auto g = groups_.find(group);
  return g == groups_.end() ? 0 : g->second.total;
}

int PeerLimits::pending_of(const std::string& group) const {
  const auto g = groups_.find(group);
  return g == groups_.end() ? 0 : g->second.pending;
}

size_t PeerLimits::take_pending_peak() {
  const size_t peak = peak_;
  peak_ = pending_;
  return peak;
}

PeerLimits::Conn PeerLimits::oldest_pending(const std::string* group) const {
  Conn oldest = nullptr;
  Clock::time_point since{};
  for (const auto& [c, e] : conns_) {
    if (e.state != Entry::PENDING || (group != nullptr && e.group != *group)) continue;
    if (oldest == nullptr || e.since < since) {
      oldest = c;
      since = e.since;
    }
  }
  return oldest;
}

// Pending (or evicted) to settled, or gone: no longer counted as pending.
void PeerLimits::stop_pending(Entry& e) {
  if (e.state == Entry::SETTLED) return;
  e.state = Entry::SETTLED;
  const auto g = groups_.find(e.group);
  if (g != groups_.end()) --g->second.pending;
  --pending_;
}

// ---------------------------------------------------------------------------
// The "http" entry's part

namespace {

PeerLimits g_limits;  // service thread
// The group of the connection lws is adopting: set by its accept, taken
// by the creation that follows it at once (same call chain), so a creation
// without an accept before it (an HTTP/2 stream, the server's own
// descriptors) is not counted.
std::optional<std::string> g_accepted_group;
// The closing timers: `g_sweep` runs while connections are not settled
// (deadlines), `g_soon` right after an accept that evicted some. Both close
// from a timer callback, where closing a connection at once is safe (no
// connection's event is being handled): a close asked for asynchronously
// could be overridden by lws's own deadline, which a TLS handshake sets
// again at each read.
struct Timer {
  lws_sorted_usec_list_t sul{};
  bool scheduled = false;
};
Timer g_sweep;
Timer g_soon;
lws_context* g_context = nullptr;
// Refusals are logged once per group and interval, with the count of
// those in between: one line per flood and ten seconds, not one per
// connection.
struct RefusalLog {
  PeerLimits::Clock::time_point last;
  int since_last = 0;
};
std::unordered_map<std::string, RefusalLog> g_refusal_log;
constexpr std::chrono::seconds REFUSAL_LOG_INTERVAL{10};
// Pending connections at once from which the memory they used is worth
// handing back to the system when they are gone (a TLS handshake holds
// about 55 KiB, which the allocator would otherwise keep).
constexpr size_t TRIM_AFTER_PENDING = 32;

constexpr lws_usec_t SWEEP_INTERVAL_US = 250 * 1000;

void schedule(Timer& t, lws_usec_t after_us);

// Closes the evicted connections and those past their deadline.
void close_due(lws_sorted_usec_list_t* sul) {
  (sul == &g_sweep.sul ? g_sweep : g_soon).scheduled = false;
  // Each close ends its connection's entry (WSI_DESTROY), so the list is
  // a copy and each one is looked up again.
  for (const void* c : g_limits.due(PeerLimits::Clock::now())) {
    if (!g_limits.known(c)) continue;
    lws_set_timeout(const_cast<lws*>(static_cast<const lws*>(c)), PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
  }
  if (g_limits.anything_unsettled()) schedule(g_sweep, SWEEP_INTERVAL_US);
}

void schedule(Timer& t, lws_usec_t after_us) {
  if (t.scheduled || g_context == nullptr) return;
  t.scheduled = true;
  lws_sul_schedule(g_context, 0, &t.sul, close_due, after_us);
}

void cancel(Timer& t) {
  if (t.scheduled) lws_sul_cancel(&t.sul);
  t.scheduled = false;
}

void log_refusal(const std::string& group) {
  const auto now = PeerLimits::Clock::now();
  const auto [it, first] = g_refusal_log.try_emplace(group, RefusalLog{now, 0});
  RefusalLog& r = it->second;
  if (!first && now - r.last < REFUSAL_LOG_INTERVAL) {
    ++r.since_last;
    return;
  }
  logMsg(mv_log::WARN, fmtToString("%s: refusing connections from %s: it holds %d (max_connections_per_address); "
                                   "%d more refused since the last line",
                                   "peer_limits", group.c_str(), g_limits.connections_of(group), r.since_last));
  r = RefusalLog{now, 0};
  // Old entries go once in a while, so the table stays small.
  if (g_refusal_log.size() > 256) g_refusal_log.clear();
}

int on_accept(void* user) {
  g_accepted_group.reset();
  const auto* args = static_cast<const lws_filter_network_conn_args*>(user);
  std::optional<std::string> group =
      args ? peer_group(reinterpret_cast<const sockaddr*>(&args->cli_addr), args->clilen) : std::nullopt;
  if (!group) return 0;  // not an IP peer: nothing to count it against
  std::vector<const void*> evict;
  const bool admitted = g_limits.admit(*group, evict);
  if (!evict.empty()) schedule(g_soon, 1);
  if (!admitted) {
    if (g_limits.connections_of(*group) >= g_limits.settings().max_per_address) log_refusal(*group);
    return 1;
  }
  g_accepted_group = std::move(group);
  return 0;
}

void on_create(lws* wsi) {
  if (!g_accepted_group) return;
  g_limits.opened(wsi, *g_accepted_group, PeerLimits::Clock::now());
  g_accepted_group.reset();
  lws_context* ctx = lws_get_context(wsi);
  if (ctx != g_context) {  // a new context (tests make several): timers of its own
    g_context = ctx;
    g_sweep = Timer{};
    g_soon = Timer{};
  }
  schedule(g_sweep, SWEEP_INTERVAL_US);
}

// The request of `wsi` is in; over HTTP/2 it is a stream's, and its
// connection is the one counted.
void settle(lws* wsi) {
  g_limits.settled(wsi);
  if (lws* network = lws_get_network_wsi(wsi); network != nullptr && network != wsi) g_limits.settled(network);
}

void on_destroy(lws* wsi) {
  if (wsi == nullptr) return;
  const void* c = wsi;
  if (!g_limits.closed(c)) return;
  if (g_limits.connections() == 0) {  // nothing left to watch (the context's end too)
    cancel(g_sweep);
    cancel(g_soon);
  }
  if (g_limits.pending() == 0 && g_limits.take_pending_peak() >= TRIM_AFTER_PENDING) malloc_trim(0);
}

// A request with a body: the server reads none, and a body that arrives a
// byte at a time would hold the connection as long as it lasts.
bool has_body(lws* wsi) {
  if (lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_TRANSFER_ENCODING) > 0) return true;
  char length[32] = "";
  if (lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH) <= 0) return false;
  if (lws_hdr_copy(wsi, length, sizeof length, WSI_TOKEN_HTTP_CONTENT_LENGTH) < 0) return true;
  return std::strspn(length, "0 ") != std::strlen(length);  // anything but zero
}

// Answers 413 with nothing else; lws closes the connection after it.
int refuse_body(lws* wsi) {
  unsigned char buf[LWS_PRE + 1024];  // the server's own headers (the policy) go with it
  unsigned char* start = buf + LWS_PRE;
  unsigned char* p = start;
  unsigned char* end = buf + sizeof buf;
  if (lws_add_http_header_status(wsi, HTTP_STATUS_REQ_ENTITY_TOO_LARGE, &p, end) != 0 ||
      lws_add_http_header_content_length(wsi, 0, &p, end) != 0 || lws_finalize_http_header(wsi, &p, end) != 0)
    return -1;
  lws_write(wsi, start, static_cast<size_t>(p - start), LWS_WRITE_HTTP_HEADERS);
  return -1;
}

}  // namespace

void peer_limits_configure(const PeerLimitSettings& settings) {
  g_limits = PeerLimits(settings);
  g_accepted_group.reset();
  g_context = nullptr;
  g_sweep = Timer{};
  g_soon = Timer{};
  g_refusal_log.clear();
}

bool peer_limits_event(lws* wsi, lws_callback_reasons reason, void* user, void* /*in*/, int& result) {
  result = 0;
  switch (reason) {
    case LWS_CALLBACK_FILTER_NETWORK_CONNECTION: result = on_accept(user); return true;
    case LWS_CALLBACK_WSI_CREATE: on_create(wsi); return true;
    case LWS_CALLBACK_WSI_DESTROY: on_destroy(wsi); return true;
    case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE: settle(wsi); return false;
    case LWS_CALLBACK_FILTER_HTTP_CONNECTION:
      if (has_body(wsi)) {
        result = refuse_body(wsi);
        return true;
      }
      settle(wsi);
      return false;
    case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_SERVER_VERIFY_CERTS:
      // Idle TLS connections give their record buffers back between
      // records instead of keeping them for their whole life.
      if (user != nullptr) SSL_CTX_set_mode(static_cast<SSL_CTX*>(user), SSL_MODE_RELEASE_BUFFERS);
      return false;
    default: return false;
  }
}
