#include "cs_sim_options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>

#include "mv_cs_regs.h"
#include "mvr_log.h"

namespace cssim {

namespace {

enum OptionId { OPT_SOCKET = 256, OPT_UDP_PORT, OPT_UDP_BIND, OPT_NO_UNIX, OPT_SET, OPT_DENY, OPT_REFUSE, OPT_LOG };

constexpr option LONG_OPTIONS[] = {
    {"socket", required_argument, nullptr, OPT_SOCKET},
    {"udp-port", required_argument, nullptr, OPT_UDP_PORT},
    {"udp-bind", required_argument, nullptr, OPT_UDP_BIND},
    {"no-unix", no_argument, nullptr, OPT_NO_UNIX},
    {"set", required_argument, nullptr, OPT_SET},
    {"deny-without-ccp", no_argument, nullptr, OPT_DENY},
    {"refuse-ccp", no_argument, nullptr, OPT_REFUSE},
    {"log-requests", no_argument, nullptr, OPT_LOG},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Whole text as a number (decimal, or hex with 0x) within [lo, hi].
bool parse_number(const std::string& text, long long lo, long long hi, long long& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parse_setting(const std::string& arg, Setting& s, std::string& error) {
  const size_t eq = arg.find('=');
  long long reg = 0;
  if (eq == std::string::npos || !parse_number(arg.substr(0, eq), 0, 0xFFFF, reg)) {
    error = "--set needs REG=VALUE with a register address from 0 to 0xFFFF: " + arg;
    return false;
  }
  s.reg = static_cast<int>(reg);
  const std::string value = arg.substr(eq + 1);
  const CsRegisterInfo* info = cs_register_info(s.reg);
  s.is_block = info && info->kind != CsRegKind::U32;
  if (s.is_block) {
    s.text = value;
    return true;
  }
  long long v = 0;
  if (!parse_number(value, -0x80000000LL, 0xFFFFFFFFLL, v)) {
    error = "--set value is not a 32-bit number: " + arg;
    return false;
  }
  s.value = static_cast<uint32_t>(v);
  return true;
}

bool apply_option(int opt, const char* arg, CliOptions& out, std::string& error) {
  long long n = 0;
  switch (opt) {
    case OPT_SOCKET:
      out.sim.unix_path = arg;
      return true;
    case OPT_UDP_PORT:
      if (parse_number(arg, -1, 65535, n)) {
        out.sim.udp_port = static_cast<int>(n);
        return true;
      }
      error = std::string("--udp-port must be -1 to 65535: ") + arg;
      return false;
    case OPT_UDP_BIND:
      out.sim.udp_bind = arg;
      return true;
    case OPT_NO_UNIX:
      out.sim.unix_path.clear();
      return true;
    case OPT_SET:
      out.settings.emplace_back();
      return parse_setting(arg, out.settings.back(), error);
    case OPT_DENY:
      out.faults.deny_without_ccp = true;
      return true;
    case OPT_REFUSE:
      out.faults.refuse_ccp = true;
      return true;
    case OPT_LOG:
      out.sim.log_requests = true;
      return true;
    default:
      error = "unknown option";
      return false;
  }
}

}  // namespace

CliResult parse_cli(int argc, char** argv, CliOptions& out, std::string& error) {
  out = CliOptions{};
  out.sim.record = false;  // a daemon runs for days; nobody reads the record
  optind = 0;              // full re-initialisation, so parsing can be repeated
  opterr = 0;              // errors are reported through `error`
  int opt;
  while ((opt = getopt_long(argc, argv, "h", LONG_OPTIONS, nullptr)) != -1) {
    if (opt == 'h') return CliResult::HELP;
    if (opt == '?' || opt == ':') {
      error = std::string("unknown option or missing argument: ") + (optind > 0 ? argv[optind - 1] : "?");
      return CliResult::BAD;
    }
    if (!apply_option(opt, optarg, out, error)) return CliResult::BAD;
  }
  if (optind < argc) {
    error = std::string("unexpected argument: ") + argv[optind];
    return CliResult::BAD;
  }
  if (out.sim.unix_path.empty() && out.sim.udp_port < 0) {
    error = "nothing to serve: --no-unix together with --udp-port -1";
    return CliResult::BAD;
  }
  return CliResult::RUN;
}

std::string cli_usage(const char* program) {
  return fmtToString(
      "Usage: %s [options]\n"
      "Simulated Camera Server: answers register and block requests and sends\n"
      "register-change events, over a UNIX-domain datagram socket and UDP.\n"
      "  --socket PATH        UNIX-domain socket path (default /var/run/CameraServer.socket)\n"
      "  --no-unix            no UNIX-domain socket\n"
      "  --udp-port N         UDP port (default 3956; 0: any free port; -1: no UDP)\n"
      "  --udp-bind ADDR      IPv4 address for UDP (default 127.0.0.1)\n"
      "  --set REG=VALUE      set a register at start; hex or decimal; a text or\n"
      "                       block register takes VALUE as text (repeatable)\n"
      "  --deny-without-ccp   refuse writes (0x8006) unless the control privilege is held\n"
      "  --refuse-ccp         refuse to grant the control privilege (0x8006)\n"
      "  --log-requests       log one line per request\n"
      "  -h, --help           show this text\n",
      program);
}

void apply_settings(CameraServerSim& sim, const std::vector<Setting>& settings) {
  for (const auto& s : settings) {
    if (s.is_block)
      sim.set_block(s.reg, std::vector<uint8_t>(s.text.begin(), s.text.end()));
    else
      sim.set_reg(s.reg, s.value);
  }
}

}  // namespace cssim
