// The credentials door with its worker thread, in-process: the slow hash
// off the caller's thread, the same cost for an unknown user as for a
// wrong password, remembered verdicts, the slow-down per address and user
// that never holds back a verified pair, and the bounds on hashes waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "mv_auth_door.h"
#include "mv_auth_worker.h"
#include "mv_credentials.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Verdict = AuthDoor::Verdict;

class AuthDoorTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  Credentials credentials;
  std::atomic<int> wakes{0};

  void SetUp() override {
    const std::string path = dir.file("users");
    ASSERT_TRUE(testsupport::write_text_file(path, "admin:" + testsupport::cheap_password_hash("pw") +
                                                       "\nviewer:" + testsupport::cheap_password_hash("see") + "\n"));
    std::string error;
    ASSERT_TRUE(credentials.load(path, error)) << error;
  }

  std::function<void()> waker() {
    return [this] { wakes.fetch_add(1); };
  }

  // Collects until the verdict of `ticket` has come (bounded).
  static AuthDoor::Outcome await(AuthDoor& door, uint64_t ticket, std::vector<AuthDoor::Outcome>* others = nullptr) {
    AuthDoor::Outcome found;
    bool seen = false;
    testsupport::wait_until([&] {
      for (const AuthDoor::Outcome& o : door.collect()) {
        if (o.ticket == ticket) {
          found = o;
          seen = true;
        } else if (others != nullptr) {
          others->push_back(o);
        }
      }
      return seen;
    });
    EXPECT_TRUE(seen) << "no verdict for ticket " << ticket;
    return found;
  }

  // One pair through the door until its verdict: true when it passed.
  bool try_pair(AuthDoor& door, const std::string& peer, const std::string& pair) {
    const AuthDoor::Decision d = door.decide(peer, pair);
    if (d.verdict != Verdict::Pending) return d.verdict == Verdict::Pass;
    return await(door, d.ticket).ok;
  }
};

