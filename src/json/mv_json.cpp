// JSON reader: a character-by-character state machine over a NUL-terminated
// text.
//
// Bounds: the cursor never moves past the text's NUL (Parser::next stops
// there), every append to a working buffer is checked against its
// capacity first, and every write into the document is checked against the
// physical size of its table, whatever the document's *_max members say.
// Progress: each trip round the state loop consumes at least one character
// or ends the parse, so a parse takes time linear in the text length.
#include "mv_json.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// A brace-less pair inside an array ("name":"value") takes the first 48
// characters of the value just read as its name, one more than a quoted
// name may have.
constexpr size_t kPairNameChars = JSON_MAX_NAME + 1;

// A fixed text area with its length; always NUL-terminated.
template <size_t Capacity>
struct TextBuf {
  char text[Capacity + 1] = {};
  size_t len = 0;

  bool full() const { return len >= Capacity; }
  void clear() {
    len = 0;
    text[0] = '\0';
  }
  // Callers check full() first and report the over-long text; a push onto
  // a full buffer is a bug, and is refused rather than overrunning it.
  void push(char c) {
    assert(len < Capacity);
    if (len >= Capacity) return;
    text[len++] = c;
    text[len] = '\0';
  }
  // Copies at most Capacity characters of src.
  template <size_t N>
  void assign(const TextBuf<N>& src) {
    len = std::min(src.len, Capacity);
    std::memcpy(text, src.text, len);
    text[len] = '\0';
  }
};

enum class State { kAwaitName, kAwaitValue, kStore, kFinished };

// What a step leads to: the next state, or the end of the parse with code.
struct Outcome {
  State next;
  int code;
};
constexpr Outcome go_to(State s) { return {s, JSON_OK}; }
constexpr Outcome finish(int code) { return {State::kFinished, code}; }

struct Parser {
  Parser(const char* t, JsonDoc* d) : text(t), doc(d) {}

  const char* text;
  size_t pos = 0;
  JsonDoc* doc;  // null: scan only
  bool array_mode = false;
  TextBuf<kPairNameChars> name;
  TextBuf<kPairNameChars> array_name;
  TextBuf<JSON_MAX_VALUE> value;
  bool value_quoted = false;  // `value` was read between quotes

