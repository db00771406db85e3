// The accounting of who holds connections, on its own: address groups,
// the bound per address, the pending bounds with their eviction of the
// oldest, deadlines; and the settings keys that set them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "mv_config.h"
#include "mv_peer_limits.h"

namespace {

using Clock = PeerLimits::Clock;
using namespace std::chrono_literals;

// Turns address text into the socket address a connection would carry and asks peer_group for its
// group. IPv4 is tried first, then IPv6. Text that is neither gives a word that matches no group
// in the table, so a mistyped row fails instead of passing unnoticed.
std::optional<std::string> group_of(const char* text) {
  sockaddr_in6 a6{};
  sockaddr_in a4{};
  if (inet_pton(AF_INET, text, &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    return peer_group(reinterpret_cast<sockaddr*>(&a4), sizeof a4);
  }
  if (inet_pton(AF_INET6, text, &a6.sin6_addr) != 1) return "unparsable";
  a6.sin6_family = AF_INET6;
  return peer_group(reinterpret_cast<sockaddr*>(&a6), sizeof a6);
}

// An IPv4 client counts as the same peer whether it arrives as plain IPv4 or mapped into IPv6. For
// other IPv6 addresses the first four 16-bit groups are kept, so a client changing the lower 64
// bits stays in one group, while 1:2 and 1:3 in the third and fourth place are two.
TEST(PeerGroup, IsTheIpv4AddressMappedOrNotAndTheIpv6Slash64) {
  struct Case {
    const char* address;
    const char* group;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"127.0.0.2", "127.0.0.2"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const Case& c : cases) EXPECT_EQ(group_of(c.address), std::optional<std::string>(c.group)) << c.address;
  // The family is valid, but a length of 4 does not cover a sockaddr_in, so there is no group.
  sockaddr_in short_one{};
  short_one.sin_family = AF_INET;
  EXPECT_EQ(peer_group(reinterpret_cast<sockaddr*>(&short_one), 4), std::nullopt);
  sockaddr unix_one{};
  unix_one.sa_family = AF_UNIX;
  EXPECT_EQ(peer_group(&unix_one, sizeof unix_one), std::nullopt);
  EXPECT_EQ(peer_group(nullptr, 0), std::nullopt);
}

// Connection handles for the tests: addresses of an array's elements.
char handles[64];
// Only the identity of a handle matters here. The index has to stay below 64, the size of the
// array.
const void* h(int i) { return &handles[i]; }

TEST(PeerLimitsTest, AnAddressAtItsBoundIsRefusedAndOthersAreNot) {
  // In order: connections per address, pending ones per address, pending ones in total, and the
  // time a connection may stay pending.
  PeerLimits limits({4, 4, 100, 5s});
  const Clock::time_point t0 = Clock::now();
  std::vector<const void*> evict;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(limits.admit("a", evict));
    EXPECT_TRUE(evict.empty());
    // admit() only answers whether there is room; opened() does the counting. Settling each one at
    // once keeps the pending share out of play, so the refusal below comes from the bound on
    // connections.
    limits.opened(h(i), "a", t0);
    limits.settled(h(i));
  }
  EXPECT_FALSE(limits.admit("a", evict)) << "a fifth connection of one address";
  EXPECT_TRUE(limits.admit("b", evict)) << "another address is not affected";
  EXPECT_EQ(limits.connections_of("a"), 4);
  // One gone: room for one more.
  EXPECT_TRUE(limits.closed(h(2)));
  EXPECT_FALSE(limits.closed(h(2))) << "closed twice";
  EXPECT_TRUE(limits.admit("a", evict));
  // Four opened and one closed. The admit() calls that returned true without an opened() after
  // them added nothing.
  EXPECT_EQ(limits.connections(), 3u);
}

// The newcomer is refused even though a connection is chosen for eviction; the room serves a later
// attempt. The caller does the closing and reports it with closed().
TEST(PeerLimitsTest, BeyondTheAddressesPendingShareItIsRefusedAndItsOldestPendingMakesRoom) {
  PeerLimits limits({10, 3, 100, 5s});
  const Clock::time_point t0 = Clock::now();
  std::vector<const void*> evict;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(limits.admit("a", evict));
    limits.opened(h(i), "a", t0 + std::chrono::milliseconds(i));
  }
  // The oldest of all, placed here to show that the share per address evicts only from the address
  // that exceeds it.
  limits.opened(h(10), "b", t0 - 1s);  // older, but another address's
  EXPECT_FALSE(limits.admit("a", evict));
  ASSERT_EQ(evict, std::vector<const void*>{h(0)});
  // The evicted one counts until it is gone, but is not chosen again.
  EXPECT_EQ(limits.pending_of("a"), 3);
  EXPECT_FALSE(limits.admit("a", evict));
  // The list holds h(1) alone: admit() replaces what the previous call left in it.
  EXPECT_EQ(evict, std::vector<const void*>{h(1)});
  EXPECT_TRUE(limits.admit("b", evict)) << "another address is not affected";
  EXPECT_TRUE(limits.closed(h(0)));
  EXPECT_EQ(limits.pending_of("a"), 2);
  EXPECT_TRUE(limits.admit("a", evict));
  EXPECT_TRUE(evict.empty());
  // An evicted one whose request comes in before its close stays.
  limits.settled(h(1));
  EXPECT_FALSE(limits.is_pending(h(1)));
  // Of three, h(0) was closed and h(1) settled, which leaves h(2).
  EXPECT_EQ(limits.pending_of("a"), 1);
}

