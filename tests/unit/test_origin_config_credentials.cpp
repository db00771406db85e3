// The door checks' pieces on their own: origin matching, the settings file
// and the credentials file with its slow-down of guessing addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mv_config.h"
#include "mv_credentials.h"
#include "mv_origin.h"
#include "test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Origins

struct OriginCase {
  const char* origin;  // nullptr: no Origin header
  const char* host;    // nullptr: no Host header
  // Part of the comparison too: the row with the server's own host and port but https against http
  // is Refused.
  const char* scheme;
  OriginVerdict expected;
};

// Both sides are brought to one form before they are compared. Case is ignored, and a missing port
// becomes the default of the scheme, so http without a port equals a Host ending in ":80", and an
// https origin without a port matches the list entry ending in ":443". Equality is on the whole
// origin: the row whose Origin merely begins with the server's host and port is Refused.
TEST(OriginCheck, DecidesByTheServersOwnOriginAndTheAllowedList) {
  // Entries stand here as config_parse stores them, in lower case and with the port written out.
  const std::vector<std::string> allowed = {"https://viewer.example:443", "http://10.0.0.9:8080"};
  const OriginCase cases[] = {
      {nullptr, "127.0.0.1:7681", "http", OriginVerdict::NoOrigin},
      {"http://127.0.0.1:7681", "127.0.0.1:7681", "http", OriginVerdict::SameOrigin},
      {"HTTP://Camera.Local:7681", "camera.local:7681", "http", OriginVerdict::SameOrigin},
      {"http://camera.local", "camera.local:80", "http", OriginVerdict::SameOrigin},
      {"https://camera.local", "camera.local", "https", OriginVerdict::SameOrigin},
      {"http://[::1]:7681", "[::1]:7681", "http", OriginVerdict::SameOrigin},
      // Same host, other port or scheme: another origin.
      {"http://127.0.0.1:8000", "127.0.0.1:7681", "http", OriginVerdict::Refused},
      {"https://127.0.0.1:7681", "127.0.0.1:7681", "http", OriginVerdict::Refused},
      {"http://evil.example", "127.0.0.1:7681", "http", OriginVerdict::Refused},
      {"http://127.0.0.1:7681.evil.example", "127.0.0.1:7681", "http", OriginVerdict::Refused},
      {"null", "127.0.0.1:7681", "http", OriginVerdict::Refused},
      {"", "127.0.0.1:7681", "http", OriginVerdict::Refused},
      {"http://127.0.0.1:7681/", "127.0.0.1:7681", "http", OriginVerdict::Refused},
      {"http://user@127.0.0.1:7681", "127.0.0.1:7681", "http", OriginVerdict::Refused},
      {"http://127.0.0.1:0", "127.0.0.1:0", "http", OriginVerdict::Refused},
      {"http://127.0.0.1:99999", "127.0.0.1:99999", "http", OriginVerdict::Refused},
      {"ftp://127.0.0.1:7681", "127.0.0.1:7681", "http", OriginVerdict::Refused},
      {"http://127.0.0.1:7681", nullptr, "http", OriginVerdict::Refused},
      {"http://127.0.0.1:7681", "127.0.0.1:7681\r\nX: y", "http", OriginVerdict::Refused},
      // Listed origins, written with or without their default port.
      {"https://viewer.example", "127.0.0.1:7681", "http", OriginVerdict::Allowed},
      {"http://10.0.0.9:8080", "127.0.0.1:7681", "http", OriginVerdict::Allowed},
      {"http://10.0.0.9", "127.0.0.1:7681", "http", OriginVerdict::Refused},
  };
  for (const OriginCase& c : cases) {
    // A null pointer must not reach the std::string constructor, so a placeholder is built here.
    // Whether the header is absent is told to check_origin by the pointer passed below, not by the
    // string's content.
    const std::string origin = c.origin ? c.origin : "";
    const std::string host = c.host ? c.host : "";
    EXPECT_EQ(check_origin(c.origin ? &origin : nullptr, c.host ? &host : nullptr, c.scheme, allowed, false),
              c.expected)
        << "origin " << (c.origin ? c.origin : "(none)") << ", host " << (c.host ? c.host : "(none)");
  }
}

