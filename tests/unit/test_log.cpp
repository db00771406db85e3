// The logging layer: formatting that never throws, whole lines on stdout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "mvr_log.h"
#include "test_support.h"

// Checks the formatter's results directly and the logger by two routes: a capture object that
// collects each message with its level, and the real stdout pointed at a temporary file that is
// read back. The stdout tests change state shared by the whole process: descriptor 1, the logger's
// stdout switch and, in one of them, the level threshold. Each therefore saves what it replaces
// and puts it back before reading the file.
TEST(FmtToString, FormatsPrintfStyle) {
  EXPECT_EQ(fmtToString("(%s) reg: 0x%x id:%d, try #%d", "event_thread", 0xe854, 7, 5),
            "(event_thread) reg: 0xe854 id:7, try #5");
  EXPECT_EQ(fmtToString("%04x|%u|%%", 0xd8, 16u), "00d8|16|%");
  // A std::string goes straight to %s here, which plain printf does not allow.
  EXPECT_EQ(fmtToString("%s", std::string("text")), "text");
}

TEST(FmtToString, BadFormatsBecomeTextInsteadOfThrowing) {
  std::string missing_arg = fmtToString("%d and %d", 1);
  // rfind with start position 0 can match only at the very beginning, so this is a starts-with
  // test; the wording after the prefix is left open.
  EXPECT_EQ(missing_arg.rfind("Format Error: ", 0), 0u) << missing_arg;
  std::string bad_spec = fmtToString("%", 1);
  EXPECT_EQ(bad_spec.rfind("Format Error: ", 0), 0u) << bad_spec;
}

TEST(Logger, HookSeesLevelAndTextWithoutNewline) {
  testsupport::LogCapture cap;
  logMsg(4, "Unable to Connect\n");
  logTagMsg("src/x.cpp", 12, "traced");
  // The 2 is an errno value, ENOENT, whose system text is expected in the message, logged at level
  // 3.
  mv_error_log_unlikely("int f()", 34, 2);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].text, "Unable to Connect");
  EXPECT_EQ(lines[1].text, "src/x.cpp:12: traced");
  EXPECT_EQ(lines[2].level, 3);
  EXPECT_EQ(lines[2].text, "int f():34: error 2(No such file or directory)");
}

// Lines from many threads arrive on stdout whole, one per call.
TEST(Logger, StdoutLinesNeverInterleave) {
  testsupport::TempDir dir;
  std::string path = dir.file("out.txt");
  // Empties stdio's buffer first, so earlier output goes to the old stdout and not into the file.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), STDOUT_FILENO);
  loggerUseStdout(1);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        logMsg(6, fmtToString("thread %d line %d %s", t, i, std::string(200, char('a' + t))));
    });
  for (auto& th : threads) th.join();
  loggerUseStdout(0);
  // Descriptor 1 gets its old target back before the saved copy is closed; closing first would
  // lose the only way back.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  fclose(f);

  std::ifstream in(path);
  std::string line;
  std::set<std::string> seen;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    auto pos = line.find("[INFO] thread ");
    ASSERT_NE(pos, std::string::npos) << line;
    // "[INFO] thread " is 14 characters long, so this reads the thread number, a single digit as
    // long as kThreads is at most 10.
    int t = line[pos + 14] - '0';
    // The tail must be one thread's letter throughout: for thread 2, 200 times 'c'. A foreign
    // fragment there would show.
    ASSERT_EQ(line.substr(line.size() - 200), std::string(200, char('a' + t))) << line;
    seen.insert(line.substr(pos));
  }
  EXPECT_EQ(n, kThreads * kEach);
  // With 2000 lines read, 2000 distinct ones mean that none was lost or doubled.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// The level threshold: what reaches stdout, by level, at the default
// threshold and with debug asked for. The test hook sees every line.
TEST(Logger, LevelThresholdDecidesWhatIsWritten) {
  struct Case {
    int threshold;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {6, {"[ERR] error line", "[WARN] warning line", "[INFO] info line"}},
      {7, {"[ERR] error line", "[WARN] warning line", "[INFO] info line", "[DEBUG] debug line",
           "[DEBUG] src/x.cpp:7: trace line"}},
      {3, {"[ERR] error line"}},
  };
  const int saved_level = loggerLevel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    testsupport::TempDir dir;
    const std::string path = dir.file("out.txt");
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    dup2(fileno(f), STDOUT_FILENO);
    loggerUseStdout(1);
    loggerSetLevel(c.threshold);
    EXPECT_EQ(logLevelOn(7), c.threshold >= 7);
    logMsg(3, "error line");
    logMsg(4, "warning line");
    logMsg(6, "info line");
    logMsg(7, "debug line");
    // Tagged lines count as debug, so this one is expected only at threshold 7.
    logTagMsg("src/x.cpp", 7, "trace line");
    loggerSetLevel(saved_level);
    loggerUseStdout(0);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    fclose(f);
    std::ifstream in(path);
    std::vector<std::string> lines;
    // Drops whatever precedes the level tag, leaving text that can be compared exactly.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find('[')));
    EXPECT_EQ(lines, c.written);
  }
}

TEST(Logger, LevelsParseAsNumbersOrNames) {
  const std::vector<std::pair<std::string, int>> good = {
      {"0", 0}, {"7", 7}, {"error", 3}, {"err", 3}, {"warning", 4}, {"warn", 4}, {"info", 6}, {"debug", 7}, {"trace", 7}};
  for (const auto& [text, level] : good) {
    int parsed = -1;
    EXPECT_TRUE(loggerParseLevel(text, parsed)) << text;
    EXPECT_EQ(parsed, level) << text;
  }
  // "8" and "-1" lie just outside 0 to 7, "DEBUG" shows that names are case-sensitive, and "66"
  // that extra digits are not ignored.
  for (const std::string bad : {"", "8", "-1", "DEBUG", "loud", "66"}) {
    int parsed = -1;
    EXPECT_FALSE(loggerParseLevel(bad, parsed)) << bad;
  }
}