  char cur() const { return text[pos]; }
  bool at_end() const { return text[pos] == '\0'; }
  void next() {
    if (text[pos] != '\0') ++pos;
  }
  void skip_space();
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void Parser::skip_space() {
  while (is_space(cur())) next();
}

// ---- Recording into the document -------------------------------------

// A heap copy of len characters of s, zero-filled to len + 1 bytes; null
// when memory is short.
char* copy_text(const char* s, size_t len) {
  auto* t = static_cast<char*>(std::calloc(len + 1, 1));
  if (t != nullptr) std::memcpy(t, s, len);
  return t;
}

void clear_entry(JsonEntry& e) {
  std::free(e.name);
  std::free(e.value);
  e = JsonEntry{};
}

// Fills e with the pair; true when it is to be counted. An empty value is
// not recorded at all, so its slot stays free for the next pair; a name
// whose copy fails is left out, a value whose copy fails drops the pair.
template <size_t N, size_t V>
bool fill_entry(JsonEntry& e, const TextBuf<N>& name, const TextBuf<V>& value, bool quoted) {
  if (value.len == 0) return false;
  clear_entry(e);
  e.quoted = quoted;
  if (name.len > 0) {
    e.name = copy_text(name.text, name.len);
    if (e.name != nullptr) e.name_len = static_cast<uint16_t>(name.len);
  }
  e.value = copy_text(value.text, value.len);
  if (e.value == nullptr) {
    clear_entry(e);
    return false;
  }
  e.value_len = static_cast<uint16_t>(value.len);
  return true;
}

void record_attribute(Parser& p) {
  JsonDoc* doc = p.doc;
  if (doc == nullptr) return;
  int limit = std::min<int>(doc->attr_max, JSON_MAX_ATTRS);
  if (doc->attr_count >= limit) return;
  if (fill_entry(doc->attrs[doc->attr_count], p.name, p.value, p.value_quoted)) ++doc->attr_count;
}

// The array an element of the current array belongs to: the recorded one
// whose name begins with the current array name, else a new one when there
// is room and the current name is not empty. Null: the element is dropped.
JsonArray* target_array(Parser& p) {
  JsonDoc* doc = p.doc;
  JsonArray& a = doc->array;
  if (doc->array_count >= 1) {
    bool match = a.name != nullptr && std::strncmp(a.name, p.array_name.text, p.array_name.len) == 0;
    return match ? &a : nullptr;
  }
  if (doc->array_max < 1 || p.array_name.len == 0) return nullptr;
  a.name = copy_text(p.array_name.text, p.array_name.len);
  if (a.name == nullptr) return nullptr;
  a.name_len = static_cast<uint16_t>(p.array_name.len);
  doc->array_count = 1;
  return &a;
}

void record_element(Parser& p) {
  if (p.doc == nullptr) return;
  JsonArray* a = target_array(p);
  if (a == nullptr) return;
  int limit = std::min<int>(a->elem_max, JSON_MAX_ELEMS);
  if (a->elem_count >= limit) return;
  if (fill_entry(a->elems[a->elem_count], p.name, p.value, p.value_quoted)) ++a->elem_count;
}

// ---- States -----------------------------------------------------------

// Reads a quoted name (the cursor is on its opening quote).
Outcome read_quoted_name(Parser& p) {
  p.next();
  while (p.cur() != '"') {
    if (p.at_end()) return finish(JSON_OK);
    if (p.name.len >= static_cast<size_t>(JSON_MAX_NAME)) return finish(JSON_ERR_ATTRLEN);
    p.name.push(p.cur());
    p.next();
  }
  p.next();
  return go_to(State::kAwaitValue);
}

Outcome await_name(Parser& p) {
  p.name.clear();
  p.value.clear();
  for (;;) {
    char c = p.cur();
    if (c == '\0') return finish(JSON_OK);
    if (is_space(c) || c == '}') {
      p.next();
    } else if (c == '"') {
      return read_quoted_name(p);
    } else {
      // Inside an array a bare value may stand where a name would.
      return p.array_mode ? go_to(State::kAwaitValue) : finish(JSON_ERR_ATTRSTART);
    }
  }
}

// Reads a quoted value (the cursor is on its opening quote). The value is
// kept only when some character follows its closing quote.
Outcome read_quoted_value(Parser& p) {
  p.value.clear();
  p.value_quoted = true;
  p.next();
  while (p.cur() != '"') {
    if (p.at_end()) return finish(JSON_OK);
    if (p.value.full()) return finish(JSON_ERR_STRLONG);
    p.value.push(p.cur());
    p.next();
  }
  p.next();
  return p.at_end() ? finish(JSON_OK) : go_to(State::kStore);
}

bool ends_token(char c) { return is_space(c) || c == ',' || c == '}' || c == ']' || c == '\0'; }

// Reads an unquoted token: its first character, whatever it is, and the
// ones up to whitespace, ',', '}' or ']'. Ending whitespace is consumed;
// a ',', '}' or ']' stays current for the storing step.
Outcome read_token(Parser& p) {
  p.value.clear();
  p.value_quoted = false;
  p.value.push(p.cur());
  p.next();
  while (!ends_token(p.cur())) {
    if (p.value.full()) return finish(JSON_ERR_TOKLONG);
    p.value.push(p.cur());
    p.next();
  }
  if (p.at_end()) return finish(JSON_OK);
  if (is_space(p.cur())) p.next();
  return go_to(State::kStore);
}

Outcome read_value(Parser& p) { return p.cur() == '"' ? read_quoted_value(p) : read_token(p); }

// AWAIT_VALUE inside an array; c is current and not whitespace or ':'.
Outcome await_array_value(Parser& p, char c) {
  if (c == '{') {
    p.next();
    return go_to(State::kAwaitName);
  }
  if (c == '}') {
    p.next();
    return go_to(State::kAwaitValue);
  }
  if (c == ',' || c == ']') {
    // A lone quoted name ({"A"}) stands as the element's value.
    p.value.assign(p.name);
    p.value_quoted = true;
    p.name.clear();
    if (c == ',') p.next();
    return go_to(State::kStore);
  }
  return read_value(p);
}

Outcome await_value(Parser& p) {
  for (;;) {
    char c = p.cur();
    if (c == '\0') return finish(JSON_OK);
    if (is_space(c) || c == ':') {
      p.next();
      continue;
    }
    if (p.array_mode) return await_array_value(p, c);
    if (c == '[') {
      p.array_mode = true;
      p.array_name.assign(p.name);
      p.name.clear();
      p.next();
      continue;
    }
    return read_value(p);
  }
}

Outcome store_in_array(Parser& p) {
  if (p.name.len == 0 && p.cur() == ':') {
    // The value just read was the name of a brace-less "name":"value" pair.
    p.name.assign(p.value);
    p.next();
    return go_to(State::kAwaitValue);
  }
  record_element(p);
  if (p.cur() == '}') p.next();
  p.skip_space();
  switch (p.cur()) {
    case '\0':
      return finish(JSON_OK);
    case ',':
      p.next();
      return go_to(State::kAwaitValue);
    case ']':
      p.array_mode = false;
      p.next();
      return go_to(State::kAwaitName);
    default:
      return finish(JSON_ERR_BADTRAIL);
  }
}

Outcome store_attribute(Parser& p) {
  record_attribute(p);
  p.skip_space();
  switch (p.cur()) {
    case ',':
      p.next();
      return go_to(State::kAwaitName);
    case '\0':
    case '}':  // the rest of the text is not looked at
      return finish(JSON_OK);
    default:
      return finish(JSON_ERR_BADTRAIL);
  }
}

Outcome store(Parser& p) { return p.array_mode ? store_in_array(p) : store_attribute(p); }

Outcome step(Parser& p, State s) {
  switch (s) {
    case State::kAwaitName:
      return await_name(p);
    case State::kAwaitValue:
      return await_value(p);
    case State::kStore:
      return store(p);
    case State::kFinished:
      break;
  }
  return finish(JSON_OK);
}

constexpr const char* kErrorTexts[] = {
    "unknown error while parsing JSON",
    "non-whitespace when expecting object start",
    "non-whitespace when expecting attribute start",
    "unknown attribute name",
    "attribute name too long",
    "saw [ when not expecting array",
    "array element specified, but no [",
    "string value too long",
    "token value too long",
    "garbage while expecting comma or } or ]",
    "didn't find expected array start",
    "error while parsing object array",
    "too many array elements",
    "garbage while expecting array comma",
    "unsupported array element type",
    "error while string parsing",
    "check attribute not matched",
    "can't support strings in parallel arrays",
    "invalid enumerated value",
    "saw quoted value when expecting nonstring",
    "didn't see quoted value when expecting string",
    "other data conversion error",
    "unexpected null value or attribute pointer",
};
static_assert(std::size(kErrorTexts) == JSON_ERR_NULLPTR + 1);

}  // namespace

