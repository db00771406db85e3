// Request parsing: one received JSON text into an MrpPackage of register
// field descriptors, and the package's release.
//
// Every text yields a package with a status, so every request gets an
// answer; the only refusals are null arguments. Packages, their field
// lists, fields and contents use the C allocator and are released only by
// mrp_release_package. The parser keeps no state of its own: it runs on the
// WebSocket service thread, and the listener calls it under its own mutex.
#include <libwebsockets.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "mv_json.h"
#include "mv_mrp.h"

namespace {

// Decoded "b64_" store data lands here first. The decoder silently cuts
// what does not fit to a few bytes short of the area, so as long as every
// base64 register is clearly smaller than the area, a cut result is always
// seen as too long instead of being taken for a short text.
constexpr size_t kBase64Area = 512;
constexpr bool base64_registers_fit() {
  for (const MrpStringRegister& r : mrp_string_registers) {
    if (r.base64 != 0 && r.max_len + 4 >= kBase64Area) return false;
  }
  return true;
}
static_assert(base64_registers_fit());

// How many characters of a bare address become the field's name.
constexpr size_t kBareNameChars = 6;

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The unsigned number in the digits at the start of text, in base 10 or
// 16, up to the first character that is not a digit; no digits give 0.
// Wider numbers keep their low 32 bits.
uint32_t read_unsigned(const char* text, int base) {
  const char* const end = text + std::strlen(text);
  uint64_t whole = 0;
  const auto [digits_end, ec] = std::from_chars(text, end, whole, base);
  if (ec == std::errc()) return static_cast<uint32_t>(whole);
  if (ec != std::errc::result_out_of_range) return 0;
  // Wider than 64 bits: fold in groups small enough for 32 bits, modulo 2^32.
  const ptrdiff_t group = base == 16 ? 7 : 9;
  uint32_t v = 0;
  for (const char* p = text; p < digits_end;) {
    const char* q = p + std::min(group, digits_end - p);
    uint32_t part = 0, scale = 1;
    std::from_chars(p, q, part, base);
    for (const char* d = p; d < q; ++d) scale *= static_cast<uint32_t>(base);
    v = v * scale + part;
    p = q;
  }
  return v;
}

// Hexadecimal with an optional "0x" prefix.
uint32_t read_hex(const char* text) { return read_unsigned(starts_with(text, "0x") ? text + 2 : text, 16); }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decimal after optional whitespace and sign; a negative number wraps, so
// "-1" is 0xFFFFFFFF.
uint32_t read_decimal(const char* text) {
  while (is_space(*text)) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  const uint32_t v = read_unsigned(text, 10);
  return negative ? 0u - v : v;
}

// ---- Field texts -------------------------------------------------------

// A field text taken apart: the descriptor's name and the address text.
struct FieldText {
  char name[MRP_FIELD_NAME_SIZE] = {};
  char address[MRP_MAX_ADDRESS_TEXT + 1] = {};
};

void copy_bounded(char* dst, size_t size, const char* src, size_t len) {
  len = std::min(len, size - 1);
  std::memcpy(dst, src, len);
  dst[len] = '\0';
}

// "LABEL.0xADDR", a bare address, or "ALL". Texts too long for the areas
// that hold them are refused rather than cut, so a client never has a
// different register answered than the one it named.
uint16_t split_field_text(const char* text, FieldText& f) {
  size_t len = std::strlen(text);
  if (const char* dot = std::strchr(text, '.')) {
    const char* address = dot + 1;
    size_t address_len = len - static_cast<size_t>(address - text);
    if (len > MRP_MAX_FIELD_TEXT || address_len > MRP_MAX_ADDRESS_TEXT) return MRP_STATUS_UNKNOWN_REGISTER;
    if (!starts_with(address, "0x")) return MRP_STATUS_UNKNOWN_REGISTER;
    copy_bounded(f.name, sizeof f.name, text, static_cast<size_t>(dot - text));
    copy_bounded(f.address, sizeof f.address, address, address_len);
  } else if (std::strcmp(text, "ALL") != 0) {
    if (len > MRP_MAX_ADDRESS_TEXT) return MRP_STATUS_UNKNOWN_REGISTER;
    copy_bounded(f.name, sizeof f.name, text, std::min(len, kBareNameChars));
    copy_bounded(f.address, sizeof f.address, text, len);
  } else {
    // Subscription to every register event.
    copy_bounded(f.name, sizeof f.name, "ALL", 3);
    copy_bounded(f.address, sizeof f.address, "0x0000", 6);
  }
  return MRP_STATUS_COMPLETE;
}

// ---- Descriptors --------------------------------------------------------

void free_field(MrpField* f) {
  if (f == nullptr) return;
  std::free(f->content);
  std::free(f);
}

// A new descriptor for reg, held as its register kind requires; null when
// memory is short.
MrpField* new_field(const FieldText& text, uint32_t reg) {
  auto* f = static_cast<MrpField*>(std::calloc(1, sizeof(MrpField)));
  if (f == nullptr) return nullptr;
  *f = MrpField{};
  copy_bounded(f->name, sizeof f->name, text.name, std::strlen(text.name));
  f->reg = reg;
  if (const MrpStringRegister* s = mrp_find_string_register(reg)) {
    f->content = static_cast<char*>(std::calloc(s->max_len + 1, 1));
    if (f->content == nullptr) {
      free_field(f);
      return nullptr;
    }
    f->is_string = 1;
    f->base64 = s->base64;
    f->max_len = s->max_len;
  }
  return f;
}

bool append_field(MrpPackage* package, MrpField* f) {
  if (package->nfields == UINT16_MAX) return false;
  size_t n = package->nfields + 1u;
  auto* grown = static_cast<MrpField**>(std::realloc(package->fields, n * sizeof(MrpField*)));
  if (grown == nullptr) return false;
  package->fields = grown;
  package->fields[package->nfields++] = f;
  return true;
}

// ---- Store data --------------------------------------------------------

// Standard base64: alphabet characters, then '=' padding that completes the
// last group of four or no padding at all (as most encoders may leave it
// off). A lone character after the last full group carries no byte. The
// library's decoder skips characters it does not know, which would turn
// garbage into a silently shorter value, so the text is checked first.
bool is_standard_base64(const char* text) {
  const size_t len = std::strlen(text);
  size_t pad = 0;
  while (pad < 2 && pad < len && text[len - 1 - pad] == '=') ++pad;
  const size_t data = len - pad;
  for (size_t i = 0; i < data; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  if (data % 4 == 1) return false;
  return pad == 0 || len % 4 == 0;
}

uint16_t store_string(MrpField& f, const char* data) {
  if (starts_with(data, "b64_")) {
    if (!is_standard_base64(data + 4)) return MRP_STATUS_EXCEEDS_MAX_FIELD_SIZE;
    char area[kBase64Area];
    int n = lws_b64_decode_string(data + 4, area, static_cast<int>(sizeof area));
    if (n < 0 || static_cast<uint32_t>(n) > f.max_len) return MRP_STATUS_EXCEEDS_MAX_FIELD_SIZE;
    std::memcpy(f.content, area, static_cast<size_t>(n));
    return MRP_STATUS_COMPLETE;
  }
  // Plain text keeps its terminator inside max_len; longer text is cut.
  size_t keep = f.max_len > 0 ? f.max_len - 1 : 0;
  std::memcpy(f.content, data, strnlen(data, keep));
  return MRP_STATUS_COMPLETE;
}

uint16_t apply_store_data(MrpField& f, const char* data) {
  if (data == nullptr) return MRP_STATUS_STORE_DATA_INVALID;
  if (f.is_string != 0) return store_string(f, data);
  f.value = starts_with(data, "0x") ? read_hex(data) : read_decimal(data);
  return MRP_STATUS_COMPLETE;
}

// ---- Request ----------------------------------------------------------

// The action and the field list's presence; sets kind.
uint16_t check_request(MrpPackage* package, const JsonDoc& doc, bool is_mrp) {
  const char* action = json_lookup(&doc, "action");
  if (action == nullptr) return MRP_STATUS_INVALID_ACTION;
  if (is_mrp && std::strcmp(action, "load") == 0) {
    package->kind = MRP_LOAD;
  } else if (is_mrp && std::strcmp(action, "store") == 0) {
    package->kind = MRP_STORE;
  } else if (!is_mrp && std::strcmp(action, "notify") == 0) {
    package->kind = MRP_NOTIFY;
  } else {
    return MRP_STATUS_INVALID_ACTION;
  }
  const char* array = json_array_name(&doc, 0);
  if (array == nullptr || !starts_with(array, "fields") || doc.array.elem_count == 0) {
    return MRP_STATUS_INVALID_FIELDS;
  }
  return MRP_STATUS_COMPLETE;
}

// Builds and appends the descriptor of one array element.
uint16_t add_field(MrpPackage* package, const JsonEntry& element) {
  bool store = package->kind == MRP_STORE;
  // A store names the register in the pair's name and carries the data as
  // its value; loads and subscriptions list plain values.
  const char* field_text = store ? element.name : element.value;
  if (field_text == nullptr) return MRP_STATUS_INVALID_FIELDS;
  FieldText text;
  uint16_t status = split_field_text(field_text, text);
  if (status != MRP_STATUS_COMPLETE) return status;
  MrpField* f = new_field(text, read_hex(text.address));
  if (f == nullptr) return MRP_STATUS_BUILD_FAILURE;
  if (!append_field(package, f)) {
    free_field(f);
    return MRP_STATUS_BUILD_FAILURE;
  }
  if (!store) return MRP_STATUS_COMPLETE;
  return apply_store_data(*f, element.value);
}

// Parses text into package (already reset); returns the package status.
uint16_t parse_into(MrpPackage* package, const char* text, bool is_mrp, JsonDoc& doc) {
  int code = json_parse(text, &doc);
  package->parser_code = static_cast<uint32_t>(code);
  if (code != JSON_OK) return MRP_STATUS_INVALID_JSON;
  uint16_t status = check_request(package, doc, is_mrp);
  const JsonArray& fields = doc.array;
  int count = std::min<int>(fields.elem_count, JSON_MAX_ELEMS);
  // Stops at the first field that fails; the ones before it stay.
  for (int i = 0; i < count && status == MRP_STATUS_COMPLETE; ++i) {
    status = add_field(package, fields.elems[i]);
  }
  return status;
}

}  // namespace

const MrpStringRegister* mrp_find_string_register(uint32_t reg) {
  for (const MrpStringRegister& r : mrp_string_registers) {
    if (r.reg == reg) return &r;
  }
  return nullptr;
}

bool mrp_parse_request(MrpPackage* package, const char* text, bool is_mrp) {
  if (package == nullptr || text == nullptr) {
    lwsl_err("%s: Invalid parameters!\n", __func__);
    return false;
  }
  *package = MrpPackage{};
  JsonDoc doc;
  if (json_init(&doc)) {
    package->pkgstatus = parse_into(package, text, is_mrp, doc);
    json_free(&doc);
  } else {
    package->pkgstatus = MRP_STATUS_PARSER_INIT_FAILED;
  }
  package->parsed = 1;
  return true;
}

bool mrp_refuse_overlong(MrpPackage* package) {
  if (package == nullptr) {
    lwsl_err("%s: Invalid parameters!\n", "mrp_parse_request");
    return false;
  }
  *package = MrpPackage{};
  package->pkgstatus = MRP_STATUS_INVALID_JSON;
  package->parser_code = JSON_ERR_TOKLONG;
  package->parsed = 1;
  return true;
}

void mrp_release_package(MrpPackage* package) {
  if (package == nullptr) return;
  for (uint16_t i = 0; i < package->nfields && package->fields != nullptr; ++i) {
    free_field(package->fields[i]);
  }
  std::free(package->fields);
  *package = MrpPackage{};
}