// With room for three pending in total, c is the oldest at t0, then b at 1 s and a at 2 s. Once c
// is settled and d has opened at 3 s, the pending ones are a, b and d, so e's attempt picks b.
TEST(PeerLimitsTest, BeyondThePendingTotalItIsRefusedAndTheOldestPendingOfAnyAddressMakesRoom) {
  PeerLimits limits({10, 10, 3, 5s});
  const Clock::time_point t0 = Clock::now();
  std::vector<const void*> evict;
  const char* groups[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(limits.admit(groups[i], evict));
    limits.opened(h(i), groups[i], t0 + std::chrono::seconds(2 - i));  // c oldest
  }
  limits.settled(h(2));  // settled ones are never evicted
  ASSERT_TRUE(limits.admit("d", evict));
  EXPECT_TRUE(evict.empty()) << "two pending of three";
  limits.opened(h(3), "d", t0 + 3s);
  EXPECT_FALSE(limits.admit("e", evict));
  EXPECT_EQ(evict, std::vector<const void*>{h(1)});
  EXPECT_EQ(limits.pending(), 3u);
  limits.closed(h(1));
  EXPECT_TRUE(limits.admit("e", evict));
}

// The deadline is 5 s after opened(), and reaching it exactly is enough: h(0) is due at 5 s and
// h(1), opened at 2 s, at 7 s.
TEST(PeerLimitsTest, PendingConnectionsAreDueAtTheDeadlineEvictedOnesAtOnceSettledOnesNever) {
  PeerLimits limits({10, 2, 10, 5s});
  const Clock::time_point t0 = Clock::now();
  limits.opened(h(0), "a", t0);
  limits.opened(h(1), "a", t0 + 2s);
  limits.opened(h(2), "b", t0);
  limits.settled(h(2));
  EXPECT_TRUE(limits.due(t0 + 4900ms).empty());
  EXPECT_EQ(limits.due(t0 + 5s), std::vector<const void*>{h(0)});
  std::vector<const void*> both = limits.due(t0 + 7s);
  // Sorted first, so the test does not depend on the order in which due() lists them.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<const void*>{h(0), h(1)}));
  EXPECT_FALSE(limits.is_pending(h(2)));
  limits.settled(h(7));  // unknown: nothing happens
  EXPECT_EQ(limits.connections(), 3u);
  // An evicted connection is due at once, until it is gone.
  std::vector<const void*> evict;
  // The address has two pending and may have two, so h(0) is marked for eviction. That makes it
  // due at 1 s, long before its deadline at 5 s.
  ASSERT_FALSE(limits.admit("a", evict));
  ASSERT_EQ(evict, std::vector<const void*>{h(0)});
  EXPECT_EQ(limits.due(t0 + 1s), std::vector<const void*>{h(0)});
  EXPECT_TRUE(limits.anything_unsettled());
  limits.closed(h(0));
  limits.closed(h(1));
  EXPECT_TRUE(limits.due(t0 + 1s).empty());
  EXPECT_FALSE(limits.anything_unsettled()) << "only the settled one is left";
}

// The peak outlives the connections that made it: all forty are closed before it is read. Reading
// it also resets it.
TEST(PeerLimitsTest, ThePendingPeakIsReportedOnceAndStartsAgain) {
  PeerLimits limits({100, 100, 100, 5s});
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 40; ++i) limits.opened(h(i), "a", t0);
  for (int i = 0; i < 40; ++i) limits.closed(h(i));
  EXPECT_EQ(limits.take_pending_peak(), 40u);
  EXPECT_EQ(limits.take_pending_peak(), 0u);
}

struct KeyCase {
  const char* text;
  bool ok;
  const char* error_part;
};

// Values outside the range are refused, not clamped. A unit after the digits is refused as well,
// and so is a number too large for 64 bits, which must not wrap round into the range.
TEST(PeerLimitSettingsKeys, ParseInTheirRangesAndRefuseTheRest) {
  const KeyCase cases[] = {
      {"max_connections_per_address = 8\nrequest_timeout = 2\nidle_slot_timeout = 1\n", true, ""},
      {"max_connections_per_address = 1\n", false, "max_connections_per_address: \"1\" is not a number from 2 to 1000"},
      {"request_timeout = 0\n", false, "request_timeout: \"0\" is not a number from 1 to 60"},
      {"request_timeout = 5s\n", false, "request_timeout: \"5s\""},
      {"idle_slot_timeout = \n", false, "idle_slot_timeout: \"\""},
      {"idle_slot_timeout = 99999999999999999999\n", false, "idle_slot_timeout"},
  };
  for (const KeyCase& c : cases) {
    ServerConfig config;
    std::string error;
    EXPECT_EQ(config_parse("t.conf", c.text, config, error), c.ok) << c.text;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    // The stored values are compared only for the accepted row; after a refusal the content of
    // config is not examined.
    if (c.ok) {
      EXPECT_EQ(config.max_connections_per_address, 8);
      EXPECT_EQ(config.request_timeout_s, 2);
      EXPECT_EQ(config.idle_slot_timeout_s, 1);
    }
  }
  ServerConfig defaults;
  std::string error;
  ASSERT_TRUE(config_parse("t.conf", "", defaults, error));
  // Pins the defaults, in seconds for the two timeouts, so changing one in ServerConfig means
  // changing it here.
  EXPECT_EQ(defaults.max_connections_per_address, 32);
  EXPECT_EQ(defaults.request_timeout_s, 5);
  EXPECT_EQ(defaults.idle_slot_timeout_s, 30);
}

}  // namespace