bool json_init(JsonDoc* doc) {
  if (doc == nullptr) return false;
  *doc = JsonDoc{};
  doc->attr_max = JSON_MAX_ATTRS;
  doc->array_max = JSON_MAX_ARRAYS;
  doc->array.elem_max = JSON_MAX_ELEMS;
  return true;
}

int json_parse(const char* text, JsonDoc* doc) {
  if (text == nullptr) return JSON_ERR_NULLPTR;
  Parser p(text, doc);
  p.skip_space();
  if (p.at_end()) return JSON_OK;
  if (p.cur() != '{') return JSON_ERR_OBSTART;
  p.next();
  Outcome o = go_to(State::kAwaitName);
  while (o.next != State::kFinished) o = step(p, o.next);
  return o.code;
}

const char* json_lookup(const JsonDoc* doc, const char* name) {
  if (doc == nullptr || name == nullptr) return nullptr;
  size_t want = std::strlen(name);
  int count = std::min<int>(doc->attr_count, JSON_MAX_ATTRS);
  for (int i = 0; i < count; ++i) {
    const JsonEntry& e = doc->attrs[i];
    if (e.name != nullptr && std::strncmp(e.name, name, want) == 0) return e.value;
  }
  return nullptr;
}

const char* json_array_name(const JsonDoc* doc, int index) {
  if (doc == nullptr || index < 0 || index >= doc->array_count || index >= JSON_MAX_ARRAYS) return nullptr;
  return doc->array.name;
}

void json_free(JsonDoc* doc) {
  if (doc == nullptr) return;
  // Every slot, counted or not: a slot is either empty or owns its texts.
  for (JsonEntry& e : doc->attrs) clear_entry(e);
  for (JsonEntry& e : doc->array.elems) clear_entry(e);
  std::free(doc->array.name);
  json_init(doc);
}

const char* json_error_text(int code) {
  if (code < 1 || code > JSON_ERR_NULLPTR) code = 0;
  return kErrorTexts[code];
}
