// The datagrams of the Camera Server protocol, one named constructor per
// kind, and readers for the fields one side takes from the other's.
//
// Both the client and the simulator build every datagram here, so the two
// sides cannot drift apart. Every constructor returns a whole cs_msg,
// zero-filled past the payload it describes, with its length field saying
// how many payload bytes it carries. Data that would not fit the payload is
// cut to what fits (and the length says so): a datagram never announces
// more than it holds. req_id is left 0 in requests; cs_send_msg_get_ack
// fills it in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mv_cs_msg.h"

// Largest data of one block request or block read reply: the payload minus
// the 4-byte address.
inline constexpr size_t CS_BLOCK_DATA_MAX = CS_PAYLOAD_SIZE - 4;  // 536
// Register/value pairs one register write request can carry.
inline constexpr size_t CS_WRITE_PAIRS_MAX = CS_PAYLOAD_SIZE / 8;  // 67

struct CsRegWrite {
  uint32_t reg;
  uint32_t value;
};

// ---- Requests (client to Camera Server) ----------------------------------

// GIGE_MSG_READREG_CMD: one register address.
cs_msg cs_make_read_request(uint32_t reg);
// GIGE_MSG_WRITEREG_CMD: the pairs, applied by the Camera Server in order.
cs_msg cs_make_write_request(const CsRegWrite* pairs, size_t count);
// GIGE_MSG_READMEM_CMD: start address, 16 reserved bits, byte count.
cs_msg cs_make_block_read(uint32_t address, uint16_t count);
// GIGE_MSG_WRITEMEM_CMD: start address, then the data.
cs_msg cs_make_block_write(uint32_t address, const void* data, size_t len);

// ---- Answers (Camera Server to client) -----------------------------------

// An acknowledgement without payload: register writes, and errors of
// register requests.
cs_msg cs_make_ack(uint16_t status, uint16_t command, uint16_t ack_id);
// GIGE_MSG_READREG_ACK with the register's value.
cs_msg cs_make_read_ack(uint16_t status, uint16_t ack_id, uint32_t value);
// A block acknowledgement: the address echo, then the data (none for
// writes and errors).
cs_msg cs_make_block_ack(uint16_t status, uint16_t command, uint16_t ack_id, uint32_t address,
                         const void* data, size_t len);
// GIGE_MSG_EVENTDATA_CMD: key 0x42, flags 0, length 20, the identifier in
// bytes 6-7, the register in 10-11, the timestamp in 16-23 and the new
// value in 24-27.
cs_msg cs_make_event(uint16_t id, uint32_t reg, uint32_t value, uint64_t timestamp);

// ---- Readers ---------------------------------------------------------------

// The fields of an event the client reads.
struct CsEvent {
  uint16_t id;
  int reg;  // 16 bits on the wire
  uint32_t value;
};
CsEvent cs_read_event(const cs_msg& msg);

// The byte count of a GIGE_MSG_READMEM_CMD.
uint16_t cs_block_read_count(const cs_msg& request);
