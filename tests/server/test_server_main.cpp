// The mv_wss program as a whole, run as a real process: command line, the
// start-up failure path, shutdown on signals, the HTTP file server, the
// protocol table as clients see it, and the service loop's idle cost.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "mv_cs_regs.h"
#include "server_fixture.h"

using namespace std::chrono_literals;
using testsupport::http_get;
using testsupport::OutStream;
using testsupport::tcp_port_open;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

// The whole of stderr is compared with this list, line by line and in order, so a changed option,
// a reordered line or different column spacing fails the help test. An edit to the server's help
// text has to be repeated here.
const std::vector<std::string> USAGE = {
    "Usage: mv_wss [options]",
    "  Options:",
    "  --help, -h                  Display this help message",
    "  --debug, -d <level>         Set debug output detail level",
    "  --wssport, -w <port>        Websockets listen port",
    "  --ssl, -s                   Use SSL on Websockets sessions",
    "  --ip-cs, -i <address>       IP Address of Camera Server",
    "  --port-cs, -p <port>        IP port for Camera Server",
    "  --local-cs, -l 0|1          '1' Camera Server on localhost; '0' Camera Server on remote host",
    "  --allow-non-ssl, -a         --",
    "  --libev, -e                 --",
    "  --resource_path, -r         --",
};

// Both messages are logged at notice level: a test that expects them has to start the server with
// a -d mask that holds bit 4, such as 7, or their absence proves nothing.
constexpr const char* CONTEXT_CREATED = "Successfully Created MVWSS Context";
constexpr const char* EXITING = "MV WSS Exiting";
// The path the server's Camera Server client binds. The tests use it two ways: its absence shows
// that the client was not started, and a directory put there makes the bind fail.
constexpr const char* CS_SOCKET_FILE = "/tmp/wss-mrp.queue";

// Builds the trace label of a case. The space goes in only once the string has content, so {"-d",
// "7"} gives "-d 7" and an empty list gives an empty label.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// lstat does not follow symbolic links, so a dangling link counts as existing too. An error of any
// kind reads as absent.
bool exists(const char* path) {
  struct stat st{};
  return lstat(path, &st) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Command line

TEST_F(ServerTest, HelpPrintsTheUsageToStderrAndExitsOneWithoutConnecting) {
  // Help has to win wherever it stands: alone, between other options with their arguments, or
  // after a debug mask that is itself valid.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--help"}, {"-w", "9000", "-h", "-d", "7"}, {"-d", "0x1f", "--help"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    // spawn_server is used instead of start_server because this process is expected to end by
    // itself, not to come up and listen.
    spawn_server(args);
    ASSERT_TRUE(server->wait_exit(stop_timeout)) << server->output();
    EXPECT_EQ(server->exit_code(), 1);
    // Comparing the complete list, not searching for a line, also catches a diagnostic printed
    // before or after the usage text.
    EXPECT_EQ(server->texts(OutStream::Stderr), USAGE);
    EXPECT_TRUE(server->texts(OutStream::Stdout).empty()) << server->output();
    EXPECT_FALSE(exists(CS_SOCKET_FILE)) << "the Camera Server client was started";
  }
}

// -d takes decimal, 0x hexadecimal and 0-prefixed octal; lws notices (mask
// bit 4) are shown only when the mask has that bit, which the default 3
// does not.
TEST_F(ServerTest, DebugMaskDecidesWhetherNoticesAreLogged) {
  struct Case {
    std::vector<std::string> args;
    // True when the mask that results from args holds bit 4, the one for notices.
    bool notices;
  };
  // The prefixes are told apart by bit 4: 0x1f is 31 = 16+8+4+2+1 and holds it; 017 is octal 15 =
  // 8+4+2+1 and holds it, while decimal 17 = 16+1 would not. No option at all leaves the default 3
  // = 2+1.
  const std::vector<Case> cases = {
      {{}, false},
      {{"-d", "0x1f"}, true},
      {{"-d", "017"}, true},
      {{"-d", "4"}, true},
      {{"-d", "0x4"}, true},      // hexadecimal: read as decimal it would be 0
      {{"-d", "012"}, false},     // octal 10 (error, warning, info); decimal 12 would hold 4
      {{"-d", "3"}, false},
      {{"--debug", "7"}, true},
      {{"-d", "7", "-d", "3"}, false},  // the last occurrence wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ASSERT_TRUE(start_server(c.args));
    // The counts below need the finished output, since the exit message is logged during shutdown.
    // Stopping here also frees the port for the next case.
    ASSERT_TRUE(server->stop(stop_timeout)) << server->output();
    EXPECT_EQ(server->exit_code(), 0);
    // A visible notice must appear exactly once, so a message logged twice fails as well as a
    // missing one.
    EXPECT_EQ(server->count_text(CONTEXT_CREATED), c.notices ? 1 : 0) << server->output();
    EXPECT_EQ(server->count_text(EXITING), c.notices ? 1 : 0) << server->output();
  }
}

