/*
 * Turns one request datagram into its acknowledgement, reading or changing the register model on
 * the way. answer_request screens the command code first, then size, key, flags and announced
 * length, and only then picks one of four handlers, which check their own payload layout before
 * the forced error status and the model. No state is kept here between calls: the privilege is a
 * register in the model, looked up again for each write that needs it. Register writes are also
 * listed in the answer for the caller to act on; block writes are not.
 */
#include "cs_sim_protocol.h"

#include "mv_cs_packet.h"
#include "mv_cs_regs.h"

namespace cssim {

namespace {

bool is_mem_command(uint16_t command) { return command == GIGE_MSG_READMEM_CMD || command == GIGE_MSG_WRITEMEM_CMD; }

// A block answer to req: the address echo, then the data.
void set_block_ack(Answer& a, const cs_msg& req, uint16_t status, const void* data, size_t len) {
  a.reply =
      cs_make_block_ack(status, ack_code_for(req.command()), req.req_id(), req.payload_u32(0), data, len);
}

// An error answer in the layout of its request (see the header).
void set_error(Answer& a, const cs_msg& req, uint16_t status) {
  if (is_mem_command(req.command()))
    set_block_ack(a, req, status, nullptr, 0);
  else
    a.reply = cs_make_ack(status, ack_code_for(req.command()), req.req_id());
}

// Status for writing one pair, before anything is changed.
uint16_t write_permission(const RegisterModel& model, const RegWrite& w, const Policy& policy) {
  const auto ccp = static_cast<uint32_t>(GIGE_REG_MOVREL_CCP);
  // The privilege register is exempt from deny_without_ccp, or no client could ever take the
  // privilege. refuse_ccp blocks only taking it; writing another value, such as a release, still
  // succeeds.
  if (w.addr == ccp)
    return policy.refuse_ccp && w.value == GIGE_MOVREL_CCP_CA_BE ? GEV_STATUS_ACCESS_DENIED : GEV_STATUS_SUCCESS;
  if (policy.deny_without_ccp && model.reg(ccp) != GIGE_MOVREL_CCP_CA_BE) return GEV_STATUS_ACCESS_DENIED;
  return GEV_STATUS_SUCCESS;
}

void read_reg(Answer& a, const RegisterModel& model, const cs_msg& req, const Policy& policy) {
  if (req.length() != 4) return set_error(a, req, GEV_STATUS_INVALID_PARAMETER);
  // Checked after the length, so a malformed request gets INVALID_PARAMETER even while an error is
  // forced.
  if (policy.error_status != 0) return set_error(a, req, policy.error_status);
  a.reply = cs_make_read_ack(GEV_STATUS_SUCCESS, req.req_id(), model.reg(req.payload_u32(0)));
}

// The pairs are applied in order; the first refused one ends the request,
// so a privilege write followed by a denied write leaves the rest undone.
void write_reg(Answer& a, RegisterModel& model, const cs_msg& req, const Policy& policy) {
  const uint16_t len = req.length();
  // A pair is 8 bytes, address then value: length 16 carries two pairs, length 12 is refused
  // whole.
  if (len == 0 || len % 8 != 0) return set_error(a, req, GEV_STATUS_INVALID_PARAMETER);
  uint16_t status = GEV_STATUS_SUCCESS;
  for (size_t off = 0; off < len && status == GEV_STATUS_SUCCESS; off += 8) {
    const RegWrite w{req.payload_u32(off), req.payload_u32(off + 4)};
    a.attempted.push_back(w);
    // Judged against the model as earlier pairs left it. Under deny_without_ccp, CCP = 2 followed
    // by another register passes both; in the reverse order the first pair is denied, leaving one
    // attempted and none applied.
    status = policy.error_status != 0 ? policy.error_status : write_permission(model, w, policy);
    if (status != GEV_STATUS_SUCCESS) break;
    model.set_reg(w.addr, w.value);
    a.applied.push_back(w);
  }
  a.reply = cs_make_ack(status, ack_code_for(req.command()), req.req_id());
}

void read_mem(Answer& a, const RegisterModel& model, const cs_msg& req, const Policy& policy) {
  const uint32_t addr = req.payload_u32(0);
  const size_t count = cs_block_read_count(req);
  if (req.length() != 8 || count > CS_BLOCK_DATA_MAX) return set_error(a, req, GEV_STATUS_INVALID_PARAMETER);
  if (policy.error_status != 0) return set_error(a, req, policy.error_status);
  std::vector<uint8_t> data;
  const uint16_t status = model.read_block(addr, count, data);
  if (status != GEV_STATUS_SUCCESS) return set_error(a, req, status);
  set_block_ack(a, req, GEV_STATUS_SUCCESS, data.data(), data.size());
}

void write_mem(Answer& a, RegisterModel& model, const cs_msg& req, const Policy& policy) {
  const uint32_t addr = req.payload_u32(0);
  const uint16_t len = req.length();
  // Four bytes or fewer hold no data after the address; this also keeps the subtraction below from
  // wrapping. Length 12 gives n = 8.
  if (len <= 4) return set_error(a, req, GEV_STATUS_INVALID_PARAMETER);
  if (policy.error_status != 0) return set_error(a, req, policy.error_status);
  const size_t n = len - 4u;
  // The model's own objection takes precedence over a missing privilege, and nothing is written
  // until both checks pass.
  uint16_t status = model.check_block_write(addr, n);
  if (status == GEV_STATUS_SUCCESS && policy.deny_without_ccp &&
      model.reg(static_cast<uint32_t>(GIGE_REG_MOVREL_CCP)) != GIGE_MOVREL_CCP_CA_BE)
    status = GEV_STATUS_ACCESS_DENIED;
  if (status == GEV_STATUS_SUCCESS) status = model.write_block(addr, req.payload() + 4, n);
  set_error(a, req, status);  // the address echo, whatever the status
}

}  // namespace

uint16_t ack_code_for(uint16_t command) {
  switch (command) {
    case GIGE_MSG_READREG_CMD:
      return GIGE_MSG_READREG_ACK;
    case GIGE_MSG_WRITEREG_CMD:
      return GIGE_MSG_WRITEREG_ACK;
    case GIGE_MSG_READMEM_CMD:
      return GIGE_MSG_READMEM_ACK;
    case GIGE_MSG_WRITEMEM_CMD:
      return GIGE_MSG_WRITEMEM_ACK;
    default:
      // Zero doubles as the mark of an unknown command, which answer_request tests before anything
      // else.
      return 0;
  }
}

Answer answer_request(RegisterModel& model, const cs_msg& req, size_t received, const Policy& policy) {
  Answer a{};
  a.reply.clear();
  const uint16_t command = req.command();
  if (ack_code_for(command) == 0) {
    set_error(a, req, GEV_STATUS_NOT_IMPLEMENTED);
    return a;
  }
  const uint8_t flags = is_mem_command(command) ? CS_FLAGS_MEM : CS_FLAGS_REG;
  // A datagram shorter than 548 bytes is fine (the rest reads as zero), but
  // not one that stops before the payload its length field announces.
  if (received > CS_MSG_SIZE || received < CS_HEADER_SIZE + req.length() || req.key() != CS_MSG_KEY ||
      req.flags() != flags || req.length() > CS_PAYLOAD_SIZE) {
    set_error(a, req, GEV_STATUS_INVALID_PARAMETER);
    return a;
  }
  switch (command) {
    case GIGE_MSG_READREG_CMD:
      read_reg(a, model, req, policy);
      break;
    case GIGE_MSG_WRITEREG_CMD:
      write_reg(a, model, req, policy);
      break;
    case GIGE_MSG_READMEM_CMD:
      read_mem(a, model, req, policy);
      break;
    case GIGE_MSG_WRITEMEM_CMD:
      write_mem(a, model, req, policy);
      break;
    default:
      assert(false && "ack_code_for accepted an unknown command");
  }
  return a;
}

}  // namespace cssim
