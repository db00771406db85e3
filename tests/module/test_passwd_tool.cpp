// mv_wss_passwd and the server's reading of what it writes.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mv_credentials.h"
#include "test_support.h"

// Runs the password tool as a child process on a user file in a temporary directory, then loads
// that file through Credentials to see which name and password pairs it accepts. passwd() feeds
// the arguments and standard input and hands back the exit status. verifies() loads the file anew
// on each call, so a check sees what the last run left on disk. Order matters in the first test:
// each change builds on the users left by the one before.
extern char** environ;

namespace {

// Runs the tool with `args`, `input` on its standard input; its exit status.
int passwd(const std::vector<std::string>& args, const std::string& input = "") {
  // The tool may refuse and exit before it reads its input: the write then
  // fails with EPIPE instead of ending the test program.
  static const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipe_ignored;
  std::vector<std::string> all = {MVWSS_PASSWD_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers borrow the strings' own buffers, so `all` must be complete before this loop and
  // must outlive the spawn.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2];
  // Close-on-exec leaves the child only the copy on descriptor 0. With an inherited write end it
  // could wait for an end of input that never comes.
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (rc == 0 && !input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which matches none of the expected statuses 0, 1 and 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool verifies(const std::string& file, const std::string& pair) {
  Credentials c;
  std::string error;
  // A file that fails to load also gives false, so a rejected old password is checked together
  // with a pair that must still pass.
  return c.load(file, error) && c.verify(pair);
}

TEST(PasswdTool, AddsChangesAndRemovesUsersTheServerThenReads) {
  testsupport::TempDir dir;
  const std::string file = dir.file("users");
  ASSERT_EQ(passwd({"-f", file, "add", "admin"}, "first pw\n"), 0);
  ASSERT_EQ(passwd({"-f", file, "add", "viewer"}, "v\n"), 0);
  EXPECT_TRUE(verifies(file, "admin:first pw"));
  EXPECT_TRUE(verifies(file, "viewer:v"));

  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds hashes: owner only";

  ASSERT_EQ(passwd({"-f", file, "add", "admin"}, "second\n"), 0);
  EXPECT_FALSE(verifies(file, "admin:first pw"));
  EXPECT_TRUE(verifies(file, "admin:second"));
  EXPECT_TRUE(verifies(file, "viewer:v"));

  ASSERT_EQ(passwd({"-f", file, "remove", "admin"}), 0);
  EXPECT_FALSE(verifies(file, "admin:second"));
  EXPECT_TRUE(verifies(file, "viewer:v"));
}

TEST(PasswdTool, RefusesWhatItCannotDo) {
  testsupport::TempDir dir;
  const std::string file = dir.file("users");
  EXPECT_EQ(passwd({"-f", file, "remove", "nobody"}), 1);
  EXPECT_EQ(passwd({"-f", file, "add", "a:b"}, "pw\n"), 1);
  EXPECT_EQ(passwd({"-f", file, "add", "admin"}, ""), 1) << "no password";
  EXPECT_EQ(passwd({"-f", file, "add", "admin"}, "\n"), 1) << "empty password";
  // Status 2 is expected for an unknown command or an incomplete command line, 1 for a well-formed
  // request that cannot be carried out.
  EXPECT_EQ(passwd({"-f", file, "rename", "admin"}), 2);
  EXPECT_EQ(passwd({"add"}), 2);
  EXPECT_EQ(passwd({"-f", dir.file("no/such/dir/users"), "add", "admin"}, "pw\n"), 1);
}

}  // namespace
