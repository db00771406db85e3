/*
 * Turns the command line into a CliOptions and later hands its register settings to the simulator.
 * parse_cli() fills in the daemon's defaults, passes each option to apply_option(), and checks
 * combinations and camera limits only after the last one, so most options may come in any order.
 * Image options go on to camera_option(), while register options are collected as settings in
 * command-line order. Helpers report failure by returning false with the reason in the error
 * string, which parse_cli() turns into BAD. apply_settings() then writes the collected settings.
 */
#include "cs_sim_options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>

#include "cs_sim_camera.h"
#include "mv_cs_regs.h"
#include "mvr_log.h"

namespace cssim {

namespace {

// The ids start above the range of a character, so none can be mistaken for 'h', '?' or ':' in the
// getopt_long result.
enum OptionId {
  OPT_SOCKET = 256,
  OPT_UDP_PORT,
  OPT_UDP_BIND,
  OPT_NO_UNIX,
  OPT_SET,
  OPT_DENY,
  OPT_REFUSE,
  OPT_LOG,
  OPT_NO_CAMERA,
  OPT_RING,
  OPT_RING_DATA,
  OPT_WIDTH,
  OPT_HEIGHT,
  OPT_FPS,
  OPT_RECORDING_FRAMES,
  OPT_RECORDING_FIRST,
  OPT_SCENE,
  OPT_DOWNLOAD,
  OPT_CAMERA_STATE,
  OPT_PART_STATE,
  OPT_PB_CONTROL,
};

// --help shares the value 'h' with the short option, so one branch serves both. The all-zero entry
// marks the end for getopt_long and must stay last.
constexpr option LONG_OPTIONS[] = {
    {"socket", required_argument, nullptr, OPT_SOCKET},
    {"udp-port", required_argument, nullptr, OPT_UDP_PORT},
    {"udp-bind", required_argument, nullptr, OPT_UDP_BIND},
    {"no-unix", no_argument, nullptr, OPT_NO_UNIX},
    {"set", required_argument, nullptr, OPT_SET},
    {"deny-without-ccp", no_argument, nullptr, OPT_DENY},
    {"refuse-ccp", no_argument, nullptr, OPT_REFUSE},
    {"log-requests", no_argument, nullptr, OPT_LOG},
    {"no-camera", no_argument, nullptr, OPT_NO_CAMERA},
    {"ring", required_argument, nullptr, OPT_RING},
    {"ring-data", required_argument, nullptr, OPT_RING_DATA},
    {"width", required_argument, nullptr, OPT_WIDTH},
    {"height", required_argument, nullptr, OPT_HEIGHT},
    {"fps", required_argument, nullptr, OPT_FPS},
    {"recording-frames", required_argument, nullptr, OPT_RECORDING_FRAMES},
    {"recording-first-frame", required_argument, nullptr, OPT_RECORDING_FIRST},
    {"scene", required_argument, nullptr, OPT_SCENE},
    {"download", no_argument, nullptr, OPT_DOWNLOAD},
    {"camera-state", required_argument, nullptr, OPT_CAMERA_STATE},
    {"part-state", required_argument, nullptr, OPT_PART_STATE},
    {"pb-control", required_argument, nullptr, OPT_PB_CONTROL},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Whole text as a number (decimal, or hex with 0x) within [lo, hi].
bool parse_number(const std::string& text, long long lo, long long hi, long long& out) {
  // strtoll would read an empty text as 0 and leave nothing over, so the checks below would accept
  // it.
  if (text.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  // Base 0 picks the base from the prefix: 0x10 is 16, 10 is 10, and a leading 0 means octal, so
  // 010 is 8.
  const long long v = std::strtoll(text.c_str(), &end, 0);
  // Text after the number, as in 30fps, leaves end short of the terminator and is refused. On any
  // failure the caller's value stays as it was.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parse_setting(const std::string& arg, Setting& s, std::string& error) {
  // Splits at the first '=', so a text value may itself contain '=': 0x10=a=b gives register 16
  // and the value a=b.
  const size_t eq = arg.find('=');
  long long reg = 0;
  if (eq == std::string::npos || !parse_number(arg.substr(0, eq), 0, 0xFFFF, reg)) {
    error = "--set needs REG=VALUE with a register address from 0 to 0xFFFF: " + arg;
    return false;
  }
  s.reg = static_cast<int>(reg);
  const std::string value = arg.substr(eq + 1);
  const CsRegisterInfo* info = cs_register_info(s.reg);
  // The register table decides how the value is read. An address that is not in the table counts
  // as a 32-bit register.
  s.is_block = info && info->kind != CsRegKind::U32;
  if (s.is_block) {
    s.text = value;
    return true;
  }
  long long v = 0;
  // Takes signed and unsigned spellings of 32 bits: -1 and 0xFFFFFFFF both end up as 0xFFFFFFFF
  // after the cast below.
  if (!parse_number(value, -0x80000000LL, 0xFFFFFFFFLL, v)) {
    error = "--set value is not a 32-bit number: " + arg;
    return false;
  }
  s.value = static_cast<uint32_t>(v);
  return true;
}

// A 32-bit unsigned option value into `out`.
bool parse_u32(const char* option, const char* arg, uint32_t& out, std::string& error) {
  long long n = 0;
  // Unlike --set, negative numbers are refused here. A refused value leaves the default in place.
  if (!parse_number(arg, 0, 0xFFFFFFFFLL, n)) {
    error = std::string(option) + " needs a number from 0 to 4294967295: " + arg;
    return false;
  }
  out = static_cast<uint32_t>(n);
  return true;
}

// A register set at start, like --set REG=VALUE.
bool add_register(const char* option, int reg, const char* arg, CliOptions& out, std::string& error) {
  Setting s;
  s.reg = reg;
  // The setting joins the list only once its value has been parsed.
  if (!parse_u32(option, arg, s.value, error)) return false;
  out.settings.push_back(s);
  return true;
}

// The camera's options; false when the camera was switched off.
bool camera_option(int opt, const char* arg, CameraOptions& cam, std::string& error) {
  long long n = 0;
  // False means a bad value or an id that is not handled here. Names, sizes and rates are stored
  // without a limit check; validate_camera_options() judges them together at the end of
  // parse_cli().
  switch (opt) {
    case OPT_RING:
      cam.ring.control = arg;
      return true;
    case OPT_RING_DATA:
      cam.ring.data = arg;
      return true;
    case OPT_WIDTH:
      return parse_u32("--width", arg, cam.width, error);
    case OPT_HEIGHT:
      return parse_u32("--height", arg, cam.height, error);
    case OPT_FPS:
      return parse_u32("--fps", arg, cam.fps, error);
    case OPT_RECORDING_FRAMES:
      return parse_u32("--recording-frames", arg, cam.recording_frames, error);
    case OPT_RECORDING_FIRST:
      // The upper bound is the largest int32_t, so the cast below cannot change the number.
      if (!parse_number(arg, 0, 0x7FFFFFFF, n)) {
        error = std::string("--recording-first-frame needs a number from 0 to 2147483647: ") + arg;
        return false;
      }
      cam.recording_first_frame = static_cast<int32_t>(n);
      return true;
    case OPT_SCENE:
      if (!parse_sim_scene(arg, cam.scene)) {
        error = std::string("--scene must be pattern or texture: ") + arg;
        return false;
      }
      return true;
    default:
      error = "unknown option";
      return false;
  }
}

bool apply_option(int opt, const char* arg, CliOptions& out, std::string& error) {
  long long n = 0;
  switch (opt) {
    case OPT_NO_CAMERA:
      // Only noted here. The camera options must stay in place while parsing goes on, because a
      // later --width or --ring still writes into them.
      out.no_camera = true;
      return true;
    case OPT_RING:
    case OPT_RING_DATA:
    case OPT_WIDTH:
    case OPT_HEIGHT:
    case OPT_FPS:
    case OPT_RECORDING_FRAMES:
    case OPT_RECORDING_FIRST:
    case OPT_SCENE:
      // The dereference relies on parse_cli() having filled in the camera before its loop and
      // removing it only afterwards.
      return camera_option(opt, arg, *out.sim.camera, error);
    case OPT_DOWNLOAD:
      // The same as --set 0xF000=1: the camera finds the register set and goes into download mode.
      out.settings.push_back(Setting{CSSIM_REG_DOWNLOAD, 1, false, {}});
      return true;
    case OPT_CAMERA_STATE:
      return add_register("--camera-state", GIGE_REG_CAMERA_STATE, arg, out, error);
    case OPT_PART_STATE:
      return add_register("--part-state", GIGE_REG_PART_STATE, arg, out, error);
    case OPT_PB_CONTROL:
      return add_register("--pb-control", GIGE_REG_PB_CONTROL, arg, out, error);
    case OPT_SOCKET:
      out.sim.unix_path = arg;
      return true;
    case OPT_UDP_PORT:
      // Both special values pass: -1 for no UDP and 0 for any free port.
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
      // An empty path stands for no UNIX socket. The last option wins, so a --socket after
      // --no-unix turns it on again.
      out.sim.unix_path.clear();
      return true;
    case OPT_SET:
      // The entry is added first and filled in place. If parsing fails it stays half filled, but
      // parse_cli() then returns BAD.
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
  // Clears whatever an earlier call left, so settings do not pile up when parsing is repeated.
  out = CliOptions{};
  out.sim.record = false;  // a daemon runs for days; nobody reads the record
  // The daemon is the camera too, on the program's ring names. The data
  // object stays when it stops, as a device's memory does, so a running
  // program keeps reading images across a restart of the simulator.
  out.sim.camera = CameraOptions{};
  out.sim.camera->keep_ring_data = true;
  optind = 0;              // full re-initialisation, so parsing can be repeated
  opterr = 0;              // errors are reported through `error`
  int opt;
  while ((opt = getopt_long(argc, argv, "h", LONG_OPTIONS, nullptr)) != -1) {
    // Returns at once, so arguments after the help option are not checked; a bad one before it has
    // already ended in BAD.
    if (opt == 'h') return CliResult::HELP;
    // The short option string does not begin with ':', so getopt_long reports a missing argument
    // as '?' too, and one message covers both cases.
    if (opt == '?' || opt == ':') {
      error = std::string("unknown option or missing argument: ") + (optind > 0 ? argv[optind - 1] : "?");
      return CliResult::BAD;
    }
    // optarg is null for options declared with no_argument; their cases in apply_option() must not
    // read it.
    if (!apply_option(opt, optarg, out, error)) return CliResult::BAD;
  }
  // getopt_long moves plain arguments behind the options, so whatever is left from optind on
  // belongs to no option.
  if (optind < argc) {
    error = std::string("unexpected argument: ") + argv[optind];
    return CliResult::BAD;
  }
  if (out.sim.unix_path.empty() && out.sim.udp_port < 0) {
    error = "nothing to serve: --no-unix together with --udp-port -1";
    return CliResult::BAD;
  }
  if (out.no_camera) {
    // The image options are dropped unchecked: --no-camera --fps 0 runs, while --fps 0 alone is
    // BAD.
    out.sim.camera.reset();
  } else if (!validate_camera_options(*out.sim.camera, error)) {
    return CliResult::BAD;
  }
  return CliResult::RUN;
}

// The text is a format string with one %s for the program name, so a literal percent sign would
// have to be doubled. The defaults and limits in it are typed by hand and must be kept in step
// with CameraOptions and validate_camera_options().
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
      "  -h, --help           show this text\n"
      "Camera (images into the shared-memory image ring):\n"
      "  --no-camera          no image ring, no images\n"
      "  --ring NAME          ring control object (default /mv_lssm_ring)\n"
      "  --ring-data NAME     ring data object (default /mv_lssm_data; the program\n"
      "                       maps /dev/shm/NAME); it stays after the simulator ends\n"
      "  --width N            image width in pixels (default 1280)\n"
      "  --height N           image height in pixels (default 720); 8-bit grey\n"
      "  --fps N              live view and playback frame rate, 1 to 1000 (default 30)\n"
      "  --recording-frames N images in the recording (default 100)\n"
      "  --recording-first-frame N  ring frame number of the first recorded image\n"
      "                       (default 1)\n"
      "  --scene NAME         what the images show: pattern (default; a moving ramp\n"
      "                       every byte of which can be checked) or texture (a\n"
      "                       panning picture with texture, edges and sensor noise)\n"
      "  --download           start in download mode (register 0xF000 = 1)\n"
      "  --camera-state N     GIGE_REG_CAMERA_STATE at start (default 2; 8 with\n"
      "                       --part-state 3: ready for playback)\n"
      "  --part-state N       GIGE_REG_PART_STATE at start (default 0)\n"
      "  --pb-control N       GIGE_REG_PB_CONTROL at start (default 0; bit 0 selects\n"
      "                       playback mode 2)\n"
      "The camera follows GIGE_REG_LOCALSTREAM_CONTROL (0xD400): 4 live view, 1 or 2\n"
      "playback of the recording, 3 download, 0 nothing. Simulator registers:\n"
      "0xF000 not 0: download mode (the recording, oldest image first, whatever\n"
      "0xD400 says); 0xF004 not 0: the ring declares a server fault.\n",
      program);
}

// Writes the settings in the order given on the command line. A block register gets exactly the
// characters of the text, without a terminating zero.
void apply_settings(CameraServerSim& sim, const std::vector<Setting>& settings) {
  for (const auto& s : settings) {
    if (s.is_block)
      sim.set_block(s.reg, std::vector<uint8_t>(s.text.begin(), s.text.end()));
    else
      sim.set_reg(s.reg, s.value);
  }
}

}  // namespace cssim
