// The credentials half of the HTTP door, on the service thread: decides
// at once what it can (a pair already judged, a guesser still waiting, a
// full queue) and hands every other pair to the authentication worker,
// whose verdicts come back through `collect`.
//
// The slow-down counts failures per address and user name together: a
// pair already verified passes at once whatever the count says, and
// guesses at one user never hold back another user from the same address
// (a shared NAT). Guesses stay bounded by the doubling wait per address
// and user (FIRST_WAIT to LONGEST_WAIT of AuthThrottle), by `per_address`
// hashes waiting or running per address and by `queued` in all; beyond
// those bounds the answer is "busy" (503), never a hash.
//
// An unknown user and a wrong password get the same verdict after the
// same hash (the dummy hash, mv_credentials.h).
//
// Threads: service thread only, but the worker it owns (mv_auth_worker.h),
// which it stops and joins when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mv_auth_worker.h"
#include "mv_credentials.h"

class AuthDoor {
 public:
  struct Limits {
    size_t per_address = 2;  // hashes waiting or running for one address
    size_t queued = 16;      // hashes waiting or running in all
    std::chrono::milliseconds extra_delay{0};  // added to each hash; tests only
  };
  enum class Verdict {
    Pass,     // verified before: go on
    Refused,  // no credentials, known wrong, or the guesser must still wait: 401
    Busy,     // too many hashes waiting: 503, try again soon
    Pending,  // handed to the worker; `ticket` names the verdict to come
  };
  struct Decision {
    Verdict verdict = Verdict::Refused;
    uint64_t ticket = 0;
  };
  struct Outcome {
    uint64_t ticket = 0;
    bool ok = false;
    std::chrono::microseconds hashing{0};
  };

  // `credentials` outlives the door; `wake` wakes the service loop (called
  // on the worker).
  AuthDoor(Credentials& credentials, std::function<void()> wake, const Limits& limits);

  // `user_password` is the decoded Basic pair, empty when none was given.
  Decision decide(const std::string& peer, const std::string& user_password,
                  AuthThrottle::Clock::time_point now = AuthThrottle::Clock::now());

  // The verdicts the worker reached since the last call: remembered,
  // counted against the guesser and (refusals) logged with the address.
  std::vector<Outcome> collect(AuthThrottle::Clock::time_point now = AuthThrottle::Clock::now());

 private:
  struct InFlight {
    Credentials::Digest digest{};
    std::string peer;
    std::string key;  // the throttle's: address and user name
  };

  Credentials& credentials_;
  const Limits limits_;
  AuthThrottle throttle_;
  std::map<uint64_t, InFlight> in_flight_;  // by ticket
  std::map<Credentials::Digest, uint64_t> by_digest_;
  std::map<std::string, size_t> per_peer_;  // hashes waiting or running per address
  uint64_t next_ticket_ = 1;
  AuthWorker worker_;  // last: stopped and joined before the rest goes
};
