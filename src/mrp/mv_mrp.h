// Register protocol over JSON: the shared declarations of the register
// protocol ("mv-mrp-protocol") and the register listener protocol
// ("mv-mrp-listener-protocol").
//
// A procedural module: fixed-layout records and free functions with the
// mrp_ prefix. A request text becomes an MrpPackage (request parsing), the
// package's register operations are carried out and answered in JSON with a
// status code (responses), and the protocol handlers own the packages.
// Failures travel as status codes inside the replies, never as exceptions.
//
// Sections:
//   1. Status codes
//   2. Request package and register field descriptors
//   3. String registers
//   4. Request parsing and release            (mv_mrp_request.cpp)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "mv_cs_regs.h"

// ===========================================================================
// 1. Status codes
// ===========================================================================

// A package's status (pkgstatus), sent as "status_code" with the text of
// mrp_status_text as "status_info".
enum MrpStatus : uint16_t {
  MRP_STATUS_WAITING = 0,              // an empty package; never sent
  MRP_STATUS_COMPLETE = 1,             // all operations done (or, so far, all is well)
  MRP_STATUS_PARSER_INIT_FAILED = 2,
  MRP_STATUS_INVALID_JSON = 3,         // the reader's code is in parser_code
  MRP_STATUS_INVALID_ACTION = 4,
  MRP_STATUS_INVALID_FIELDS = 5,
  MRP_STATUS_UNKNOWN_REGISTER = 6,     // also: a field text too long to hold
  MRP_STATUS_STORE_DATA_INVALID = 7,
  MRP_STATUS_BUILD_FAILURE = 8,        // out of memory while building fields
  MRP_STATUS_EXCEEDS_MAX_FIELD_SIZE = 9,
  MRP_STATUS_BASE64_ENCODER_FAILURE = 10,
  MRP_STATUS_CS_ERROR = 11,            // a Camera Server register operation failed
  MRP_STATUS_NO_CS_CONNECTION = 12,
  MRP_STATUS_SKIPPED = 13,             // not a package status: marks fields not carried out
  MRP_STATUS_COULD_NOT_LOCK = 14,
  MRP_STATUS_UNKNOWN_ERROR = 15,       // this and every higher code
};

// The status_info text of a status code; 15 and above (and anything not in
// the table) give "Unknown_Error".
constexpr const char* mrp_status_text(int code) {
  constexpr const char* texts[] = {
      "Waiting_for_JSON Request",
      "Complete",
      "Unable_to_Initialize_JSON_Parser",
      "Invalid_JSON_Format",
      "Invalid_Request_Action",
      "Invalid_Fields",
      "Unknown_MRP_Register",
      "MRP_Data_For_Store_Missing_or_Invalid",
      "Package_Build_Failure",
      "Exceeds_Max_Field_Size",
      "Base64_Encoder_Failure",
      "CS_Error",
      "No Camera Server Connection Available",
      "Skipped",
      "Could not lock",
      "Unknown_Error",
  };
  if (code < 0 || code > MRP_STATUS_UNKNOWN_ERROR) code = MRP_STATUS_UNKNOWN_ERROR;
  return texts[code];
}

// ===========================================================================
// 2. Request package and register field descriptors
// ===========================================================================

// Requested action (MrpPackage::kind).
enum MrpKind : uint8_t {
  MRP_UNKNOWN = 0,
  MRP_LOAD = 1,
  MRP_STORE = 2,
  MRP_NOTIFY = 4,
};

// Size of MrpField::name, terminator included.
inline constexpr size_t MRP_FIELD_NAME_SIZE = 64;

// One register named by a request, each a separate heap object owned by its
// package.
struct MrpField {
  char name[MRP_FIELD_NAME_SIZE];  // client's label, echoed in replies; NUL-terminated
  uint32_t reg;                    // register address
  uint8_t is_string;               // 1: string register; 0: 32-bit numeric register
  uint8_t base64;                  // 1: the string travels base64-encoded ("b64_...")
  uint32_t value;                  // numeric value to store; listener: last reported value
  uint32_t max_len;                // string registers: largest content in bytes; else 0
  char* content;                   // string registers: max_len + 1 zero-filled bytes; else null
  uint8_t changed;                 // listener: value changed since the last notification
};

