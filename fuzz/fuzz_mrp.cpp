// Register protocol requests, parsed and answered, against the in-process
// Camera Server simulator whose answers come from the fuzz input as well.
//
// Input: one flags byte, one reply-area byte, the request text up to a NUL,
// then the camera's side: for every field the request names, in order, a
// 32-bit value (numeric register) or the block bytes (string register), and
// for the listener the field's last value and changed flag.
//
// Flags: bit 0 listener request ("notify"), bit 1 the control privilege is
// refused, bit 2 writes are denied without it, bits 3-5 the status every
// request is answered with, bit 6 a wrong acknowledgement code (next input
// byte), bit 7 every reply sent twice. Reply area: 0 the register
// protocol's 4096 bytes, 1 the listener's 1024, else that many bytes.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cs_sim_server.h"
#include "fuzz_support.h"
#include "mv_cs_client.h"
#include "mv_cs_link.h"
#include "mv_mrp.h"
#include "mv_mrp_work.h"

namespace {

using fuzzsupport::Input;

constexpr uint16_t kStatuses[8] = {
    GEV_STATUS_SUCCESS,       GEV_STATUS_NOT_IMPLEMENTED, GEV_STATUS_INVALID_PARAMETER,
    GEV_STATUS_INVALID_ADDRESS, GEV_STATUS_WRITE_PROTECT, GEV_STATUS_ACCESS_DENIED,
    GEV_STATUS_BUSY,          GEV_STATUS_SUCCESS};

std::string server_path() { return fuzzsupport::private_dir() + "/cs.sock"; }

std::unique_ptr<cssim::CameraServerSim> start_sim() {
  cssim::SimOptions o;
  o.unix_path = server_path();
  o.udp_port = -1;
  o.record = false;
  auto sim = std::make_unique<cssim::CameraServerSim>(o);
  if (!sim->start()) std::abort();
  return sim;
}

// The client and its link stay up for the whole run; a fresh simulator per
// input keeps every input's camera state its own.
void start_client() {
  cs_settings s;
  s.server_path = server_path();
  s.client_path = fuzzsupport::private_dir() + "/client.sock";
  s.wait_timeout_ms = 5000;
  s.recv_timeout_ms = 200;
  s.problem_pause_ms = 1;
  s.notify_retry_ms = 1;
  cs_set_settings(s);
  if (CameraServerLink::instance()->connect("", 0) != LINK_CONNECTED) std::abort();
  mrp_set_lock_retry_pause_ms(0);
}

// The camera's side of each named register, from the input.
void feed_camera(cssim::CameraServerSim& sim, MrpPackage& p, Input& in, bool listener) {
  for (int i = 0; i < p.nfields; ++i) {
    MrpField& f = *p.fields[i];
    std::vector<uint8_t> block = sim.block(static_cast<int>(f.reg));
    if (!block.empty()) {
      std::string bytes = in.bytes(block.size());
      std::memcpy(block.data(), bytes.data(), bytes.size());
      sim.set_block(static_cast<int>(f.reg), block);
    } else if (f.reg != GIGE_REG_MOVREL_CCP) {  // the privilege is the flags' business
      sim.set_reg(static_cast<int>(f.reg), in.u32());
    }
    if (listener) {
      f.value = in.u32();
      f.changed = in.u8() & 1;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quiet_logs();
  {
    auto sim = start_sim();
    start_client();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t flags = in.u8();
  const uint8_t area = in.u8();
  const bool listener = (flags & 1) != 0;
  cssim::SimFaults faults;
  faults.refuse_ccp = (flags & 2) != 0;
  faults.deny_without_ccp = (flags & 4) != 0;
  faults.error_status = kStatuses[(flags >> 3) & 7];
  if (flags & 0x40) faults.ack_code = in.u8();
  faults.duplicate = (flags & 0x80) != 0;
  const std::string text = in.text();

  auto sim = start_sim();
  MrpPackage p{};
  if (!mrp_parse_request(&p, text.c_str(), !listener)) std::abort();
  if (p.parsed != 1 || p.pkgstatus < MRP_STATUS_COMPLETE || p.pkgstatus > MRP_STATUS_EXCEEDS_MAX_FIELD_SIZE)
    std::abort();
  feed_camera(*sim, p, in, listener);
  sim->set_faults(faults);

  const size_t out_size = area == 0 ? MRP_RESPONSE_SIZE : area == 1 ? MRP_NOTIFICATION_SIZE : area;
  std::vector<char> out(out_size, '\xAA');
  const int n = mrp_build_response(&p, out.data(), out.size());
  // Always terminated inside the area, and the length is the text's.
  if (n < 0 || static_cast<size_t>(n) >= out_size || std::strlen(out.data()) != static_cast<size_t>(n))
    std::abort();
  mrp_release_package(&p);
  if (p.fields != nullptr || p.nfields != 0 || p.parsed != 0) std::abort();
  sim->stop();
  return 0;
}
