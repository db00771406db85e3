// Register protocol responses.
//
// A reply is assembled from three pieces: the action prefix, the package
// information and the fields text. The fields text is built first, because
// carrying out the fields decides the status the package information
// reports; then the pieces are put together in reply order.
#include "mv_mrp_response.h"

#include <libwebsockets.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "mv_cs_client.h"
#include "mv_cs_link.h"
#include "mvr_log.h"
#include "mv_time.h"

uint8_t mrp_sn = 0;

namespace {

int g_lock_retry_pause_ms = 100;

// Length of the well-formed UTF-8 sequence starting at p (at most `left`
// bytes available), or 0 when the bytes there are not one.
size_t utf8_sequence(const unsigned char* p, size_t left) {
  size_t n = 0;
  uint32_t min = 0, cp = 0;
  if (p[0] >= 0xC2 && p[0] <= 0xDF) { n = 2; cp = p[0] & 0x1Fu; min = 0x80; }
  else if ((p[0] & 0xF0) == 0xE0) { n = 3; cp = p[0] & 0x0Fu; min = 0x800; }
  else if (p[0] >= 0xF0 && p[0] <= 0xF4) { n = 4; cp = p[0] & 0x07u; min = 0x10000; }
  else return 0;
  if (n > left) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Appends text as the content of a JSON string. Camera texts and client
// labels may hold quotes, backslashes, control bytes or bytes that are not
// UTF-8; left raw they would break the reply for every client that parses
// it, and a browser closes a connection whose text message is not UTF-8.
// Such bytes are written as \u00XX (their Latin-1 reading).
void append_escaped(std::string& out, const char* text, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (size_t n = c >= 0x80 ? utf8_sequence(p + i, len - i) : 0; n > 0) {
      out.append(text + i, n);
      i += n - 1;
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    }
  }
}

// Working state of one reply.
struct Reply {
  MrpPackage* package;
  int status;               // working status, starts as pkgstatus
  bool lock_held = false;   // the last get_lock of this reply succeeded
};

void set_failed(Reply& r, int status, std::string& value, const char* text) {
  r.status = status;
  value = text;
}

// Load of one field: its value text, or the failure it causes.
std::string load_value(Reply& r, const MrpField& f) {
  std::string value;
  CameraServerLink& link = *CameraServerLink::instance();
  if (f.is_string) {
    char buf[1024] = {};
    int n = link.read_array(static_cast<int>(f.reg), buf, static_cast<int>(f.max_len));
    if (n <= 0) {
      set_failed(r, MRP_STATUS_CS_ERROR, value, "CS_Error");
    } else if (f.base64) {
      char enc[1021];  // at most 1020 characters of encoding
      if (lws_b64_encode_string(buf, n, enc, sizeof enc) < 0) {
        set_failed(r, MRP_STATUS_BASE64_ENCODER_FAILURE, value, "Base64_Encoder_Failure");
      } else {
        value = "b64_";
        value += enc;
      }
    } else {
      append_escaped(value, buf, strnlen(buf, static_cast<size_t>(n)));
    }
    return value;
  }
  int v = 0;
  if (link.get_reg_l(static_cast<int>(f.reg), &v) != 1)
    set_failed(r, MRP_STATUS_CS_ERROR, value, "CS_Error");
  else
    value = fmtToString("%u", static_cast<unsigned>(v));
  return value;
}

// Store of one field. A numeric write refused with 0x8006 takes the
// privilege again and is retried, a bounded number of times.
std::string store_value(Reply& r, const MrpField& f) {
  std::string value;
  CameraServerLink& link = *CameraServerLink::instance();
  if (f.is_string) {
    if (link.write_array(static_cast<int>(f.reg), f.content, static_cast<uint16_t>(f.max_len)) <= 0)
      set_failed(r, MRP_STATUS_CS_ERROR, value, "CS_Error");
    else
      value = "Complete";
    return value;
  }
  for (int attempt = 0;; ++attempt) {
    int error = 0;
    if (link.set_reg_l(static_cast<int>(f.reg), static_cast<int>(f.value), &error) == 1)
      return "Complete";
    if (error != GEV_STATUS_ACCESS_DENIED) {
      set_failed(r, MRP_STATUS_CS_ERROR, value, "CS_Error");
      return value;
    }
    r.lock_held = get_lock();
    if (!r.lock_held || attempt >= MRP_STORE_DENIED_RETRIES) {
      set_failed(r, MRP_STATUS_COULD_NOT_LOCK, value, "Unknown_Error");
      return value;
    }
  }
}

std::string field_value(Reply& r, MrpField& f) {
  if (r.status != MRP_STATUS_COMPLETE) return "Skipped";
  switch (r.package->kind) {
    case MRP_LOAD: return load_value(r, f);
    case MRP_STORE: return store_value(r, f);
    case MRP_NOTIFY: return fmtToString("%u", f.value);
    default: return "Skipped";
  }
}

// "fields":[...] for the package. Stops starting elements once the text is
// as long as the reply could ever be (the reply then drops the fields).
std::string build_fields(Reply& r, size_t size) {
  std::string text = "\"fields\":[";
  bool first = true;
  MrpPackage& p = *r.package;
  for (uint16_t i = 0; i < p.nfields && p.fields; ++i) {
    MrpField& f = *p.fields[i];
    if (p.kind == MRP_NOTIFY) {
      if (!f.changed) continue;
      f.changed = 0;
    }
    if (text.size() >= size) {
      r.status = MRP_STATUS_EXCEEDS_MAX_FIELD_SIZE;
      break;
    }
    if (!first) text += ",";
    first = false;
    text += "{\"";
    append_escaped(text, f.name, strnlen(f.name, sizeof f.name));
    text += "\":\"";
    std::string value = field_value(r, f);
    if (size <= text.size() + value.size()) {
      value = "Exceeds_Max_Field_Size";
      r.status = MRP_STATUS_EXCEEDS_MAX_FIELD_SIZE;
    }
    text += value;
    text += "\"}";
  }
  text += "]";
  return text;
}

std::string pkginfo(int status, uint32_t parser_code) {
  return fmtToString("\"pkginfo\":{\"status_code\":\"%d\",\"status_info\":\"%s\",\"json_parser_code\":\"%d\"},",
                     status, mrp_status_text(status), static_cast<int>(parser_code));
}

// The action piece; a store takes the privilege here, whatever its status.
std::string action_prefix(Reply& r) {
  switch (r.package->kind) {
    case MRP_LOAD: return fmtToString("\"action\":\"load\",\"sn\":%u", static_cast<unsigned>(mrp_sn++));
    case MRP_STORE:
      r.lock_held = get_lock();
      if (!r.lock_held) r.status = MRP_STATUS_COULD_NOT_LOCK;
      return "\"action\":\"store\"";
    case MRP_NOTIFY: return fmtToString("\"action\":\"notify\",\"sn\":%u", static_cast<unsigned>(mrp_sn++));
    default: return "\"action\":\"unknown\"";
  }
}

// Appends piece when the whole text then stays below size.
bool put(char* out, size_t size, size_t& len, const std::string& piece) {
  if (len + piece.size() >= size) return false;
  std::memcpy(out + len, piece.data(), piece.size());
  len += piece.size();
  return true;
}

}  // namespace

