/*
 * Builds Camera Server datagrams in memory and picks fields back out of received ones; nothing
 * here sends. Construction starts from a zeroed message, because cs_msg does not initialise its
 * own bytes, then fills in the header, the payload and the payload length. Payload offsets start
 * after the 8-byte header, so payload offset 4 is datagram byte 12.
 */
#include "mv_cs_packet.h"

#include <algorithm>
#include <cstring>

namespace {

// Header value of the event datagram's flags: events are not requests.
constexpr uint8_t kEventFlags = 0x00;

cs_msg request(uint8_t flags, uint16_t command) {
  cs_msg m;
  m.clear();
  m.set_request_header(flags, command, 0);
  return m;
}

// Copies at most the room left after `offset` payload bytes; returns the
// bytes copied.
size_t put_payload(cs_msg& m, size_t offset, const void* data, size_t len) {
  // offset must not exceed CS_PAYLOAD_SIZE, or the unsigned subtraction wraps. With offset 4, 600
  // bytes of data are cut to 536, and the block constructors then announce 4 + 536 = 540. Null
  // data copies nothing, whatever len says.
  const size_t n = data ? std::min(len, CS_PAYLOAD_SIZE - offset) : 0;
  if (n > 0) std::memcpy(m.payload() + offset, data, n);
  return n;
}

void set_length(cs_msg& m, size_t len) { m.set_u16(CS_OFF_LENGTH, static_cast<uint16_t>(len)); }

}  // namespace

cs_msg cs_make_read_request(uint32_t reg) {
  cs_msg m = request(CS_FLAGS_REG, GIGE_MSG_READREG_CMD);
  m.set_payload_u32(0, reg);
  set_length(m, 4);
  return m;
}

cs_msg cs_make_write_request(const CsRegWrite* pairs, size_t count) {
  cs_msg m = request(CS_FLAGS_REG, GIGE_MSG_WRITEREG_CMD);
  // 67 pairs fill 536 bytes; a 68th would end at 544, past the payload, so further pairs are
  // dropped. Null pairs give a request of length 0.
  count = pairs ? std::min(count, CS_WRITE_PAIRS_MAX) : 0;
  for (size_t i = 0; i < count; ++i) {
    m.set_payload_u32(8 * i, pairs[i].reg);
    m.set_payload_u32(8 * i + 4, pairs[i].value);
  }
  set_length(m, 8 * count);
  return m;
}

cs_msg cs_make_block_read(uint32_t address, uint16_t count) {
  cs_msg m = request(CS_FLAGS_MEM, GIGE_MSG_READMEM_CMD);
  m.set_payload_u32(0, address);
  m.set_u16(CS_OFF_PAYLOAD + 6, count);  // bytes 4-5 reserved, zero
  set_length(m, 8);
  return m;
}

cs_msg cs_make_block_write(uint32_t address, const void* data, size_t len) {
  cs_msg m = request(CS_FLAGS_MEM, GIGE_MSG_WRITEMEM_CMD);
  m.set_payload_u32(0, address);
  set_length(m, 4 + put_payload(m, 4, data, len));
  return m;
}

cs_msg cs_make_ack(uint16_t status, uint16_t command, uint16_t ack_id) {
  cs_msg m;
  m.clear();
  m.set_ack_header(status, command, 0, ack_id);
  return m;
}

cs_msg cs_make_read_ack(uint16_t status, uint16_t ack_id, uint32_t value) {
  cs_msg m = cs_make_ack(status, GIGE_MSG_READREG_ACK, ack_id);
  m.set_payload_u32(0, value);
  set_length(m, 4);
  return m;
}

cs_msg cs_make_block_ack(uint16_t status, uint16_t command, uint16_t ack_id, uint32_t address,
                         const void* data, size_t len) {
  cs_msg m = cs_make_ack(status, command, ack_id);
  m.set_payload_u32(0, address);
  set_length(m, 4 + put_payload(m, 4, data, len));
  return m;
}

cs_msg cs_make_event(uint16_t id, uint32_t reg, uint32_t value, uint64_t timestamp) {
  cs_msg m = request(kEventFlags, GIGE_MSG_EVENTDATA_CMD);
  set_length(m, CS_EVENT_PAYLOAD_LEN);
  // Events carry their identifier in the bytes that requests use for req_id.
  m.set_req_id(id);
  // Keeps the low 16 bits, which are enough for the addresses in the register table.
  m.set_u16(CS_OFF_EVENT_REG, static_cast<uint16_t>(reg));
  m.set_u32(CS_OFF_EVENT_TIMESTAMP, static_cast<uint32_t>(timestamp >> 32));
  m.set_u32(CS_OFF_EVENT_TIMESTAMP + 4, static_cast<uint32_t>(timestamp));
  m.set_u32(CS_OFF_EVENT_VALUE, value);
  return m;
}

CsEvent cs_read_event(const cs_msg& msg) {
  return CsEvent{msg.u16(CS_OFF_EVENT_ID), msg.u16(CS_OFF_EVENT_REG), msg.u32(CS_OFF_EVENT_VALUE)};
}

uint16_t cs_block_read_count(const cs_msg& request) { return request.u16(CS_OFF_PAYLOAD + 6); }