// The last argument switches on allow-all, and the list is left empty, so an Allowed verdict can
// come only from that switch. The origin still has to parse: the setting widens which origins are
// accepted, not what counts as one.
TEST(OriginCheck, AllowingAllStillRefusesNullAndGarbage) {
  const std::string host = "127.0.0.1:7681";
  for (const char* o : {"http://evil.example", "https://x.y:9"}) {
    const std::string origin = o;
    EXPECT_EQ(check_origin(&origin, &host, "http", {}, true), OriginVerdict::Allowed) << o;
  }
  // In turn: the literal word null, a scheme with no host after it, and a host with a space in it.
  for (const char* o : {"null", "http://", "http://a b"}) {
    const std::string origin = o;
    EXPECT_EQ(check_origin(&origin, &host, "http", {}, true), OriginVerdict::Refused) << o;
  }
  // The seven characters of the scheme part push this past ORIGIN_MAX_LENGTH by exactly seven.
  const std::string huge = "http://" + std::string(ORIGIN_MAX_LENGTH, 'a');
  EXPECT_EQ(check_origin(&huge, &host, "http", {}, true), OriginVerdict::Refused);
}

// ---------------------------------------------------------------------------
// Settings file

// A host name of `n` characters: labels of 55 letters and the dots between.
std::string long_host(size_t n) {
  // A dot goes at index 55, 111, 167 and so on, wherever the index modulo 56 is 55. For n = 503
  // the last index is 502, which is 54 modulo 56, so the name ends in a letter after eight dots.
  std::string h;
  while (h.size() < n) h += (h.size() % 56 == 55) ? '.' : 'a';
  // When n is a multiple of 56 the last character would be a dot, so it becomes a letter and the
  // last label has 56 letters. back() needs a non-empty string, so n must be at least 1.
  if (h.back() == '.') h.back() = 'a';
  return h;
}

// Shared by the settings and the credentials tests: an input text and a piece of the message it
// must produce.
struct ConfigError {
  // An owning string, because one row is put together at run time with long_host().
  std::string text;
  // Looked up with find(), so the message may go on after it. The credentials test puts the file's
  // path in front before searching.
  const char* expected_part;
};

// One text covers a comment, an empty line, spaces around keys and values, and a "=" without
// spaces.
TEST(Settings, ReadsEveryKey) {
  testsupport::TempDir dir;
  const std::string users = dir.path() + "/users";
  const std::string cert = dir.path() + "/cert.pem";
  // The files have to exist, since config_parse refuses a path it cannot read. Their content is
  // not examined at this stage: a certificate holding just "x" passes.
  ASSERT_TRUE(testsupport::write_text_file(users, "# none\n"));
  ASSERT_TRUE(testsupport::write_text_file(cert, "x"));
  ServerConfig c;
  std::string error;
  const std::string text = "# settings\n\n  allowed_origins = https://Viewer.Example http://10.0.0.9:8080  \n"
                           "credentials_file=" + users + "\ntls_certificate = " + cert +
                           "\ntls_private_key = " + cert + "\n";
  ASSERT_TRUE(config_parse("t.conf", text, c, error)) << error;
  // The host written as "Viewer.Example" comes back in lower case with ":443" added, the form that
  // check_origin is given in the tests above.
  EXPECT_EQ(c.allowed_origins, (std::vector<std::string>{"https://viewer.example:443", "http://10.0.0.9:8080"}));
  EXPECT_FALSE(c.allow_any_origin);
  EXPECT_EQ(c.credentials_file.path, users);
  EXPECT_EQ(c.credentials_file.line, 4);
  EXPECT_EQ(c.tls_certificate.path, cert);
  EXPECT_EQ(c.tls_private_key.path, cert);

  ASSERT_TRUE(config_parse("t.conf", "allowed_origins = *\n", c, error)) << error;
  EXPECT_TRUE(c.allow_any_origin);
  EXPECT_EQ(c.log_level, -1) << "no log_level: the logging layer's default";

  ASSERT_TRUE(config_parse("t.conf", "log_level = debug\n", c, error)) << error;
  // The level's name is stored as a number; 7 is also the value of debug in syslog.
  EXPECT_EQ(c.log_level, 7);
}

