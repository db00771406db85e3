// The register work of the register protocols and the reply it gives, in two steps:
//   - the register work (mrp_perform_request): carrying out a parsed
//     package's loads and stores against the camera, which gives an
//     MrpResult: the status the reply reports and the text of every field;
//   - the reply text (mrp_write_reply): the JSON reply of a package and its
//     result, pure formatting.
// mrp_build_response does both, one after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mv_json_writer.h"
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

// One element of a reply's field list: {"name":"value"}.
struct MrpFieldResult {
  std::string name;   // the field's label
  std::string value;  // its value, or the text of what happened to it ("CS_Error", "Skipped", ...)
};

// What the register work of one package gave: the reply's status and its
// field elements, in reply order.
struct MrpResult {
  int status = MRP_STATUS_COMPLETE;
  std::vector<MrpFieldResult> fields;
};

// ---- Register work ---------------------------------------------------------

// Takes the camera's control privilege (GIGE_REG_MOVREL_CCP = 2): up to 32
// attempts, 100 ms apart, each failure logged. True when granted.
bool get_lock();

// Carries out the package's register operations in field order, for a reply
// of at most `size` bytes, and returns the result. Loads read through the
// Camera Server link; stores run under the control privilege, which is
// always given back before it returns; a notify package takes the values of
// its changed fields and clears their flags. Once the status has left 1, or
// the reply can take no more fields, the remaining fields are not carried
// out. Blocks while the Camera Server answers (and while get_lock waits).
MrpResult mrp_perform_request(MrpPackage& package, size_t size);

// Test seam: the pause between get_lock attempts (100 ms in the program).
void mrp_set_lock_retry_pause_ms(int ms);

// ---- Reply text --------------------------------------------------------------

// The reply of package (its kind and reader code) with result, written
// into out (zero-filled first; the text stays below size, so it is always
// terminated). Takes the next mrp_sn for a load or notify reply. When the
// fields do not fit, they are dropped and the status becomes 9, so the
// reply is well-formed JSON whatever the result holds. Returns the text's
// length; 0 when out is null or not even that reply fits.
int mrp_write_reply(const MrpPackage& package, const MrpResult& result, char* out, size_t size);

// How much of a reply's field list a reply of `size` bytes takes, counted
// the way mrp_write_reply writes it: the register work asks it before each
// field whether the field may still start, and whether its value fits.
class MrpFieldsBudget {
 public:
  explicit MrpFieldsBudget(size_t size);
  // False once the list is as long as the reply could ever be.
  bool can_start() const { return fields_.size() < size_; }
  // Counts the element; false when its value does not fit (the element is
  // then counted with "Exceeds_Max_Field_Size" as its value).
  bool add(std::string_view name, std::string_view value);

 private:
  size_t size_;
  JsonWriter fields_;  // counts only
};

// The register work of one package, carried out in turns of a few fields,
// so that a worker serving several connections can take them in turn
// (mrp_perform_request is all the turns at once). A store takes the control
// privilege before its first field and gives it back after its last; it is
// meant to run in one turn, so no other store's writes come between.
// Holds a reference to the package, which must outlive it.
class MrpWork {
 public:
  static constexpr int ALL_FIELDS = 1 << 30;

  MrpWork(MrpPackage& package, size_t size);
  // Carries out the next fields, at most `max_fields` of which ask the
  // camera (fields skipped after a failure, and a notify package's, ask
  // nothing). True once the package is done.
  bool step(int max_fields);
  // The result, once step has returned true.
  MrpResult take_result() { return std::move(result_); }

 private:
  MrpPackage& package_;
  int status_;
  MrpFieldsBudget budget_;
  MrpResult result_;
  uint16_t next_ = 0;  // the next field to look at
  bool started_ = false;
  bool lock_held_ = false;
  bool done_ = false;
};

// ---- Both --------------------------------------------------------------------

// Carries out the package's register operations and writes the reply: the
// result of mrp_perform_request written by mrp_write_reply. Returns the
// reply's length; 0 when package or out is null.
int mrp_build_response(MrpPackage* package, char* out, size_t size);
