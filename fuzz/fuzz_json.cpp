// JSON reader under arbitrary bytes: the text is parsed as the protocols
// parse it, then every lookup the program makes is done, and every recorded
// entry is read to its terminator, so a length or terminator that disagrees
// with its block shows up as an out-of-bounds read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mv_json.h"

namespace {

void check_entry(const JsonEntry& e) {
  if (e.name != nullptr && std::strlen(e.name) != e.name_len) std::abort();
  if (e.name == nullptr && e.name_len != 0) std::abort();
  // A counted entry always has a value, never empty.
  if (e.value == nullptr || e.value_len == 0 || std::strlen(e.value) != e.value_len) std::abort();
  if (e.value_len > JSON_MAX_VALUE || e.name_len > JSON_MAX_NAME + 1) std::abort();
}

void check_doc(const JsonDoc& doc) {
  if (doc.attr_count > JSON_MAX_ATTRS || doc.array_count > JSON_MAX_ARRAYS) std::abort();
  for (int i = 0; i < doc.attr_count; ++i) check_entry(doc.attrs[i]);
  if (doc.array_count == 1) {
    if (doc.array.elem_count > JSON_MAX_ELEMS) std::abort();
    for (int i = 0; i < doc.array.elem_count; ++i) check_entry(doc.array.elems[i]);
  }
  // The lookups of the register, listener and live view protocols.
  for (const char* name : {"action", "liveview", "fields", "", "a"}) {
    if (const char* v = json_lookup(&doc, name)) (void)std::strlen(v);
  }
  for (int i = -1; i <= 1; ++i) {
    if (const char* n = json_array_name(&doc, i)) (void)std::strlen(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The protocols hand the reader a terminated copy of the received bytes
  // (which may hold NULs of their own).
  const std::string text(reinterpret_cast<const char*>(data), size);
  JsonDoc* doc = new JsonDoc;  // large: keep it off the fuzzer's stack
  json_init(doc);
  int code = json_parse(text.c_str(), doc);
  if (code < 0 || code > JSON_ERR_NULLPTR) std::abort();
  (void)std::strlen(json_error_text(code));
  check_doc(*doc);
  json_free(doc);
  // A freed document is empty again and can be parsed into once more.
  if (doc->attr_count != 0 || json_lookup(doc, "action") != nullptr) std::abort();
  json_init(doc);
  json_parse(text.c_str(), nullptr);  // scan only
  json_free(doc);
  delete doc;
  return 0;
}