// Lines are numbered from 1 and the name in front is simply the one passed in; no t.conf is
// opened. The order of the checks shows in the TLS rows: a certificate without a key is reported
// as an incomplete pair although its path is unreadable as well, and the unreadable path is named
// only once both keys are given.
TEST(Settings, RefusesWhatItCannotTakeNamingFileAndLine) {
  const ConfigError cases[] = {
      {"allowed_origins http://a\n", "t.conf:1: expected \"key = value\""},
      {"# ok\nport = 80\n", "t.conf:2: unknown key \"port\""},
      {"allowed_origins = http://a\nallowed_origins = http://b\n", "t.conf:2: \"allowed_origins\" is given twice"},
      {"allowed_origins = evil.example\n", "t.conf:1: allowed_origins: \"evil.example\" is not an origin"},
      {"allowed_origins = null\n", "t.conf:1: allowed_origins: \"null\""},
      {"allowed_origins = https://" + long_host(503) + "\n",  // 511 characters; 515 with ":443"
       "t.conf:1: allowed_origins: an origin of more than 512 characters"},
      {"credentials_file =\n", "t.conf:1: credentials_file: a file path is needed"},
      {"\n\ncredentials_file = /nonexistent/users\n", "t.conf:3: credentials_file: cannot read \"/nonexistent/users\""},
      {"tls_certificate = /nonexistent/c.pem\n", "t.conf:1: tls_certificate and tls_private_key go together"},
      {"tls_certificate = /nonexistent/c.pem\ntls_private_key = /nonexistent/k.pem\n",
       "t.conf:1: tls_certificate: cannot read \"/nonexistent/c.pem\""},
      {"= x\n", "t.conf:1: expected \"key = value\""},
      {"\nlog_level = loud\n", "t.conf:2: log_level: \"loud\" is not a level"},
  };
  for (const ConfigError& c : cases) {
    // A fresh config for each row, so that a value taken from one text cannot affect the next.
    ServerConfig config;
    std::string error;
    EXPECT_FALSE(config_parse("t.conf", c.text, config, error)) << c.text;
    EXPECT_NE(error.find(c.expected_part), std::string::npos) << "error: " << error << "\nfor: " << c.text;
  }
}

TEST(Settings, AMissingFileMeansTheDefaultsAndAnUnreadableOneIsAnError) {
  testsupport::TempDir dir;
  ServerConfig c;
  // Set to something other than the default first, so the check below proves that config_load puts
  // the defaults back instead of leaving the struct as it was.
  c.allow_any_origin = true;
  std::string error;
  EXPECT_TRUE(config_load(dir.path() + "/absent.conf", c, error)) << error;
  EXPECT_FALSE(c.allow_any_origin);
  EXPECT_TRUE(c.allowed_origins.empty());
  EXPECT_FALSE(c.credentials_file.set());
  // A directory cannot be read as a file.
  EXPECT_FALSE(config_load(dir.path(), c, error));
  // The message names the path that was passed in, here the directory itself.
  EXPECT_NE(error.find(dir.path() + ": cannot read"), std::string::npos) << error;
}

// ---------------------------------------------------------------------------
// Credentials

TEST(CredentialsFile, VerifiesUsersAgainstTheirSlowHashes) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/users";
  // The password contains a colon on purpose: user and password are split at the first colon, and
  // the rest belongs to the password.
  const std::string admin = testsupport::cheap_password_hash("s3cret:with colon");
  const std::string viewer = testsupport::cheap_password_hash("pw");
  ASSERT_TRUE(testsupport::write_text_file(path, "# camera users\nadmin:" + admin + "\n\nviewer:" + viewer + "\n"));
  Credentials c;
  std::string error;
  ASSERT_TRUE(c.load(path, error)) << error;
  // The comment and the empty line in the file do not count as users.
  EXPECT_EQ(c.users(), 2u);
  EXPECT_TRUE(c.verify("admin:s3cret:with colon"));
  EXPECT_TRUE(c.verify("admin:s3cret:with colon"));  // the remembered digest
  EXPECT_TRUE(c.verify("viewer:pw"));
  // These come after the successful logins, so a remembered digest must not let a wrong password
  // through. The first is admin's password cut off at its own colon; others differ in case, name
  // an unknown user or lack the colon or the user name.
  for (const char* bad : {"admin:s3cret", "admin:", "viewer:PW", "nobody:pw", "viewer", "", ":pw"})
    EXPECT_FALSE(c.verify(bad)) << bad;
}

