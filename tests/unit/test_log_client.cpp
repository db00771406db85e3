// Client text in log lines: printable and bounded; repeated lines from one
// peer summarised (the limiter, with the clock given by the test).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "mv_log_limit.h"
#include "mv_log_text.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = LogRepeatLimiter::Clock;

TEST(LogText, ClientTextIsPrintableAndBounded) {
  using mv_log_text::printable;
  using mv_log_text::Quotes;
  struct Case {
    std::string in;
    Quotes quotes;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text", Quotes::KEEP, "plain text"},
      {"a\nforged line\r", Quotes::KEEP, "a?forged line?"},
      {std::string("nul\0tab\t\x1b[31m", 13), Quotes::KEEP, "nul?tab??[31m"},
      {"caf\xc3\xa9 \x7f", Quotes::KEEP, "caf?? ?"},
      {R"({"action":"notify"})", Quotes::KEEP, R"({"action":"notify"})"},
      {R"(he said "hi")", Quotes::REPLACE, "he said ?hi?"},
      {std::string(128, 'x'), Quotes::KEEP, std::string(128, 'x')},
      {std::string(129, 'x'), Quotes::KEEP, std::string(128, 'x') + "..."},
      {std::string(100000, '\n'), Quotes::KEEP, std::string(128, '?') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.in, c.quotes), c.out) << c.in.substr(0, 40);
}

struct Limiter : ::testing::Test {
  LogRepeatLimiter limiter{LogRepeatLimiter::Settings{3, 10s, 3}};
  Clock::time_point t0 = Clock::now();
  std::vector<std::string> summaries;

  // How many of n lines of `kind` from `peer` at `at` are to be written.
  int written(int n, const char* kind, const char* peer, Clock::time_point at) {
    int w = 0;
    for (int i = 0; i < n; ++i) w += limiter.admit(kind, peer, at, summaries) ? 1 : 0;
    return w;
  }
};

TEST_F(Limiter, AFloodFromOnePeerIsCutToTheBurstAndSummarised) {
  EXPECT_EQ(written(200, "bad", "10.0.0.1", t0), 3);
  EXPECT_TRUE(summaries.empty());
  // Within the interval: still held back, no summary yet.
  EXPECT_EQ(written(1, "bad", "10.0.0.1", t0 + 9s), 0);
  EXPECT_TRUE(summaries.empty());
  // The interval is over: the summary comes before the next line, which
  // starts a new interval.
  EXPECT_EQ(written(1, "bad", "10.0.0.1", t0 + 10s), 1);
  EXPECT_EQ(summaries, std::vector<std::string>{"198 more like this from 10.0.0.1: bad"});
}

TEST_F(Limiter, KindsAndPeersAreCountedApart) {
  EXPECT_EQ(written(5, "bad", "10.0.0.1", t0), 3);
  EXPECT_EQ(written(5, "closed", "10.0.0.1", t0), 3);
  EXPECT_EQ(written(5, "bad", "10.0.0.2", t0), 3);
  // The table is full (three pairs): later addresses share "other
  // addresses", and its burst.
  EXPECT_EQ(written(2, "bad", "10.0.0.3", t0), 2);
  EXPECT_EQ(written(2, "bad", "10.0.0.4", t0), 1);
  limiter.flush(t0 + 10s, summaries);
  EXPECT_EQ(summaries.size(), 4u);
  EXPECT_NE(std::find(summaries.begin(), summaries.end(), "1 more like this from other addresses: bad"),
            summaries.end());
  // Flushed: nothing is due twice.
  summaries.clear();
  limiter.flush(t0 + 30s, summaries);
  EXPECT_TRUE(summaries.empty());
}

TEST_F(Limiter, AQuietPeerIsNotSummarised) {
  EXPECT_EQ(written(3, "bad", "10.0.0.1", t0), 3);
  limiter.flush(t0 + 10s, summaries);
  EXPECT_TRUE(summaries.empty());
  EXPECT_EQ(written(3, "bad", "10.0.0.1", t0 + 11s), 3);
}

// The program's own limiter writes summaries at notice level.
TEST(LogClient, TheProgramsLinesGoThroughTheLimiter) {
  testsupport::LogCapture logs;
  for (int i = 0; i < 50; ++i) mv_log_client::line(mv_log::NOTICE, "unit test kind", "192.0.2.7", "a client line");
  EXPECT_EQ(logs.count("a client line", mv_log::NOTICE), LogRepeatLimiter::Settings{}.burst);
}

}  // namespace