void mrp_set_lock_retry_pause_ms(int ms) { g_lock_retry_pause_ms = ms; }

bool get_lock() {
  for (int attempt = 1; attempt <= 32; ++attempt) {
    int error = 0;
    if (cs_set_reg_l(GIGE_REG_MOVREL_CCP, GIGE_MOVREL_CCP_CA_BE, &error) == 1) return true;
    logMsg(6, fmtToString("%s: cs_set_reg_l(GIGE_REG_MOVREL_CCP, GIGE_MOVREL_CCP_CA_BE) attempt %d fails: %d\n",
                          "get_lock", attempt, error));
    if (attempt < 32) mv_time::sleep_ms(g_lock_retry_pause_ms);
  }
  return false;
}

int mrp_build_response(MrpPackage* package, char* out, size_t size) {
  if (!package || !out || size == 0) return 0;
  std::memset(out, 0, size);
  Reply r{package, package->pkgstatus};
  size_t len = 0;
  const std::string prefix = "{" + action_prefix(r) + ",";
  const std::string fields = build_fields(r, size);
  put(out, size, len, prefix);
  const size_t prefix_len = len;
  if (put(out, size, len, pkginfo(r.status, package->parser_code)) &&
      !(put(out, size, len, fields) && put(out, size, len, "}"))) {
    // The fields do not fit: say so, and close the reply without them.
    len = prefix_len;
    std::memset(out + len, 0, size - len);
    put(out, size, len, pkginfo(MRP_STATUS_EXCEEDS_MAX_FIELD_SIZE, package->parser_code));
    put(out, size, len, "\"fields\":[]}");
  }
  if (r.lock_held) {
    int error = 0;
    cs_set_reg_l(GIGE_REG_MOVREL_CCP, 0, &error);  // result ignored: nothing more to do
  }
  return static_cast<int>(len);
}
