/*
 * Checks "user:password" pairs against a file of crypt(3) hashes and remembers verdicts under a
 * keyed digest, so a pair judged lately needs no second slow hash. load fills the user table and
 * the dummy hash and has to come before any check. Looking up the hash, computing it and
 * remembering the verdict are separate steps, so the slow one can run on another thread; verify
 * does them all in one call. AuthThrottle, apart from this, keeps a growing wait for each key that
 * fails.
 */
#include "mv_credentials.h"

#include <crypt.h>
#include <libwebsockets.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>

#include "mv_config.h"

namespace {

constexpr size_t MAX_VERIFIED = 64;
constexpr size_t MAX_REFUSED = 256;
constexpr size_t MAX_USER = 64;
constexpr size_t MAX_BASIC = 1024;  // longest Authorization value looked at

// crypt(3) prefixes of the slow methods libcrypt offers; DES, MD5 and
// anything unprefixed would let a stolen file be cracked quickly.
constexpr std::string_view SLOW_METHODS[] = {"$y$", "$gy$", "$7$", "$2b$", "$2y$", "$6$", "$5$"};

// Compares prefixes only; for a hash shorter than the prefix, substr gives what there is and the
// comparison fails.
bool slow_hash(std::string_view hash) {
  return std::any_of(std::begin(SLOW_METHODS), std::end(SLOW_METHODS),
                     [&](std::string_view p) { return hash.substr(0, p.size()) == p; });
}

// Printable ASCII without blank or ':', since a colon ends the name both in the file and in a
// Basic pair.
bool valid_user(std::string_view user) {
  if (user.empty() || user.size() > MAX_USER) return false;
  return std::all_of(user.begin(), user.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f && c != ':'; });
}

// A hash of a random password with the method and cost of the file's first
// user (its hash is a valid crypt(3) setting), so that checking an unknown
// user costs what checking a known one does.
std::string make_dummy_hash(const std::map<std::string, std::string, std::less<>>& users) {
  std::array<uint8_t, 24> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) random.fill(0x3c);
  std::string password;
  // Letters only, so no zero byte can end the C string early: a byte of 200 gives 200 % 26 = 18,
  // an 's'.
  for (uint8_t b : random) password += static_cast<char>('a' + b % 26);
  // crypt_data is too large to put on the stack lightly, and make_unique zeroes it, as crypt_rn
  // expects before first use.
  auto data = std::make_unique<crypt_data>();
  std::string setting;
  if (!users.empty()) {
    // The map is sorted, so this is the first user by name, whatever the order in the file.
    setting = users.begin()->second;
  } else {
    char buf[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, buf, sizeof buf) != nullptr) setting = buf;
  }
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // Should libcrypt refuse, the first user's own hash costs the same; an
  // unknown user is refused whatever it matches.
  if (out == nullptr || out[0] == '*') return setting;
  // `out` points into `data`; the returned string is copied from it before `data` is freed.
  return out;
}

}  // namespace

Credentials::Credentials() {
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    // Without randomness the digest is still one-way; the key only keeps
    // digests of two processes from being compared.
    key_.fill(0x5a);
  }
}

bool Credentials::load(const std::string& path, std::string& error) {
  std::ifstream f(path);
  if (!f) {
    error = path + ": cannot read";
    return false;
  }
  // Remembered verdicts go with the old users: a pair verified against a replaced hash would
  // otherwise still pass.
  users_.clear();
  verified_.clear();
  refused_.clear();
  std::string raw;
  for (int line = 1; std::getline(f, raw); ++line) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (raw.empty() || raw.front() == '#') continue;
    const size_t colon = raw.find(':');
    if (colon == std::string::npos) {
      error = config_place(path, line) + "expected \"user:hash\"";
      return false;
    }
    const std::string user = raw.substr(0, colon);
    const std::string hash = raw.substr(colon + 1);
    if (!valid_user(user)) {
      error = config_place(path, line) + "not a valid user name";
      return false;
    }
    if (!slow_hash(hash)) {
      error = config_place(path, line) + "the password of \"" + user + "\" is not stored as a slow hash (use mv_wss_passwd)";
      return false;
    }
    if (!users_.emplace(user, hash).second) {
      error = config_place(path, line) + "user \"" + user + "\" is given twice";
      return false;
    }
  }
  // Made last, because it copies method and cost from the users just read.
  dummy_hash_ = make_dummy_hash(users_);
  return true;
}

// SHA-256 over the key and then the pair. The key stays the same after construction, so equal
// pairs give equal digests, and the sets hold no password.
Credentials::Digest Credentials::digest(std::string_view user_password) const {
  Digest d{};
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), key_.data(), key_.size()) == 1 &&
      EVP_DigestUpdate(ctx.get(), user_password.data(), user_password.size()) == 1)
    EVP_DigestFinal_ex(ctx.get(), d.data(), &len);
  return d;
}

