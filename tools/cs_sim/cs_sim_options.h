// Command line of the cs_simulator daemon.
#pragma once

#include <string>
#include <vector>

#include "cs_sim_server.h"

namespace cssim {

// One --set REG=VALUE: a number for a 32-bit register, the text itself for
// a text or block register.
struct Setting {
  int reg = 0;
  uint32_t value = 0;
  bool is_block = false;
  std::string text;
};

struct CliOptions {
  SimOptions sim;  // sim.camera is set unless --no-camera
  SimFaults faults;
  std::vector<Setting> settings;
  bool no_camera = false;
};

enum class CliResult { RUN, HELP, BAD };

// Parses argv. BAD comes with the reason in `error`.
CliResult parse_cli(int argc, char** argv, CliOptions& out, std::string& error);
std::string cli_usage(const char* program);
// Puts the --set values into the simulator.
void apply_settings(CameraServerSim& sim, const std::vector<Setting>& settings);

}  // namespace cssim
