// Register protocol responses: carrying out a parsed package's loads and
// stores against the camera and writing the JSON reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mv_mrp.h"

// Reply areas of the two protocols.
inline constexpr size_t MRP_RESPONSE_SIZE = 4096;      // "mv-mrp-protocol"
inline constexpr size_t MRP_NOTIFICATION_SIZE = 1024;  // "mv-mrp-listener-protocol"

// Times a numeric store that the camera keeps denying (0x8006) is retried
// after the control privilege was granted again each time.
inline constexpr int MRP_STORE_DENIED_RETRIES = 3;

// Process-wide sequence number of load replies and notifications ("sn"):
// taken, then incremented, wrapping 255 -> 0. Service thread only.
extern uint8_t mrp_sn;

// Takes the camera's control privilege (GIGE_REG_MOVREL_CCP = 2): up to 32
// attempts, 100 ms apart, each failure logged. True when granted.
bool get_lock();

// Carries out the package's register operations and writes the reply into
// out (zero-filled first; the text stays below size, so it is always
// terminated). Returns its length; 0 when package or out is null. Stores
// run under the control privilege, which is always given back. The reply
// is well-formed JSON whatever the package holds: when the fields do not
// fit, they are dropped and the status becomes 9.
int mrp_build_response(MrpPackage* package, char* out, size_t size);

// Test seam: the pause between get_lock attempts (100 ms in the program).
void mrp_set_lock_retry_pause_ms(int ms);
