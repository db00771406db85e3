// cs_simulator: the simulated Camera Server as a daemon, for running the
// program on a machine without a camera. Stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "cs_sim_options.h"
#include "cs_sim_server.h"
#include "mvr_log.h"

int main(int argc, char** argv) {
  loggerUseStdout(1);
  cssim::CliOptions cli;
  std::string error;
  switch (cssim::parse_cli(argc, argv, cli, error)) {
    case cssim::CliResult::HELP:
      std::fputs(cssim::cli_usage(argv[0]).c_str(), stdout);
      return 0;
    case cssim::CliResult::BAD:
      std::fprintf(stderr, "%s: %s\n%s", argv[0], error.c_str(), cssim::cli_usage(argv[0]).c_str());
      return 2;
    case cssim::CliResult::RUN:
      break;
  }

  // Blocked before any thread starts, so the signals stay pending until
  // sigwait below takes them; no handler runs anywhere.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (int err = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); err != 0) {
    logMsg(3, fmtToString("cs_simulator: blocking SIGINT/SIGTERM failed: %d(%s)", err, strerror(err)));
    return 1;
  }

  cssim::CameraServerSim sim(cli.sim);
  sim.set_faults(cli.faults);
  cssim::apply_settings(sim, cli.settings);
  if (!sim.start()) {
    logMsg(2, "cs_simulator: unable to start");
    return 1;
  }
  logMsg(6, fmtToString("cs_simulator: running; UNIX socket '%s', UDP port %d", cli.sim.unix_path.c_str(),
                        sim.udp_port()));

  int sig = 0;
  if (int err = sigwait(&stop_signals, &sig); err != 0)
    logMsg(3, fmtToString("cs_simulator: sigwait failed: %d(%s)", err, strerror(err)));
  logMsg(6, fmtToString("cs_simulator: stopping on signal %d", sig));
  sim.stop();
  return 0;
}
