#include "mv_auth_door.h"

#include "mv_log_levels.h"
#include "mv_log_limit.h"
#include "mvr_log.h"

namespace {

// The throttle's key: the address and the user name the pair claims.
std::string throttle_key(const std::string& peer, const std::string& user_password) {
  return peer + ' ' + user_password.substr(0, user_password.find(':'));
}

void credentials_checked(const std::string& peer, bool ok) {
  // A guess is the client's mistake, not the server's: a notice, and a
  // guesser's run of them summarised per address.
  if (!ok)
    mv_log_client::line(mv_log::NOTICE, "wrong credentials", peer,
                        fmtToString("%s: wrong credentials from %s", __func__, peer.c_str()));
}

}  // namespace

AuthDoor::AuthDoor(Credentials& credentials, std::function<void()> wake, const Limits& limits)
    : credentials_(credentials), limits_(limits), worker_(std::move(wake), limits.queued, limits.extra_delay) {}

AuthDoor::Decision AuthDoor::decide(const std::string& peer, const std::string& user_password,
                                    AuthThrottle::Clock::time_point now) {
  // Anything but well-formed Basic credentials counts as none given: no
  // password guess, so nothing is counted.
  if (user_password.empty()) return {Verdict::Refused, 0};
  const Credentials::Digest d = credentials_.digest(user_password);
  // Verified before: the owner's own pair passes whatever guessers do.
  if (credentials_.known_good(d)) return {Verdict::Pass, 0};
  // The same wrong pair again is no new guess: no hash, no count.
  if (credentials_.known_bad(d)) return {Verdict::Refused, 0};
  const std::string key = throttle_key(peer, user_password);
  if (throttle_.blocked(key, now)) return {Verdict::Refused, 0};
  // A pair being hashed already (a browser's parallel requests): wait for
  // that verdict.
  if (const auto it = by_digest_.find(d); it != by_digest_.end()) return {Verdict::Pending, it->second};
  size_t& mine = per_peer_[peer];
  if (mine >= limits_.per_address) return {Verdict::Busy, 0};

  bool known = false;
  const std::string& hash = credentials_.hash_for(user_password, known);
  const uint64_t ticket = next_ticket_++;
  if (!worker_.post(AuthJob{ticket, user_password, hash, known})) {
    if (mine == 0) per_peer_.erase(peer);
    return {Verdict::Busy, 0};
  }
  ++mine;
  in_flight_.emplace(ticket, InFlight{d, peer, key});
  by_digest_.emplace(d, ticket);
  return {Verdict::Pending, ticket};
}

std::vector<AuthDoor::Outcome> AuthDoor::collect(AuthThrottle::Clock::time_point now) {
  std::vector<Outcome> out;
  // The service loop asks on every pass; nothing posted, nothing to take.
  if (in_flight_.empty()) return out;
  for (const AuthVerdict& v : worker_.take_verdicts()) {
    const auto it = in_flight_.find(v.ticket);
    if (it == in_flight_.end()) continue;
    const InFlight& f = it->second;
    credentials_.remember(f.digest, v.ok);
    if (v.ok)
      throttle_.succeeded(f.key);
    else
      throttle_.failed(f.key, now);
    credentials_checked(f.peer, v.ok);
    if (const auto p = per_peer_.find(f.peer); p != per_peer_.end() && --p->second == 0) per_peer_.erase(p);
    by_digest_.erase(f.digest);
    in_flight_.erase(it);
    out.push_back(Outcome{v.ticket, v.ok, v.hashing});
  }
  return out;
}