// Every case checks both sides: the expected port serves the index page, and the other ports of
// the table are closed. A server that listened on the default in addition to the chosen port would
// fail.
TEST_F(ServerTest, ListensOnPort7681UnlessToldOtherwise) {
  struct Case {
    std::vector<std::string> args;
    int port;
  };
  // In the last case -w is given twice and the later value counts: 9002 must serve while 9000
  // stays closed.
  const std::vector<Case> cases = {
      {{}, 7681},
      {{"-w", "9000"}, 9000},
      {{"--wssport", "9001"}, 9001},
      {{"-w", "9000", "-w", "9002"}, 9002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ASSERT_TRUE(start_server(c.args, c.port));
    EXPECT_EQ(http_get(c.port, "/").body, INDEX_HTML);
    for (int other : {7681, 9000, 9001, 9002})
      if (other != c.port) {
        // For the case on 9002 this probes 7681, 9000 and 9001. The result depends on the previous
        // case's server being gone, which the stop at the end of each pass sees to.
        EXPECT_FALSE(tcp_port_open(other)) << "port " << other;
      }
    ASSERT_TRUE(server->stop(stop_timeout));
    EXPECT_EQ(server->exit_code(), 0);
  }
}

// The Camera Server link is named after -i; -p, -l, -s, -e, -a,
// --resource_path, unknown options and a missing argument change nothing
// else (getopt's diagnostics aside).
TEST_F(ServerTest, CameraServerAddressAndIgnoredOptions) {
  struct Case {
    std::vector<std::string> args;
    // The complete log line expected exactly once, address and port included.
    std::string connected;
  };
  // The prefix ends in a space and the case without an address adds " using Port 3956", so two
  // spaces before "using" are expected there: the empty address stands between them.
  const std::string prefix = "MV WSS Connected to Camera Server on ";
  // The last case shows that -p 9000 does not reach the link, which still reports 3956. Its -w
  // stands at the very end so that getopt finds no argument for it.
  const std::vector<Case> cases = {
      {{}, prefix + " using Port 3956"},
      {{"-i", "l"}, prefix + "Local Connection using Port 0"},
      {{"--ip-cs", "camhost"}, prefix + "camhost using Port 3956"},  // a host name: local transport
      {{"-p", "9000", "-l", "1", "-s", "-e", "-a", "--resource_path", "x", "stray", "-x", "-w"},
       prefix + " using Port 3956"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    // Mask 7 includes notices, which makes the connection line visible. It goes in front so that
    // the case's own arguments keep their order and a trailing -w remains last.
    std::vector<std::string> args = {"-d", "7"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(start_server(args));
    // Serving on PORT also shows that the -w without an argument left the listen port at its
    // default.
    EXPECT_EQ(http_get(PORT, "/index.html").body, INDEX_HTML);
    ASSERT_TRUE(server->stop(stop_timeout));
    EXPECT_EQ(server->exit_code(), 0);
    EXPECT_EQ(server->count_text(c.connected), 1) << server->output();
  }
  // getopt_long's own diagnostics for the last case.
  EXPECT_EQ(server->count_containing("invalid option -- 'x'"), 1) << server->output();
  // After the loop, server still refers to the last case's process, and its collected output can
  // be read although it has ended.
  EXPECT_EQ(server->count_containing("option requires an argument -- 'w'"), 1) << server->output();
}

// ---------------------------------------------------------------------------
// Start-up failure

// The Camera Server client cannot bind its socket when a non-empty
// directory holds the path: the connection fails.
TEST_F(ServerTest, CameraServerConnectionFailureEndsWithStatusZero) {
  // Writing a file below the socket path turns the path into a directory. unlink does not remove a
  // directory, and rmdir does not remove one with content, so the name stays taken.
  ASSERT_TRUE(testsupport::ServerSandbox::write_file(std::string(CS_SOCKET_FILE) + "/keep", "x"));
  // The process is expected to give up during start-up, so there is no listening port to wait for.
  spawn_server({"-d", "7"});
  ASSERT_TRUE(server->wait_exit(stop_timeout)) << server->output();
  // The failed connection still ends with status 0, so the status cannot tell it from a normal
  // run. The log lines checked below can.
  EXPECT_EQ(server->exit_code(), 0);
  const int error = server->find_line("Unable to Connect to MV Camera Server Return Code:  2");
  const int exiting = server->find_line(EXITING);
  // This has to be an ASSERT: the index is used on the next line, and a negative one converted to
  // size_t would reach far outside the list.
  ASSERT_GE(error, 0) << server->output();
  EXPECT_EQ(server->lines()[static_cast<size_t>(error)].level, "ALERT");  // lws error level 1
  // The exit message must follow the error. A missing exit line, found at a negative index, fails
  // here too.
  EXPECT_GT(exiting, error);
  EXPECT_EQ(server->count_containing("Unable to Connect"), 1);
  EXPECT_EQ(server->count_containing("MV WSS Connected"), 0);
  // Mask 7 would show this notice, so a count of zero means that the failed connection ends the
  // start before the context is created. The closed port below agrees with that.
  EXPECT_EQ(server->count_text(CONTEXT_CREATED), 0) << server->output();
  EXPECT_FALSE(tcp_port_open(PORT));
}

// ---------------------------------------------------------------------------
// Shutdown on signals

struct SignalCase {
  int sig;
  // With a client, one request has been answered before the signal is sent, so the signal meets an
  // established session and not a handshake.
  bool client_connected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of SignalCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << "signal " << c.sig << (c.client_connected ? " with a client" : " idle");
}

// WithParamInterface adds just the parameter. TestWithParam would bring in ::testing::Test a
// second time, beside the one ServerTest is built on.
class ServerSignalTest : public ServerTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(ServerSignalTest, EndsTheLoopLogsTheSignalAndExitsZero) {
  const SignalCase c = GetParam();
  // The variable is set in the test process before the start so that the server inherits it, and
  // removed afterwards so that later servers do not.
  setenv("MV_WSS_LOG_LEVEL", "debug", 1);  // the signal line is a trace line
  ASSERT_TRUE(start_server({"-d", "7"}));
  unsetenv("MV_WSS_LOG_LEVEL");
  // Declared outside the condition so that the connection stays open through the signal and can be
  // checked for closing at the end.
  WsClient client;
  if (c.client_connected) {
    ASSERT_TRUE(client.connect(PORT, "mv-mrp-protocol")) << client.error();
    ASSERT_TRUE(client.send_text(R"({"action":"load","fields":["STATE.0xE854"]})"));
    WsMessage reply;
    // Waiting for the reply proves that the server has taken up the session before the signal goes
    // out.
    ASSERT_EQ(client.recv_message(reply), WsResult::Ok) << client.error();
  }
  ASSERT_TRUE(server->send_signal(c.sig));
  ASSERT_TRUE(server->wait_exit(stop_timeout)) << "no exit after signal " << c.sig << "\n"
                                               << server->output();
  EXPECT_EQ(server->exit_code(), 0);
  // The line carries the signal number, so a handler that reported another signal would not match:
  // SIGINT gives "sig=2" and SIGTERM "sig=15".
  const int sig_line = server->find_line("void mvWSSSigHandler(int): sig=" + std::to_string(c.sig));
  ASSERT_GE(sig_line, 0) << server->output();
  EXPECT_EQ(server->count_containing("mvWSSSigHandler"), 1);
  EXPECT_GT(server->find_line(EXITING), sig_line);
  if (c.client_connected) {
    // The server's exit has to be visible to the client as a closed connection, not as silence
    // until a time-out.
    EXPECT_TRUE(client.wait_closed()) << client.error();
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerSignalTest,
                         ::testing::Values(SignalCase{SIGTERM, false}, SignalCase{SIGINT, false},
                                           SignalCase{SIGTERM, true}, SignalCase{SIGINT, true}),
                         [](const ::testing::TestParamInfo<SignalCase>& p) {
                           // Test names may hold only letters, digits and underscores and have to
                           // be unique. The two parts give TermIdle, IntIdle, TermWithClient and
                           // IntWithClient.
                           return std::string(p.param.sig == SIGTERM ? "Term" : "Int") +
                                  (p.param.client_connected ? "WithClient" : "Idle");
                         });

// ---------------------------------------------------------------------------
// Log level: trace and debug lines only when asked for

struct LogLevelCase {
  // Becomes the test's name suffix, so it must be unique and made of characters that GoogleTest
  // accepts in names.
  const char* name;
  const char* env;       // MV_WSS_LOG_LEVEL, nullptr: unset
  const char* settings;  // settings file text
  bool trace_expected;
};

class ServerLogLevelTest : public ServerTest, public ::testing::WithParamInterface<LogLevelCase> {};

TEST_P(ServerLogLevelTest, TraceLinesAppearOnlyWhenAskedFor) {
  const LogLevelCase c = GetParam();
  // Written for every case, even with empty text, so that the server reads this case's settings
  // whatever the file held before.
  ASSERT_TRUE(testsupport::ServerSandbox::write_file(testsupport::ServerSandbox::SANDBOX_CONFIG_PATH, c.settings));
  // A null env removes the variable, so that a value inherited from the shell that runs the tests
  // cannot decide the result.
  if (c.env != nullptr)
    setenv("MV_WSS_LOG_LEVEL", c.env, 1);
  else
    unsetenv("MV_WSS_LOG_LEVEL");
  // The result is kept and asserted two lines later, so that the variable is removed even when the
  // server did not start.
  const auto started = start_server({"-d", "7"});
  unsetenv("MV_WSS_LOG_LEVEL");
  ASSERT_TRUE(started) << server->output();
  ASSERT_TRUE(server->wait_for_line(CONTEXT_CREATED, 5s)) << server->output();
  // A download client makes the download protocol trace its steps.
  WsClient client;
  ASSERT_TRUE(client.connect(PORT, "mv-download-protocol")) << client.error();
  client.drop();
  ASSERT_TRUE(server->send_signal(SIGTERM));
  ASSERT_TRUE(server->wait_exit(stop_timeout)) << server->output();
  // Informational lines always; the tagged trace lines only when asked for.
  EXPECT_GE(server->find_line(EXITING), 0) << server->output();
  // The comparison with 0 reduces the count to yes or no, because the number of trace lines is not
  // what is tested. The same -d 7 in all cases shows that the mask alone does not bring them out.
  EXPECT_EQ(server->count_containing("mv_download_protocol.cpp:") > 0, c.trace_expected) << server->output();
  EXPECT_EQ(server->count_containing("new download session.") > 0, c.trace_expected) << server->output();
}

// Between them the cases fix the precedence: a valid environment value beats the settings file
// even when it asks for less ("info" over "debug"), while an unknown word such as "loud" leaves
// the file's level in force.
INSTANTIATE_TEST_SUITE_P(
    Sources, ServerLogLevelTest,
    ::testing::Values(LogLevelCase{"Default", nullptr, "", false},
                      LogLevelCase{"EnvDebug", "debug", "", true},
                      LogLevelCase{"EnvNumber", "7", "", true},
                      LogLevelCase{"SettingsDebug", nullptr, "log_level = debug\n", true},
                      LogLevelCase{"EnvOverridesSettings", "info", "log_level = debug\n", false},
                      LogLevelCase{"BadEnvKeepsSettings", "loud", "log_level = trace\n", true}),
    [](const ::testing::TestParamInfo<LogLevelCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// HTTP

TEST_F(ServerTest, ServesFilesOfTheWebRoot) {
  ASSERT_TRUE(testsupport::ServerSandbox::write_file("/srv/http/docs/guide.txt", "guide text\n"));
  ASSERT_TRUE(testsupport::ServerSandbox::write_file("/srv/http/app.js", "let x = 1;\n"));
  ASSERT_TRUE(start_server());
  struct Case {
    const char* target;
    std::string body;
  };
  // "/" must give the same document as "/index.html". The 404 document, asked for by its own name,
  // is an ordinary file with status 200.
  const std::vector<Case> cases = {
      {"/", INDEX_HTML},
      {"/index.html", INDEX_HTML},
      {"/docs/guide.txt", "guide text\n"},
      {"/app.js", "let x = 1;\n"},
      {"/404.html", NOT_FOUND_HTML},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto resp = http_get(PORT, c.target);
    EXPECT_EQ(resp.status, 200) << resp.error;
    EXPECT_EQ(resp.body, c.body);
  }
  EXPECT_EQ(http_get(PORT, "/").header("content-type"), "text/html");
}

// lws answers a missing file with a redirect to the 404 document.
TEST_F(ServerTest, MissingFileLeadsToThe404Document) {
  ASSERT_TRUE(start_server());
  // The targets miss in different ways: no such file, no such directory, and a path that continues
  // below a regular file.
  for (const char* target : {"/nope.html", "/docs/missing.txt", "/index.html/x"}) {
    SCOPED_TRACE(target);
    auto resp = http_get(PORT, target);
    EXPECT_EQ(resp.status, 302) << resp.error;
    EXPECT_EQ(resp.header("location"), "/404.html");
    // The last argument lets http_get follow one redirect. Without it, as above, the 302 answer
    // itself is returned.
    auto followed = http_get(PORT, target, 3000ms, 1);
    EXPECT_EQ(followed.body, NOT_FOUND_HTML);
  }
}

TEST_F(ServerTest, NeverServesFilesOutsideTheWebRoot) {
  const std::string secret = "top secret 7c1e0b";
  // The file lies directly above the web root /srv/http, so a single step up that got through
  // would reach it.
  ASSERT_TRUE(testsupport::ServerSandbox::write_file("/srv/secret.txt", secret));
  ASSERT_TRUE(start_server());
  // The spellings cover plain dots, percent-encoded dots and slashes in both letter cases, a
  // backslash, a doubled slash, and double encoding, where %252e decodes once to %2e and only a
  // second time to a dot.
  const std::vector<std::string> targets = {
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/..%2fsecret.txt",
      "/%2e%2e%2fsecret.txt",
      "/docs/../../secret.txt",
      "/./../secret.txt",
      "/..\\secret.txt",
      "/../etc/passwd",
      "/../../../../etc/passwd",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/..%2fetc/passwd",
      "/..%2f..%2f..%2fetc%2fpasswd",
      "/%2E%2E/%2E%2E/etc/passwd",
      "/%252e%252e/etc/passwd",
      "//etc/passwd",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    // With 0 the first answer is examined, with 1 the document a redirect leads to, so content
    // cannot slip through by way of the redirect either.
    for (int redirects : {0, 1}) {
      auto resp = http_get(PORT, target, 3000ms, redirects);
      // Which refusal the server picks is left open. A status of 0 means that no HTTP answer
      // arrived at all.
      EXPECT_NE(resp.status, 0) << resp.error;
      EXPECT_EQ(resp.body.find(secret), std::string::npos);
      EXPECT_EQ(resp.body.find("root:"), std::string::npos);
    }
  }
  EXPECT_EQ(http_get(PORT, "/").body, INDEX_HTML);  // still serving
}

// ---------------------------------------------------------------------------
// WebSocket protocol table

TEST_F(ServerTest, RefusesAnUnknownSubProtocol) {
  ASSERT_TRUE(start_server());
  WsClient unknown;
  EXPECT_FALSE(unknown.connect(PORT, "mv-unknown-protocol"));
  // 101 is the status of an accepted upgrade, so any other value shows that the handshake itself
  // was turned down.
  EXPECT_NE(unknown.handshake_status(), 101) << unknown.error();
  WsClient known;
  // The known name connecting to the same server shows that the refusal was due to the name and
  // did not disturb the server.
  EXPECT_TRUE(known.connect(PORT, "mv-mrp-protocol")) << known.error();
}

// ---------------------------------------------------------------------------
// Idle cost of the service loop

// lws answers a writable request at once, so asking for one on every pass
// for a connection with nothing to send keeps the loop running flat out.
TEST_F(ServerTest, IdleRegisterClientDoesNotKeepTheServerBusy) {
  // The value comes back in the replies, where the end of the test looks for it as "STATE":"2".
  sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
  ASSERT_TRUE(start_server());
  WsClient client;
  ASSERT_TRUE(client.connect(PORT, "mv-mrp-protocol")) << client.error();
  const std::string request = R"({"action":"load","fields":["STATE.0xE854"]})";
  ASSERT_TRUE(client.send_text(request));
  WsMessage reply;
  // The answer is taken before the measurement so that connecting and the first request do not
  // count as idle cost.
  ASSERT_EQ(client.recv_message(reply), WsResult::Ok) << client.error();

  // A measuring interval, not a wait for an event.
  const auto interval = 300ms;
  // CPU time is measured, not elapsed time: a loop running flat out would use about 300 ms of the
  // interval, while the limit is a quarter of it, 75 ms.
  const auto before = server->cpu_time();
  std::this_thread::sleep_for(interval);
  const auto used = server->cpu_time() - before;
  EXPECT_LT(used, interval / 4) << "mv_wss used " << used.count() << " ms of CPU in "
                                << interval.count() << " ms with one idle client";

  // Requests that arrive together are all still answered, one by one.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client.send_text(request));
  // One receive per request: if several requests were answered by a single message, a later
  // receive would time out and the trace would give its index.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(client.recv_message(reply), WsResult::Ok) << client.error();
    EXPECT_NE(reply.data.find(R"({"STATE":"2"})"), std::string::npos) << reply.data;
  }
}
