// Wire format of the Camera Server datagram protocol (GVCP-style).
//
// Every datagram in either direction is exactly one cs_msg: an 8-byte header
// and a 540-byte payload area, all multi-byte fields big-endian. Shared by
// the client and by the Camera Server simulator, so both sides read and
// write the same offsets through the same size-checked accessors.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr size_t CS_MSG_SIZE = 548;
inline constexpr size_t CS_HEADER_SIZE = 8;
inline constexpr size_t CS_PAYLOAD_SIZE = CS_MSG_SIZE - CS_HEADER_SIZE;  // 540

// Request header values.
inline constexpr uint8_t CS_MSG_KEY = 0x42;
inline constexpr uint8_t CS_FLAGS_REG = 0x01;  // register read / write requests
inline constexpr uint8_t CS_FLAGS_MEM = 0x11;  // block read / write requests

// Message codes.
inline constexpr uint16_t GIGE_MSG_READREG_CMD = 0x0080;
inline constexpr uint16_t GIGE_MSG_READREG_ACK = 0x0081;
inline constexpr uint16_t GIGE_MSG_WRITEREG_CMD = 0x0082;
inline constexpr uint16_t GIGE_MSG_WRITEREG_ACK = 0x0083;
inline constexpr uint16_t GIGE_MSG_READMEM_CMD = 0x0084;
inline constexpr uint16_t GIGE_MSG_READMEM_ACK = 0x0085;
inline constexpr uint16_t GIGE_MSG_WRITEMEM_CMD = 0x0086;
inline constexpr uint16_t GIGE_MSG_WRITEMEM_ACK = 0x0087;
inline constexpr uint16_t GIGE_MSG_EVENTDATA_CMD = 0x00C2;

// Header field offsets. Requests: key, flags, command, length, req_id.
// Acknowledgements: status, command, length, ack_id.
inline constexpr size_t CS_OFF_KEY = 0;
inline constexpr size_t CS_OFF_FLAGS = 1;
inline constexpr size_t CS_OFF_STATUS = 0;
inline constexpr size_t CS_OFF_COMMAND = 2;
inline constexpr size_t CS_OFF_ACK_LOW = 3;  // low byte of command: judged alone by register reads/writes
inline constexpr size_t CS_OFF_LENGTH = 4;
inline constexpr size_t CS_OFF_REQ_ID = 6;
inline constexpr size_t CS_OFF_PAYLOAD = 8;

// Event datagram fields read by the client.
inline constexpr size_t CS_OFF_EVENT_ID = 6;
inline constexpr size_t CS_OFF_EVENT_REG = 10;
inline constexpr size_t CS_OFF_EVENT_TIMESTAMP = 16;  // 64 bits; not read by the client
inline constexpr size_t CS_OFF_EVENT_VALUE = 24;
inline constexpr uint16_t CS_EVENT_PAYLOAD_LEN = 20;  // as sent by the simulator

// GigE Vision status codes the Camera Server answers with.
inline constexpr uint16_t GEV_STATUS_SUCCESS = 0x0000;
inline constexpr uint16_t GEV_STATUS_NOT_IMPLEMENTED = 0x8001;
inline constexpr uint16_t GEV_STATUS_INVALID_PARAMETER = 0x8002;
inline constexpr uint16_t GEV_STATUS_INVALID_ADDRESS = 0x8003;
inline constexpr uint16_t GEV_STATUS_WRITE_PROTECT = 0x8004;
inline constexpr uint16_t GEV_STATUS_ACCESS_DENIED = 0x8006;
inline constexpr uint16_t GEV_STATUS_BUSY = 0x8007;

// One datagram. Plain bytes so it can be sent and received as is; the
// accessors do the byte order and assert that a field lies inside it.
struct cs_msg {
  uint8_t bytes[CS_MSG_SIZE];

  void clear() { std::memset(bytes, 0, sizeof bytes); }

  uint8_t u8(size_t off) const {
    assert(off < CS_MSG_SIZE);
    return bytes[off];
  }
  void set_u8(size_t off, uint8_t v) {
    assert(off < CS_MSG_SIZE);
    bytes[off] = v;
  }
  uint16_t u16(size_t off) const {
    assert(off + 2 <= CS_MSG_SIZE);
    return static_cast<uint16_t>((bytes[off] << 8) | bytes[off + 1]);
  }
  void set_u16(size_t off, uint16_t v) {
    assert(off + 2 <= CS_MSG_SIZE);
    bytes[off] = static_cast<uint8_t>(v >> 8);
    bytes[off + 1] = static_cast<uint8_t>(v);
  }
  uint32_t u32(size_t off) const {
    assert(off + 4 <= CS_MSG_SIZE);
    return (uint32_t{bytes[off]} << 24) | (uint32_t{bytes[off + 1]} << 16) |
           (uint32_t{bytes[off + 2]} << 8) | uint32_t{bytes[off + 3]};
  }
  void set_u32(size_t off, uint32_t v) {
    assert(off + 4 <= CS_MSG_SIZE);
    bytes[off] = static_cast<uint8_t>(v >> 24);
    bytes[off + 1] = static_cast<uint8_t>(v >> 16);
    bytes[off + 2] = static_cast<uint8_t>(v >> 8);
    bytes[off + 3] = static_cast<uint8_t>(v);
  }

  // Header fields.
  uint8_t key() const { return u8(CS_OFF_KEY); }
  uint8_t flags() const { return u8(CS_OFF_FLAGS); }
  uint16_t status() const { return u16(CS_OFF_STATUS); }
  uint16_t command() const { return u16(CS_OFF_COMMAND); }
  uint16_t length() const { return u16(CS_OFF_LENGTH); }
  uint16_t req_id() const { return u16(CS_OFF_REQ_ID); }
  uint16_t ack_id() const { return u16(CS_OFF_REQ_ID); }
  // Low byte of the command: register reads and writes judge their
  // acknowledgement by it alone.
  uint8_t ack_low() const { return u8(CS_OFF_ACK_LOW); }
  void set_req_id(uint16_t id) { set_u16(CS_OFF_REQ_ID, id); }

  uint8_t* payload() { return bytes + CS_OFF_PAYLOAD; }
  const uint8_t* payload() const { return bytes + CS_OFF_PAYLOAD; }
  // Payload fields, offsets counted from the start of the payload.
  uint32_t payload_u32(size_t off) const { return u32(CS_OFF_PAYLOAD + off); }
  void set_payload_u32(size_t off, uint32_t v) { set_u32(CS_OFF_PAYLOAD + off, v); }

  // Fills a request header; payload bytes are left as they are.
  void set_request_header(uint8_t flag_bits, uint16_t cmd, uint16_t len) {
    set_u8(CS_OFF_KEY, CS_MSG_KEY);
    set_u8(CS_OFF_FLAGS, flag_bits);
    set_u16(CS_OFF_COMMAND, cmd);
    set_u16(CS_OFF_LENGTH, len);
  }
  // Fills an acknowledgement header.
  void set_ack_header(uint16_t stat, uint16_t cmd, uint16_t len, uint16_t id) {
    set_u16(CS_OFF_STATUS, stat);
    set_u16(CS_OFF_COMMAND, cmd);
    set_u16(CS_OFF_LENGTH, len);
    set_u16(CS_OFF_REQ_ID, id);
  }
};
static_assert(sizeof(cs_msg) == CS_MSG_SIZE, "cs_msg must be exactly one datagram");
