// The Host check against DNS rebinding on its own: which Host values name
// the camera, and the allowed_hosts setting that adds names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "mv_config.h"
#include "mv_host_check.h"

namespace {

// Table-driven checks of check_host: each row pairs a Host value with the verdict it must get, and
// expect_cases runs a table against one HostPolicy and the fixed OWN names, so the outcome does
// not depend on the machine running the tests. The HostCheck tests build the policy by hand, while
// the HostSetting tests start from configuration text and look at what config_parse leaves in
// ServerConfig. One test uses the real host name, passing the result of own_host_names on to
// check_host.
struct HostCase {
  const char* host;  // nullptr: no Host header
  HostVerdict expected;
};

constexpr HostVerdict OK = HostVerdict::Allowed;
constexpr HostVerdict NO = HostVerdict::Refused;

// Same layout as own_host_names() gives: the bare name first, then the name with ".local", both in
// lower case.
const std::vector<std::string> OWN = {"cam7", "cam7.local"};

// Failures are reported with EXPECT, so one wrong row does not hide the rows after it.
void expect_cases(const std::vector<HostCase>& cases, const HostPolicy& policy, bool required = true) {
  for (const HostCase& c : cases) {
    // Building a std::string from a null pointer is undefined, so "" fills in here. The call below
    // still passes nullptr for such a row, which keeps an absent header distinct from an empty
    // one.
    const std::string host = c.host != nullptr ? c.host : "";
    EXPECT_EQ(check_host(c.host != nullptr ? &host : nullptr, required, policy, OWN), c.expected)
        << "Host: " << (c.host != nullptr ? c.host : "(none)");
  }
}

TEST(HostCheck, IpLiteralsLocalhostAndTheMachinesOwnNamesNeedNoSetting) {
  expect_cases(
      {
          {"127.0.0.1", OK},
          {"192.168.1.20:7681", OK},
          {"10.0.0.9:0", OK},
          {"[::1]", OK},
          {"[::1]:7681", OK},
          {"[fe80::1%25eth0]:7681", OK},
          {"[FE80::A:B]", OK},
          {"[::ffff:192.168.1.2]:80", OK},
          {"localhost", OK},
          {"LocalHost:7681", OK},
          {"localhost.:7681", OK},
          {"cam7", OK},
          {"CAM7.local:7681", OK},
          {"cam7.local.", OK},
      },
      HostPolicy{});
}

// Rows such as "cam7.evil.example" and "127.0.0.1.evil.example" fail if names are ever matched by
// prefix instead of as a whole. An empty Host counts as Missing, not Refused.
TEST(HostCheck, OtherNamesAndAnythingMalformedAreRefused) {
  expect_cases(
      {
          {"evil.example", NO},
          {"evil.example:7681", NO},
          {"cam7.evil.example", NO},
          {"127.0.0.1.evil.example", NO},
          {"localhost.evil.example", NO},
          {"sub.localhost", NO},
          {"cam7x", NO},
          // Forms of an address a browser never sends: the name part is
          // no IP literal, so it is a name nobody allowed.
          {"0x7f000001", NO},
          {"127.1", NO},
          {"2130706433", NO},
          // Malformed.
          {"", HostVerdict::Missing},
          {"127.0.0.1:", NO},
          {"127.0.0.1:65536", NO},
          {"127.0.0.1:-1", NO},
          {"127.0.0.1:80:80", NO},
          {"127.0.0.1 ", NO},
          {"::1", NO},
          {"[::1", NO},
          {"[::1]x", NO},
          {"[::1]:", NO},
          {"[127.0.0.1]", NO},
          {"[fe80::1%]", NO},
          {"[::1%25a/b]", NO},
          {"a..b", NO},
          {".", NO},
          {"user@127.0.0.1", NO},
          {"127.0.0.1/x", NO},
          {"evil\x01.example", NO},
          {"\xc3\xa9vil.example", NO},
      },
      HostPolicy{});
  // 250 + 4 = 254 characters, one over the limit. The name is also put in the policy, so being
  // unknown cannot be why it is refused.
  const std::string long_name = std::string(250, 'a') + ".com";
  EXPECT_EQ(check_host(&long_name, true, HostPolicy{{long_name}, false}, OWN), NO) << "longer than 253";
}

TEST(HostCheck, TheSettingAddsNamesCaseInsensitivelyAndStarAllowsAnyName) {
  // A listed name admits neither its parent domain nor its subdomains. The second member is the
  // switch that admits any name.
  const HostPolicy listed{{"camera.example.com", "cam-b"}, false};
  expect_cases({{"camera.example.com", OK},
                {"Camera.Example.COM:8443", OK},
                {"camera.example.com.", OK},
                {"CAM-B", OK},
                {"example.com", NO},
                {"x.camera.example.com", NO}},
               listed);
  const HostPolicy any{{}, true};
  expect_cases({{"evil.example:7681", OK}, {"anything", OK}, {"127.0.0.1", OK}}, any);
  // Still no garbage, and still a Host wanted.
  expect_cases({{"evil example", NO}, {"[::1", NO}, {"", HostVerdict::Missing}}, any);
}

// check_host is not told the HTTP version; the flag only decides whether an absent header is
// Missing or Allowed.
TEST(HostCheck, OnlyHttp10MayLeaveHostOut) {
  EXPECT_EQ(check_host(nullptr, true, HostPolicy{}, OWN), HostVerdict::Missing);
  EXPECT_EQ(check_host(nullptr, false, HostPolicy{}, OWN), OK);
  const std::string evil = "evil.example";
  EXPECT_EQ(check_host(&evil, false, HostPolicy{}, OWN), NO) << "a Host given is checked whatever the version";
}

TEST(HostCheck, TheMachinesNamesComeFromItsHostName) {
  // HOST_NAME_MAX does not count the terminating NUL, hence the extra byte.
  char buf[HOST_NAME_MAX + 1] = "";
  ASSERT_EQ(gethostname(buf, sizeof buf), 0);
  std::string name = buf;
  // std::tolower is undefined for negative values, which a plain char can hold, so the cast to
  // unsigned char comes first.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<std::string> own = own_host_names();
  // Has to be an ASSERT: the next lines index own[0] and own[1].
  ASSERT_GE(own.size(), 2u);
  EXPECT_EQ(own[0], name);
  EXPECT_EQ(own[1], name + ".local");
  // Built from buf, not from the lowered name, so the machine's own capitals, the suffix in
  // capitals and the port are all put through the match.
  const std::string upper = std::string(buf) + ".LOCAL:7681";
  EXPECT_EQ(check_host(&upper, true, HostPolicy{}, own), OK);
}

// Only a bare name passes: no port, scheme, path or wildcard. "a." fails here, although the
// setting accepts "cam-b." and stores it without the dot, as the next test shows.
TEST(HostCheck, NamesTheSettingMayHold) {
  for (const char* good : {"a", "camera.example.com", "cam-7", "under_score.lan", "x1.y2"})
    EXPECT_TRUE(host_name_valid(good)) << good;
  for (const char* bad : {"", ".", "a.", ".a", "a..b", "a:80", "http://a", "a b", "a/b", "*.a", "[::1]"})
    EXPECT_FALSE(host_name_valid(bad)) << bad;
}

// ---------------------------------------------------------------------------
// The allowed_hosts setting

TEST(HostSetting, ReadsNamesLowerCaseAndStar) {
  // The same config goes through all three parses on purpose, to show that nothing carries over
  // from one to the next.
  ServerConfig c;
  std::string error;
  ASSERT_TRUE(config_parse("t.conf", "allowed_hosts = Camera.Example.com  cam-b. \n", c, error)) << error;
  EXPECT_EQ(c.allowed_hosts, (std::vector<std::string>{"camera.example.com", "cam-b"}));
  EXPECT_FALSE(c.allow_any_host);
  ASSERT_TRUE(config_parse("t.conf", "allowed_hosts = *\n", c, error)) << error;
  EXPECT_TRUE(c.allow_any_host);
  // This text sets nothing, so both the star from the second parse and the names from the first
  // must be gone.
  ASSERT_TRUE(config_parse("t.conf", "# none\n", c, error)) << error;
  EXPECT_FALSE(c.allow_any_host);
  EXPECT_TRUE(c.allowed_hosts.empty()) << "default: IP literals, localhost and the machine's names only";
}

TEST(HostSetting, RefusesWhatIsNoHostNameNamingFileAndLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"allowed_hosts = camera.example:7681\n", "t.conf:1: allowed_hosts: \"camera.example:7681\" is not a host name"},
      {"\nallowed_hosts = http://camera.example\n", "t.conf:2: allowed_hosts: \"http://camera.example\""},
      {"allowed_hosts = ok.example bad..example\n", "t.conf:1: allowed_hosts: \"bad..example\""},
      {"allowed_hosts = *.example\n", "t.conf:1: allowed_hosts: \"*.example\""},
      {"allowed_hosts = a\nallowed_hosts = b\n", "t.conf:2: \"allowed_hosts\" is given twice"},
  };
  // Each text gets a fresh config and error string, so a message left by an earlier row cannot
  // satisfy the search. The search is for a part, so the message may go on after the expected
  // text.
  for (const auto& [text, expected] : cases) {
    ServerConfig c;
    std::string error;
    EXPECT_FALSE(config_parse("t.conf", text, c, error)) << text;
    EXPECT_NE(error.find(expected), std::string::npos) << "error: " << error << "\nfor: " << text;
  }
}

}  // namespace
