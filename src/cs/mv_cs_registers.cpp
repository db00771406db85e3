// Camera Server client: 32-bit register reads and writes, one exchange each.
#include <cerrno>
#include <cstring>

#include "mv_cs_internal.h"
#include "mvr_log.h"

namespace {

constexpr uint8_t kReadAckLow = GIGE_MSG_READREG_ACK & 0xFF;    // 129
constexpr uint8_t kWriteAckLow = GIGE_MSG_WRITEREG_ACK & 0xFF;  // 131

// Raises the shared failure counter; true while the no-reply message is
// still to be logged.
bool fail_count_log_ok() { return cs_mod().fail_count.fetch_add(1) + 1 <= CS_LOG_THROTTLE; }

// Exchanges a read request and checks the acknowledgement byte. The reply's
// status is the caller's business.
bool read_exchange(const char* name, int reg, cs_msg& reply, const std::string& no_reply_text) {
  cs_msg req = cs_make_read_request(static_cast<uint32_t>(reg));
  // Blocks until the event thread ends the exchange, so that thread must never come here: it would
  // wait for itself.
  if (!cs_send_msg_get_ack(&req, &reply)) {
    // The counter rises even when the message is suppressed; a wrong acknowledgement below leaves
    // it unchanged.
    if (fail_count_log_ok()) cs_log(mv_log::ERR, no_reply_text);
    return false;
  }
  if (reply.ack_low() != kReadAckLow) {
    cs_log(mv_log::ERR, fmtToString("(%s) received invalid command type:%d expected GIGE_MSG_READREG_ACK:%d",
                                    name, reply.ack_low(), kReadAckLow));
    return false;
  }
  return true;
}

// Returns 1 with *value set, or 0 with *value untouched, whichever step failed.
int cs_get_reg_from_cs(int reg, int* value) {
  static constexpr const char* kName = "cs_get_reg_from_cs";
  const std::string error_text = fmtToString("(%s) error reading register %04x", kName, reg);
  cs_msg reply;
  if (!read_exchange(kName, reg, reply, error_text)) return 0;
  if (reply.status() != 0) {
    cs_log(mv_log::INFO, fmtToString("(%s) received error 0x%04x in response to GIGE_MSG_READREG_CMD", kName,
                                     reply.status()));
    cs_log(mv_log::ERR, error_text);
    return 0;
  }
  // Reached only on status 0, so a refused read does not restart the throttled no-reply messages.
  cs_mod().fail_count.store(0);
  *value = static_cast<int>(reply.payload_u32(0));
  return 1;
}

// Body of both writes: `npairs` register/value pairs in one request.
int write_pairs(const char* name, int reg, const CsRegWrite* pairs, size_t npairs, int* status) {
  *status = 0;
  cs_msg req = cs_make_write_request(pairs, npairs);
  cs_msg reply;
  // Leaves *status at 0, which success also yields, so callers must look at the return value
  // first.
  if (!cs_send_msg_get_ack(&req, &reply)) return 0;  // the event thread logged why
  *status = 1;
  // A wrong acknowledgement returns 0 with *status still 1, which tells it apart from no reply.
  if (reply.ack_low() != kWriteAckLow) {
    cs_log(mv_log::ERR, fmtToString("(%s) received invalid command type:%d expected GIGE_MSG_WRITEREG_ACK:%d",
                                    name, reply.ack_low(), kWriteAckLow));
    return 0;
  }
  *status = reply.status();
  if (*status != 0) {
    cs_log(mv_log::INFO,
           fmtToString("(%s) received error 0x%04x in response to GIGE_MSG_WRITEREG_CMD", name, *status));
    cs_log(mv_log::ERR, fmtToString("(%s) error writing %04x register", name, reg));
    return 0;
  }
  return 1;
}

bool null_refused(const void* p, const char* name) {
  if (p) return false;
  cs_log(mv_log::ERR, fmtToString("(%s) NULL pointer in parameters", name));
  return true;
}

}  // namespace

int cs_get_reg_l(int reg, int* value) {
  if (null_refused(value, "cs_get_reg_l")) return 0;
  // Stored before the exchange because the event thread prints it when a reply times out.
  cs_mod().last_reg.store(reg);
  return cs_get_reg_from_cs(reg, value);
}

int cs_set_reg_l(int reg, int value, int* status) {
  int ignored = 0;
  // write_pairs stores through the pointer unconditionally, so a null one is replaced by a local.
  if (!status) status = &ignored;
  cs_mod().last_reg.store(reg);
  // The cast keeps the bit pattern: a value of -1 goes out as 0xffffffff.
  const CsRegWrite pairs[] = {{static_cast<uint32_t>(reg), static_cast<uint32_t>(value)}};
  if (!write_pairs("cs_set_reg_l", reg, pairs, 1, status)) return 0;
  // A failed write never raises this counter, but a successful one clears it, so failed reads are
  // logged again.
  cs_mod().fail_count.store(0);
  return 1;
}
