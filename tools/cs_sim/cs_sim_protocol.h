// Request handling of the simulated Camera Server, free of sockets and
// threads: one request datagram in, one acknowledgement out, the model
// changed on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cs_sim_model.h"
#include "mv_cs_msg.h"

namespace cssim {

// What the camera lets a client do, and an error forced on every answer.
struct Policy {
  bool deny_without_ccp = false;  // writes other than the privilege register need CCP == 2
  bool refuse_ccp = false;        // taking the privilege (CCP = 2) is refused
  uint16_t error_status = 0;      // non-zero: every well-formed request is answered with it
};

struct RegWrite {
  uint32_t addr;
  uint32_t value;
};

struct Answer {
  cs_msg reply;                     // all 548 bytes, zero past the payload length
  std::vector<RegWrite> attempted;  // 32-bit writes tried, in order (a denied one included)
  std::vector<RegWrite> applied;    // those that changed the model
};

// Acknowledgement code of a request code, 0 for codes the camera does not know.
uint16_t ack_code_for(uint16_t command);

// Answers one request. `req` holds the datagram zero-filled to 548 bytes and
// `received` its real length (more than 548 means it was cut). A request
// may be shorter than 548 bytes but must carry the payload its length
// announces.
//
// Reply layouts: register read: value, length 4; register write: length 0;
// block read: address echo then the data, length 4 + data; block write:
// address echo, length 4. Errors: length 0 for register requests and for
// unknown codes, the 4-byte address echo for block requests.
Answer answer_request(RegisterModel& model, const cs_msg& req, size_t received, const Policy& policy);

}  // namespace cssim