std::chrono::microseconds median(std::vector<std::chrono::microseconds> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST_F(AuthDoorTest, AnUnknownUserCostsTheWorkerWhatAWrongPasswordCosts) {
  // The durations the worker reports for its hashes, alternating, so load
  // from elsewhere falls on both alike. Without the dummy hash an unknown
  // user would cost microseconds against the hash's milliseconds.
  AuthWorker worker(waker(), 64, 0ms);
  std::vector<std::chrono::microseconds> unknown, wrong;
  constexpr int ROUNDS = 15;
  for (int i = 0; i < ROUNDS; ++i) {
    for (const std::string& pair : {"nobody" + std::to_string(i) + ":pw", "admin:wrong" + std::to_string(i)}) {
      bool known = false;
      const std::string& hash = credentials.hash_for(pair, known);
      ASSERT_TRUE(worker.post(AuthJob{static_cast<uint64_t>(i), pair, hash, known}));
      std::vector<AuthVerdict> got;
      ASSERT_TRUE(testsupport::wait_until([&] {
        got = worker.take_verdicts();
        return !got.empty();
      }));
      EXPECT_FALSE(got[0].ok) << pair;
      (known ? wrong : unknown).push_back(got[0].hashing);
    }
  }
  const double ratio = static_cast<double>(median(unknown).count()) / static_cast<double>(median(wrong).count());
  EXPECT_GT(ratio, 0.5) << "unknown " << median(unknown).count() << " us, wrong password " << median(wrong).count()
                        << " us";
  EXPECT_LT(ratio, 2.0) << "unknown " << median(unknown).count() << " us, wrong password " << median(wrong).count()
                        << " us";
  EXPECT_GE(wakes.load(), 2 * ROUNDS);
}

TEST_F(AuthDoorTest, VerdictsAreTheSameForAnUnknownUserAndAWrongPasswordAndAreRemembered) {
  AuthDoor door(credentials, waker(), AuthDoor::Limits{});
  EXPECT_EQ(door.decide("10.0.0.1", "").verdict, Verdict::Refused) << "no credentials: no hash";
  EXPECT_FALSE(try_pair(door, "10.0.0.1", "nobody:pw"));
  EXPECT_FALSE(try_pair(door, "10.0.0.2", "admin:wrong"));
  EXPECT_TRUE(try_pair(door, "10.0.0.3", "admin:pw"));
  EXPECT_TRUE(try_pair(door, "10.0.0.3", "viewer:see"));
  // Judged pairs are answered at once, from any address.
  EXPECT_EQ(door.decide("10.0.0.9", "admin:pw").verdict, Verdict::Pass);
  EXPECT_EQ(door.decide("10.0.0.9", "admin:wrong").verdict, Verdict::Refused);
  EXPECT_EQ(door.decide("10.0.0.9", "nobody:pw").verdict, Verdict::Refused);
}

TEST_F(AuthDoorTest, OnePairIsHashedOnceHoweverManyRequestsCarryIt) {
  AuthDoor::Limits slow;
  slow.extra_delay = 300ms;
  AuthDoor door(credentials, waker(), slow);
  const AuthDoor::Decision first = door.decide("10.0.0.1", "admin:pw");
  ASSERT_EQ(first.verdict, Verdict::Pending);
  for (int i = 0; i < 5; ++i) {
    const AuthDoor::Decision again = door.decide("10.0.0.1", "admin:pw");
    EXPECT_EQ(again.verdict, Verdict::Pending);
    EXPECT_EQ(again.ticket, first.ticket);
  }
  EXPECT_TRUE(await(door, first.ticket).ok);
}

TEST_F(AuthDoorTest, AGuesserNeverHoldsBackAVerifiedPairNorAnotherUserOfTheSameAddress) {
  AuthDoor door(credentials, waker(), AuthDoor::Limits{});
  const std::string shared = "192.0.2.7";  // a NAT in front of owner and guesser
  ASSERT_TRUE(try_pair(door, shared, "admin:pw"));
  // Guesses at the owner's own user name from the owner's address, as
  // fast as the slow-down lets them be hashed, and many more refused
  // while it waits.
  int hashed = 0;
  const auto t0 = AuthThrottle::Clock::now();  // all within the first wait
  for (int i = 0; i < 200; ++i) {
    const AuthDoor::Decision d = door.decide(shared, "admin:guess" + std::to_string(i), t0);
    if (d.verdict == Verdict::Pending) {
      EXPECT_FALSE(await(door, d.ticket).ok);
      ++hashed;
    } else {
      EXPECT_EQ(d.verdict, Verdict::Refused);
    }
    // The owner's verified pair passes at once, whatever the count says.
    ASSERT_EQ(door.decide(shared, "admin:pw", t0).verdict, Verdict::Pass) << "after guess " << i;
  }
  EXPECT_EQ(hashed, 1) << "the guesses after the first came within its wait";
  // A first login of another user from the same address is not slowed.
  EXPECT_TRUE(try_pair(door, shared, "viewer:see"));
  // The guessed user from another address is not slowed either.
  EXPECT_EQ(door.decide("198.51.100.1", "admin:other").verdict, Verdict::Pending);
}

TEST_F(AuthDoorTest, TheWaitPerAddressAndUserDoublesAndEnds) {
  AuthDoor door(credentials, waker(), AuthDoor::Limits{});
  const auto t0 = AuthThrottle::Clock::now();
  const AuthDoor::Decision d = door.decide("10.0.0.1", "admin:a", t0);
  ASSERT_EQ(d.verdict, Verdict::Pending);
  // The verdict is counted at the time it is collected.
  std::vector<AuthDoor::Outcome> got;
  ASSERT_TRUE(testsupport::wait_until([&] {
    for (const auto& o : door.collect(t0)) got.push_back(o);
    return !got.empty();
  }));
  EXPECT_EQ(door.decide("10.0.0.1", "admin:b", t0 + 249ms).verdict, Verdict::Refused);
  EXPECT_EQ(door.decide("10.0.0.1", "nobody:b", t0 + 249ms).verdict, Verdict::Pending) << "another user name";
  const AuthDoor::Decision second = door.decide("10.0.0.1", "admin:b", t0 + 250ms);
  ASSERT_EQ(second.verdict, Verdict::Pending);
  got.clear();
  ASSERT_TRUE(testsupport::wait_until([&] {
    for (const auto& o : door.collect(t0 + 250ms))
      if (o.ticket == second.ticket) got.push_back(o);
    return !got.empty();
  }));
  EXPECT_EQ(door.decide("10.0.0.1", "admin:c", t0 + 749ms).verdict, Verdict::Refused);
  EXPECT_NE(door.decide("10.0.0.1", "admin:c", t0 + 750ms).verdict, Verdict::Refused);
}

TEST_F(AuthDoorTest, HashesWaitingAreBoundedPerAddressAndInAll) {
  AuthDoor::Limits limits;
  limits.per_address = 2;
  limits.queued = 4;
  limits.extra_delay = 2000ms;  // keeps the first jobs on the worker while the test fills the queue
  AuthDoor door(credentials, waker(), limits);
  EXPECT_EQ(door.decide("10.0.0.1", "admin:1").verdict, Verdict::Pending);
  EXPECT_EQ(door.decide("10.0.0.1", "viewer:1").verdict, Verdict::Pending);
  EXPECT_EQ(door.decide("10.0.0.1", "nobody:1").verdict, Verdict::Busy) << "a third from one address";
  EXPECT_EQ(door.decide("10.0.0.2", "admin:2").verdict, Verdict::Pending);
  EXPECT_EQ(door.decide("10.0.0.3", "admin:3").verdict, Verdict::Pending);
  EXPECT_EQ(door.decide("10.0.0.4", "admin:4").verdict, Verdict::Busy) << "the queue is full";
  // An unverified owner meets the same bound (try again soon).
  EXPECT_EQ(door.decide("10.0.0.5", "admin:pw").verdict, Verdict::Busy);
}

}  // namespace
