// Who may use the server when authentication is on: the credentials file,
// the memory of pairs already judged, and the slow-down of guessing.
//
// The file holds one "user:hash" per line (blank lines and '#' comments
// skipped), the hash in crypt(3) form from a slow method (yescrypt "$y$",
// SHA-512 "$6$", ...), written by mv_wss_passwd. No password is ever
// stored or kept in the clear: a judged pair is remembered only as the
// SHA-256 digest of user, password and a per-process random key, so that
// the browser's credentials on every request do not cost a slow hash each.
//
// The slow hash itself (`hash_matches`) runs on the authentication worker
// (mv_auth_worker.h); which hash a pair is checked against (`hash_for`)
// is decided on the service thread. An unknown user is checked against a
// dummy hash made at load time with the method and cost of the file's
// first user, so that it costs as much as a known user's wrong password.
//
// Threads: a Credentials object is loaded before the worker starts and its
// users and dummy hash are never changed afterwards; the remembered
// verdicts belong to the service thread. `hash_matches` is thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class Credentials {
 public:
  using Digest = std::array<uint8_t, 32>;

  Credentials();

  // Reads `path`. False with `error` ("<file>:<line>: what") for an
  // unreadable file, a malformed line, a duplicate user or a password that
  // is not stored as a slow hash.
  bool load(const std::string& path, std::string& error);
  size_t users() const { return users_.size(); }

  // The hash `user_password` ("user:password") is checked against: its
  // user's, or the dummy hash when the user is unknown or the pair is
  // malformed (`known` false then: the check must fail whatever the hash
  // says).
  const std::string& hash_for(std::string_view user_password, bool& known) const;

  // The slow check: crypt(3) of the password part of `user_password`
  // against `hash`, compared in constant time. Thread-safe.
  static bool hash_matches(std::string_view user_password, const std::string& hash);

  // True when `user_password` names a user of the file with that password:
  // remembered, or hashed here (slow; for tools and tests, never on the
  // service thread).
  bool verify(std::string_view user_password);

  // Remembered verdicts, by digest (bounded; the oldest are forgotten
  // all at once when full, which costs only a new hash).
  Digest digest(std::string_view user_password) const;
  bool known_good(const Digest& d) const { return verified_.count(d) != 0; }
  // How many pairs are remembered as verified (each user has one).
  size_t verified_count() const { return verified_.size(); }
  bool known_bad(const Digest& d) const { return refused_.count(d) != 0; }
  void remember(const Digest& d, bool good);

  // The "user:password" of an Authorization header value "Basic <base64>",
  // or "" when the value is not that.
  static std::string decode_basic(std::string_view header_value);

 private:
  std::map<std::string, std::string, std::less<>> users_;  // user -> crypt hash
  std::string dummy_hash_;
  std::set<Digest> verified_;  // digests of pairs that passed; bounded
  std::set<Digest> refused_;   // digests of pairs that failed; bounded
  std::array<uint8_t, 32> key_{};
};

// Failed logins make the one who failed wait, doubling from 250 ms to at
// most 30 s; attempts while it waits are refused without looking at them.
// The key is whatever the caller counts by (the door uses address and user
// name together, so that guesses at one user from a shared address never
// hold back another user). A success forgets the key. At most MAX_PEERS
// keys are remembered (the ones whose wait ended first go first).
class AuthThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t MAX_PEERS = 1024;
  static constexpr std::chrono::milliseconds FIRST_WAIT{250};
  static constexpr std::chrono::milliseconds LONGEST_WAIT{30000};

  bool blocked(const std::string& key, Clock::time_point now) const;
  void failed(const std::string& key, Clock::time_point now);
  void succeeded(const std::string& key) { peers_.erase(key); }
  size_t size() const { return peers_.size(); }

 private:
  struct Record {
    int failures = 0;
    Clock::time_point until;
  };
  void make_room(Clock::time_point now);
  std::map<std::string, Record> peers_;
};