TEST(CredentialsFile, RefusesPlainAndWeakPasswordsAndMalformedLines) {
  const ConfigError cases[] = {
      {"admin:secret\n", ":1: the password of \"admin\" is not stored as a slow hash"},
      {"admin:$1$abc$def\n", ":1: the password of \"admin\""},  // MD5
      {"# x\nadmin\n", ":2: expected \"user:hash\""},
      {":$y$j9T$abc$def\n", ":1: not a valid user name"},
      {"a b:$y$j9T$abc$def\n", ":1: not a valid user name"},
      {"a:$y$j9T$abc$def\na:$y$j9T$abc$def\n", ":2: user \"a\" is given twice"},
  };
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/users";
  for (const ConfigError& c : cases) {
    // Each row overwrites the same file and loads it into a new Credentials object.
    ASSERT_TRUE(testsupport::write_text_file(path, c.text));
    Credentials creds;
    std::string error;
    EXPECT_FALSE(creds.load(path, error)) << c.text;
    EXPECT_NE(error.find(path + c.expected_part), std::string::npos) << "error: " << error;
  }
}

TEST(CredentialsFile, DecodesOnlyWellFormedBasicValues) {
  // The scheme name is matched without regard to case, and extra spaces before and after the value
  // are skipped. At least one space is required, though: the row with the value directly after
  // "Basic" is refused.
  EXPECT_EQ(Credentials::decode_basic("Basic YWRtaW46cHc="), "admin:pw");
  EXPECT_EQ(Credentials::decode_basic("basic   YWRtaW46cHc=  "), "admin:pw");
  for (const char* bad : {"", "Basic", "Basic ", "Bearer YWRtaW46cHc=", "Basic !!!!", "Basic YWRtaW4=",
                          "BasicYWRtaW46cHc="})
    EXPECT_EQ(Credentials::decode_basic(bad), "") << bad;
  EXPECT_EQ(Credentials::decode_basic("Basic " + std::string(4096, 'A')), "");
}

// Time is passed in rather than read inside, so the test needs no sleeping. The first failure
// blocks for 250 ms. The second, at 250 ms, blocks for 500 ms more, so 749 is still blocked and
// 750 is free: the end of a wait is exclusive.
TEST(AuthSlowDown, WaitsDoubleAfterEachFailureAndASuccessForgets) {
  AuthThrottle t;
  const auto t0 = AuthThrottle::Clock::now();
  using std::chrono::milliseconds;
  EXPECT_FALSE(t.blocked("10.0.0.1", t0));
  t.failed("10.0.0.1", t0);
  EXPECT_TRUE(t.blocked("10.0.0.1", t0 + milliseconds(249)));
  EXPECT_FALSE(t.blocked("10.0.0.1", t0 + milliseconds(250)));
  EXPECT_FALSE(t.blocked("10.0.0.2", t0));  // per address
  t.failed("10.0.0.1", t0 + milliseconds(250));
  EXPECT_TRUE(t.blocked("10.0.0.1", t0 + milliseconds(749)));
  EXPECT_FALSE(t.blocked("10.0.0.1", t0 + milliseconds(750)));
  // Forty further doublings of 250 ms would go far beyond LONGEST_WAIT, so this checks the cap.
  // The wait counts from the latest failure reported, which is t0 again.
  for (int i = 0; i < 40; ++i) t.failed("10.0.0.1", t0);
  EXPECT_TRUE(t.blocked("10.0.0.1", t0 + AuthThrottle::LONGEST_WAIT - milliseconds(1)));
  EXPECT_FALSE(t.blocked("10.0.0.1", t0 + AuthThrottle::LONGEST_WAIT));
  t.succeeded("10.0.0.1");
  EXPECT_FALSE(t.blocked("10.0.0.1", t0));
}

TEST(AuthSlowDown, RemembersABoundedNumberOfAddresses) {
  AuthThrottle t;
  const auto t0 = AuthThrottle::Clock::now();
  // Three times as many addresses as may be kept, each failing 1 ms after the one before, so that
  // their order by age is definite.
  for (size_t i = 0; i < 3 * AuthThrottle::MAX_PEERS; ++i)
    t.failed("peer" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  EXPECT_LE(t.size(), AuthThrottle::MAX_PEERS);
  // The newest guessers are the ones still held back.
  EXPECT_TRUE(t.blocked("peer" + std::to_string(3 * AuthThrottle::MAX_PEERS - 1), t0));
}

}  // namespace
