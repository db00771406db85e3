// Who may use the server when authentication is on: the credentials file
// and the slow-down of addresses that keep guessing.
//
// The file holds one "user:hash" per line (blank lines and '#' comments
// skipped), the hash in crypt(3) form from a slow method (yescrypt "$y$",
// SHA-512 "$6$", ...), written by mv_wss_passwd. No password is ever
// stored or kept in the clear: a verified pair is remembered only as the
// SHA-256 digest of user, password and a per-process random key, so that
// the browser's credentials on every request do not cost a slow hash each.
//
// Threads: main thread only (lws callbacks); nothing is locked.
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
  Credentials();

  // Reads `path`. False with `error` ("<file>:<line>: what") for an
  // unreadable file, a malformed line, a duplicate user or a password that
  // is not stored as a slow hash.
  bool load(const std::string& path, std::string& error);
  size_t users() const { return users_.size(); }

  // True when `user_password` ("user:password", as HTTP Basic carries it)
  // names a user of the file with that password.
  bool verify(std::string_view user_password);

  // The "user:password" of an Authorization header value "Basic <base64>",
  // or "" when the value is not that.
  static std::string decode_basic(std::string_view header_value);

 private:
  using Digest = std::array<uint8_t, 32>;
  Digest digest(std::string_view user_password) const;

  std::map<std::string, std::string, std::less<>> users_;  // user -> crypt hash
  std::set<Digest> verified_;  // digests of pairs that passed; bounded
  std::array<uint8_t, 32> key_{};
};

// Failed logins from one peer address make that address wait, doubling
// from 250 ms to at most 30 s; attempts while it waits are refused without
// looking at them. A success forgets the address. At most MAX_PEERS
// addresses are remembered (the ones whose wait ended first go first).
class AuthThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t MAX_PEERS = 1024;
  static constexpr std::chrono::milliseconds FIRST_WAIT{250};
  static constexpr std::chrono::milliseconds LONGEST_WAIT{30000};

  bool blocked(const std::string& peer, Clock::time_point now) const;
  void failed(const std::string& peer, Clock::time_point now);
  void succeeded(const std::string& peer) { peers_.erase(peer); }
  size_t size() const { return peers_.size(); }

 private:
  struct Record {
    int failures = 0;
    Clock::time_point until;
  };
  void make_room(Clock::time_point now);
  std::map<std::string, Record> peers_;
};