// The reference points into this object and holds only until the next load. `known` must travel
// with it, since the dummy hash looks like any other.
const std::string& Credentials::hash_for(std::string_view user_password, bool& known) const {
  const size_t colon = user_password.find(':');
  known = false;
  if (colon == std::string_view::npos || user_password.size() > MAX_BASIC) return dummy_hash_;
  const auto it = users_.find(user_password.substr(0, colon));
  if (it == users_.end()) return dummy_hash_;
  known = true;
  return it->second;
}

// The stored hash is also the setting: crypt reads method, cost and salt from it and must produce
// the whole string again. Only the arguments are used, so the worker can call this without a lock.
bool Credentials::hash_matches(std::string_view user_password, const std::string& hash) {
  const size_t colon = user_password.find(':');
  // Split at the first colon, so "ann:a:b" has the password "a:b".
  const std::string password(colon == std::string_view::npos ? std::string_view() : user_password.substr(colon + 1));
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  // Lengths are compared first, so the constant-time comparison cannot read past the end of `out`.
  const bool ok = out != nullptr && std::strlen(out) == hash.size() && CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  // Wiped only after the comparison, because `out` lies inside `data`.
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return ok;
}

bool Credentials::verify(std::string_view user_password) {
  const Digest d = digest(user_password);
  if (known_good(d)) return true;
  bool known = false;
  const std::string& hash = hash_for(user_password, known);
  // The hash must stand left of `known`; the other way round an unknown user would be answered
  // without one, and sooner.
  const bool ok = hash_matches(user_password, hash) && known;
  if (ok) remember(d, true);
  return ok;
}

// A full set is emptied before the insert: the 65th verified pair leaves a set of one. Forgotten
// pairs only cost another hash.
void Credentials::remember(const Digest& d, bool good) {
  std::set<Digest>& s = good ? verified_ : refused_;
  if (s.size() >= (good ? MAX_VERIFIED : MAX_REFUSED)) s.clear();
  s.insert(d);
}

// Gives an empty string for anything unusable, which AuthDoor::decide treats as no credentials.
// "Basic YW5uOng=" gives "ann:x".
std::string Credentials::decode_basic(std::string_view value) {
  if (value.size() > MAX_BASIC) return {};
  constexpr std::string_view scheme = "Basic ";
  if (value.size() <= scheme.size()) return {};
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
      return {};
  }
  std::string b64(value.substr(scheme.size()));
  const size_t b = b64.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  b64.erase(0, b);
  while (!b64.empty() && b64.back() == ' ') b64.pop_back();
  // Base64 shrinks when decoded, 8 characters to at most 6 bytes, so this size is enough.
  std::string out(b64.size(), '\0');
  const int n = lws_b64_decode_string(b64.c_str(), out.data(), static_cast<int>(out.size()));
  if (n <= 0) return {};
  out.resize(static_cast<size_t>(n));
  // A zero byte would end the password early in hash_matches, while the digest covers the whole
  // pair.
  if (out.find(':') == std::string::npos || out.find('\0') != std::string::npos) return {};
  return out;
}

// ---------------------------------------------------------------------------

bool AuthThrottle::blocked(const std::string& peer, Clock::time_point now) const {
  // A key without a record is free, and so is one whose wait ends exactly now.
  const auto it = peers_.find(peer);
  return it != peers_.end() && now < it->second.until;
}

void AuthThrottle::failed(const std::string& peer, Clock::time_point now) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    // Room is made before the insert; afterwards the new record, with no wait set yet, could be
    // the one dropped.
    make_room(now);
    it = peers_.emplace(peer, Record{}).first;
  }
  Record& r = it->second;
  r.failures = std::min(r.failures + 1, 30);
  // The first failure waits FIRST_WAIT, the second twice that, the third four times. The last
  // doubling may pass LONGEST_WAIT, so the result is cut to it.
  auto wait = FIRST_WAIT;
  for (int i = 1; i < r.failures && wait < LONGEST_WAIT; ++i) wait *= 2;
  r.until = now + std::min(wait, LONGEST_WAIT);
}

// Drops every record whose wait is over, and its failure count with it. If all are still waiting,
// the one due to end soonest goes.
void AuthThrottle::make_room(Clock::time_point now) {
  if (peers_.size() < MAX_PEERS) return;
  std::erase_if(peers_, [&](const auto& p) { return p.second.until <= now; });
  if (peers_.size() < MAX_PEERS) return;
  auto oldest = std::min_element(peers_.begin(), peers_.end(),
                                 [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
  peers_.erase(oldest);
}
