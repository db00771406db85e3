// Reply text of the register protocols: a package's kind and reader code
// and the result of its register work, written as one JSON object:
//   {"action":...[,"sn":N],"pkginfo":{...},"fields":[{"name":"value"},...]}
#include <cstring>
#include <string>

#include "mv_json_writer.h"
#include "mv_metrics.h"
#include "mv_mrp_work.h"

uint8_t mrp_sn = 0;

namespace {

const char* action_name(uint8_t kind) {
  switch (kind) {
    case MRP_LOAD:
      return "load";
    case MRP_STORE:
      return "store";
    case MRP_NOTIFY:
      return "notify";
    default:
      return "unknown";
  }
}

// One element of the field list. Returns the text's length right after the
// value's closing quote: a value fits when that stays within the reply.
size_t write_field(JsonWriter& w, std::string_view name, std::string_view value) {
  w.open_object().string(name, value);
  const size_t through_value = w.size();
  w.close_object();
  return through_value;
}

// The whole reply; without a result the field list is empty.
void write_reply(JsonWriter& w, const MrpPackage& package, int sn, int status, const MrpResult* fields) {
  w.open_object().string("action", action_name(package.kind));
  if (sn >= 0) w.number("sn", static_cast<uint32_t>(sn));
  w.open_object("pkginfo")
      .string("status_code", std::to_string(status))
      .string("status_info", mrp_status_text(status))
      .string("json_parser_code", std::to_string(static_cast<int>(package.parser_code)))
      .close_object();
  w.open_array("fields");
  if (fields)
    for (const MrpFieldResult& f : fields->fields) write_field(w, f.name, f.value);
  w.close_array().close_object();
}

}  // namespace

MrpFieldsBudget::MrpFieldsBudget(size_t size) : size_(size) { fields_.open_array("fields"); }

bool MrpFieldsBudget::add(std::string_view name, std::string_view value) {
  JsonWriter trial = fields_;
  if (write_field(trial, name, value) <= size_) {
    fields_ = trial;
    return true;
  }
  write_field(fields_, name, "Exceeds_Max_Field_Size");
  return false;
}

int mrp_write_reply(const MrpPackage& package, const MrpResult& result, char* out, size_t size) {
  if (!out || size == 0) return 0;
  std::memset(out, 0, size);
  // Loads and notifications are numbered, stores are not.
  const int sn = package.kind == MRP_LOAD || package.kind == MRP_NOTIFY ? mrp_sn++ : -1;
  std::string text;
  JsonWriter whole(text);
  int status = result.status;
  write_reply(whole, package, sn, status, &result);
  if (text.size() >= size) {
    // The fields do not fit: say so, and close the reply without them.
    status = MRP_STATUS_EXCEEDS_MAX_FIELD_SIZE;
    text.clear();
    JsonWriter shortened(text);
    write_reply(shortened, package, sn, status, nullptr);
    if (text.size() >= size) return 0;
  }
  if (package.kind != MRP_NOTIFY) mv_metrics::register_reply(status);
  std::memcpy(out, text.data(), text.size());
  return static_cast<int>(text.size());
}
