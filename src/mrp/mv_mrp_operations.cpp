// Register work of the register protocol: a parsed package's loads and
// stores carried out against the camera through the Camera Server link,
// field after field, into an MrpResult.
#include <libwebsockets.h>

#include <cstring>
#include <string>

#include "mv_cs_client.h"
#include "mv_cs_link.h"
#include "mv_log_levels.h"
#include "mv_mrp_work.h"
#include "mv_time.h"
#include "mvr_log.h"

namespace {

int g_lock_retry_pause_ms = 100;

constexpr int kLockAttempts = 32;

// Working state of one package's register work.
struct Work {
  MrpPackage& package;
  int status;              // starts as pkgstatus; leaves 1 at the first failure
  bool lock_held = false;  // the last get_lock of this work succeeded
};

std::string failed(Work& w, int status, const char* text) {
  w.status = status;
  return text;
}

std::string load_string(Work& w, const MrpField& f) {
  char buf[1024] = {};
  const int n =
      CameraServerLink::instance()->read_array(static_cast<int>(f.reg), buf, static_cast<int>(f.max_len));
  if (n <= 0) return failed(w, MRP_STATUS_CS_ERROR, "CS_Error");
  if (!f.base64) return std::string(buf, strnlen(buf, static_cast<size_t>(n)));
  char enc[1021];  // at most 1020 characters of encoding
  if (lws_b64_encode_string(buf, n, enc, sizeof enc) < 0)
    return failed(w, MRP_STATUS_BASE64_ENCODER_FAILURE, "Base64_Encoder_Failure");
  return std::string("b64_") + enc;
}

std::string load_value(Work& w, const MrpField& f) {
  if (f.is_string) return load_string(w, f);
  int v = 0;
  if (CameraServerLink::instance()->get_reg_l(static_cast<int>(f.reg), &v) != 1)
    return failed(w, MRP_STATUS_CS_ERROR, "CS_Error");
  return std::to_string(static_cast<uint32_t>(v));
}

// A numeric write refused with 0x8006 takes the privilege again and is
// retried, a bounded number of times.
std::string store_value(Work& w, const MrpField& f) {
  CameraServerLink& link = *CameraServerLink::instance();
  if (f.is_string) {
    if (link.write_array(static_cast<int>(f.reg), f.content, static_cast<uint16_t>(f.max_len)) <= 0)
      return failed(w, MRP_STATUS_CS_ERROR, "CS_Error");
    return "Complete";
  }
  for (int attempt = 0;; ++attempt) {
    int error = 0;
    if (link.set_reg_l(static_cast<int>(f.reg), static_cast<int>(f.value), &error) == 1) return "Complete";
    if (error != GEV_STATUS_ACCESS_DENIED) return failed(w, MRP_STATUS_CS_ERROR, "CS_Error");
    w.lock_held = get_lock();
    if (!w.lock_held || attempt >= MRP_STORE_DENIED_RETRIES)
      return failed(w, MRP_STATUS_COULD_NOT_LOCK, "Unknown_Error");
  }
}

// The value text of one field; once the status has left 1, "Skipped".
std::string field_value(Work& w, const MrpField& f) {
  if (w.status != MRP_STATUS_COMPLETE) return "Skipped";
  switch (w.package.kind) {
    case MRP_LOAD:
      return load_value(w, f);
    case MRP_STORE:
      return store_value(w, f);
    case MRP_NOTIFY:
      return std::to_string(f.value);
    default:
      return "Skipped";
  }
}

void release_lock() {
  int error = 0;
  // Result ignored: nothing more to do.
  CameraServerLink::instance()->set_reg_l(GIGE_REG_MOVREL_CCP, 0, &error);
}

}  // namespace

void mrp_set_lock_retry_pause_ms(int ms) { g_lock_retry_pause_ms = ms; }

bool get_lock() {
  for (int attempt = 1; attempt <= kLockAttempts; ++attempt) {
    int error = 0;
    if (CameraServerLink::instance()->set_reg_l(GIGE_REG_MOVREL_CCP, GIGE_MOVREL_CCP_CA_BE, &error) == 1)
      return true;
    logMsg(mv_log::INFO,
           fmtToString("%s: cs_set_reg_l(GIGE_REG_MOVREL_CCP, GIGE_MOVREL_CCP_CA_BE) attempt %d fails: %d\n",
                       "get_lock", attempt, error));
    // A stopping program gets no privilege: no point pausing for it.
    if (cs_stopping()) return false;
    if (attempt < kLockAttempts) mv_time::sleep_ms(g_lock_retry_pause_ms);
  }
  return false;
}

MrpWork::MrpWork(MrpPackage& package, size_t size)
    : package_(package), status_(package.pkgstatus), budget_(size) {}

// A store takes the privilege whatever the package's status, before its
// first field, and gives it back once its last field is done.
bool MrpWork::step(int max_fields) {
  if (done_) return true;
  if (!started_) {
    started_ = true;
    if (package_.kind == MRP_STORE) {
      lock_held_ = get_lock();
      if (!lock_held_) status_ = MRP_STATUS_COULD_NOT_LOCK;
    }
  }
  Work w{package_, status_, lock_held_};
  int worked = 0;
  for (; next_ < package_.nfields && package_.fields; ++next_) {
    MrpField& f = *package_.fields[next_];
    if (package_.kind == MRP_NOTIFY) {
      if (!f.changed) continue;
      f.changed = 0;
    }
    if (!budget_.can_start()) {
      w.status = MRP_STATUS_EXCEEDS_MAX_FIELD_SIZE;
      next_ = package_.nfields;
      break;
    }
    // Only a field that asks the camera uses up the turn.
    const bool asks_camera =
        w.status == MRP_STATUS_COMPLETE && (package_.kind == MRP_LOAD || package_.kind == MRP_STORE);
    if (asks_camera && worked >= max_fields) break;
    if (asks_camera) ++worked;
    const std::string_view name(f.name, strnlen(f.name, sizeof f.name));
    std::string value = field_value(w, f);
    if (!budget_.add(name, value)) {
      value = "Exceeds_Max_Field_Size";
      w.status = MRP_STATUS_EXCEEDS_MAX_FIELD_SIZE;
    }
    result_.fields.push_back(MrpFieldResult{std::string(name), std::move(value)});
  }
  status_ = w.status;
  lock_held_ = w.lock_held;
  if (next_ < package_.nfields && package_.fields) return false;
  if (lock_held_) release_lock();
  lock_held_ = false;
  result_.status = status_;
  done_ = true;
  return true;
}

MrpResult mrp_perform_request(MrpPackage& package, size_t size) {
  MrpWork work(package, size);
  while (!work.step(MrpWork::ALL_FIELDS)) {
  }
  return work.take_result();
}