// One request and, later, its response. The field list, the fields and
// their contents come from the C allocator; release them only with
// mrp_release_package.
struct MrpPackage {
  int16_t parsed;        // 0: empty slot; 1: parsed, awaiting its response
  uint16_t pkgstatus;    // MrpStatus
  uint32_t parser_code;  // json_parse's result; 0 when the text parsed
  uint8_t kind;          // MrpKind
  uint16_t nfields;
  MrpField** fields;     // nfields owned descriptors, in request order; null when none
};

// ===========================================================================
// 3. String registers
// ===========================================================================

// How a string register's field is held. Content areas are max_len + 1
// bytes, so a full-length text is still terminated.
struct MrpStringRegister {
  uint32_t reg;
  uint32_t max_len;
  uint8_t base64;
};

// Bytes the register protocol asks of a block register whose reader
// chooses the length.
inline constexpr uint32_t MRP_ASKED_BLOCK_LEN = 512;

// Every text and block register of the register table is a string
// register; any other address is a numeric register.
constexpr auto mrp_make_string_registers() {
  constexpr auto blocks = cs_registers_where<cs_reg_is_block>();
  std::array<MrpStringRegister, blocks.size()> out{};
  for (size_t i = 0; i < blocks.size(); ++i) {
    const CsRegisterInfo& r = blocks[i];
    out[i] = MrpStringRegister{static_cast<uint32_t>(r.address),
                               r.copy == CsReadCopy::AS_ASKED ? MRP_ASKED_BLOCK_LEN
                                                              : static_cast<uint32_t>(r.length),
                               static_cast<uint8_t>(r.base64 ? 1 : 0)};
  }
  return out;
}
inline constexpr auto mrp_string_registers = mrp_make_string_registers();

// The string register at reg, or null for a numeric register.
const MrpStringRegister* mrp_find_string_register(uint32_t reg);

// ===========================================================================
// 4. Request parsing and release
// ===========================================================================

// Longest field texts a request may carry: a "label.0x..." text is held
// whole in a 64-byte area and an address text in a 16-byte one, so field
// texts of 64 characters or more, and address texts of 16 or more, are
// refused with MRP_STATUS_UNKNOWN_REGISTER.
inline constexpr size_t MRP_MAX_FIELD_TEXT = 63;
inline constexpr size_t MRP_MAX_ADDRESS_TEXT = 15;

// Parses one received text into package, which must be empty (zeroed or
// released). is_mrp: true on the register protocol (actions "load" and
// "store"), false on the listener (action "notify").
//
// Returns false only when package or text is null; it then logs
// "mrp_parse_request: Invalid parameters!" at lws error level and leaves
// package untouched. Otherwise it returns true with parsed 1 and pkgstatus
// telling the outcome: 1, or 2 to 9. Fields built before a failing field
// stay in the package (the reply lists them as skipped); the failing field
// itself stays too when only its store data was bad.
//
// Field texts: "LABEL.0xADDR" (name LABEL), a bare hexadecimal address
// (name: its first six characters) or "ALL" (name "ALL", register 0).
// Store data: "b64_" + base64 for string registers (decoded length at most
// max_len), other text copied up to max_len - 1 characters; for numeric
// registers "0x..." hexadecimal, otherwise decimal ("-1" gives 0xFFFFFFFF,
// text without digits 0); values wider than 32 bits keep their low 32 bits.
bool mrp_parse_request(MrpPackage* package, const char* text, bool is_mrp);

// Fills package (empty, as for mrp_parse_request) as the answer to a
// message longer than the protocol takes, which is never parsed in part:
// parsed 1, no fields, pkgstatus MRP_STATUS_INVALID_JSON with the reader
// code JSON_ERR_TOKLONG (8, "token value too long"). A null package gets
// the same log line and false as mrp_parse_request gives it.
bool mrp_refuse_overlong(MrpPackage* package);

// Frees every field's content, the fields and the field list, and sets every
// member of package to 0 or null (parsed included). A null package is
// ignored.
void mrp_release_package(MrpPackage* package);
