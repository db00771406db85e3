// JSON reader: a small reader for the flat JSON texts that browser clients
// send on the register, listener and live view protocols.
//
// It accepts one object of name/value attributes, of which at most one may
// be an array; array elements are plain values or single name/value pairs.
// Everything stays text: no numbers are converted and no keywords
// interpreted. The dialect is deliberately narrower and in places looser
// than general JSON, and clients are written against it:
//   - no escape sequences: a backslash is an ordinary character and the
//     first double quote after an opening one ends the string;
//   - after an array closes the next attribute name must follow directly
//     (no comma), so clients put the array last;
//   - after a plain attribute value, '}' ends the parse; the rest of the
//     text is not looked at, and nested objects are not supported;
//   - attributes and elements with an empty value are not recorded;
//   - the end of the text anywhere ends the parse successfully, keeping
//     what was recorded so far (the pair being read is dropped);
//   - limits (100 attributes, one array, 128 elements) drop data silently.
//
// Lifecycle of a document (which the caller places in its own frame):
//   json_init -> json_parse -> json_lookup / array reads -> json_free.
// json_free must be called after every json_parse, whatever its result:
// entries recorded before an error stay in the document.
//
// Re-entrant: no shared or static state; each parse works on its own
// document and local buffers. Nothing here logs.
#pragma once

#include <cstdint>

// Capacities of a document. They are fixed; nothing grows.
inline constexpr int JSON_MAX_ATTRS = 100;
inline constexpr int JSON_MAX_ARRAYS = 1;
inline constexpr int JSON_MAX_ELEMS = 128;
// Longest quoted attribute or element name (characters).
inline constexpr int JSON_MAX_NAME = 47;
// Longest value, quoted or not (characters).
inline constexpr int JSON_MAX_VALUE = 1024;

// Reader codes. json_parse returns only JSON_OK, JSON_ERR_OBSTART,
// JSON_ERR_ATTRSTART, JSON_ERR_ATTRLEN, JSON_ERR_STRLONG, JSON_ERR_TOKLONG,
// JSON_ERR_BADTRAIL, and JSON_ERR_NULLPTR for a null text; the others exist
// for json_error_text, whose table clients share.
enum JsonCode : int {
  JSON_OK = 0,               // as a text: "unknown error while parsing JSON"
  JSON_ERR_OBSTART = 1,      // non-whitespace when expecting object start
  JSON_ERR_ATTRSTART = 2,    // non-whitespace when expecting attribute start
  JSON_ERR_BADATTR = 3,      // unknown attribute name
  JSON_ERR_ATTRLEN = 4,      // attribute name too long
  JSON_ERR_NOARRAY = 5,      // saw [ when not expecting array
  JSON_ERR_NOBRAK = 6,       // array element specified, but no [
  JSON_ERR_STRLONG = 7,      // string value too long
  JSON_ERR_TOKLONG = 8,      // token value too long
  JSON_ERR_BADTRAIL = 9,     // garbage while expecting comma or } or ]
  JSON_ERR_ARRAYSTART = 10,  // didn't find expected array start
  JSON_ERR_OBJARR = 11,      // error while parsing object array
  JSON_ERR_SUBTOOLONG = 12,  // too many array elements
  JSON_ERR_BADSUBTRAIL = 13, // garbage while expecting array comma
  JSON_ERR_SUBTYPE = 14,     // unsupported array element type
  JSON_ERR_BADSTRING = 15,   // error while string parsing
  JSON_ERR_CHECKFAIL = 16,   // check attribute not matched
  JSON_ERR_NOPARSTR = 17,    // can't support strings in parallel arrays
  JSON_ERR_BADENUM = 18,     // invalid enumerated value
  JSON_ERR_QNONSTRING = 19,  // saw quoted value when expecting nonstring
  JSON_ERR_NONQSTRING = 20,  // didn't see quoted value when expecting string
  JSON_ERR_MISC = 21,        // other data conversion error
  JSON_ERR_NULLPTR = 22,     // unexpected null value or attribute pointer
};

// One recorded name/value pair. Each text is its own heap block of exactly
// length + 1 zero-filled bytes, owned by the document and released only by
// json_free. A pair recorded without a name has name_len 0 and name null;
// the value of a counted entry is never empty.
struct JsonEntry {
  uint16_t name_len;
  char* name;
  uint16_t value_len;
  char* value;
  // The value was written in double quotes (a string), not as a bare
  // token (a number or keyword): the one thing of a value's type the
  // reader keeps, for callers that must tell 75 from "75".
  bool quoted;
};

// The document's one array. Entries elems[0 .. elem_count - 1] are valid.
struct JsonArray {
  uint16_t name_len;
  char* name;  // owned; null until the array is created
  uint8_t elem_count;
  uint8_t elem_max;  // JSON_MAX_ELEMS
  JsonEntry elems[JSON_MAX_ELEMS];
};

// Result of a parse. Entries attrs[0 .. attr_count - 1] are valid, in text
// order; array is valid when array_count is 1.
struct JsonDoc {
  uint8_t attr_count;
  uint8_t attr_max;  // JSON_MAX_ATTRS
  JsonEntry attrs[JSON_MAX_ATTRS];
  uint8_t array_count;
  uint8_t array_max;  // JSON_MAX_ARRAYS
  JsonArray array;
};

// Empties doc and sets its capacities. Must be called before each
// json_parse (on a fresh or json_free'd document: it does not release
// texts). False only for a null doc.
bool json_init(JsonDoc* doc);

// Parses the NUL-terminated text into doc. Returns JSON_OK on success and
// also when the text simply ends (empty, whitespace only, or cut off);
// otherwise a reader code (see JsonCode). A null doc scans the text and
// records nothing; a null text gives JSON_ERR_NULLPTR.
int json_parse(const char* text, JsonDoc* doc);

// The value of the first attribute whose name begins with `name` (so
// "action" finds "actions"); a shorter name, or an attribute without one,
// never matches. Null when none matches or doc or name is null.
const char* json_lookup(const JsonDoc* doc, const char* name);

// The name of the array with that index; null when doc is null or there is
// no such array.
const char* json_array_name(const JsonDoc* doc, int index);

// Releases every text of doc and returns it to the state json_init gives.
// A null doc is ignored.
void json_free(JsonDoc* doc);

// The message text of a reader code; codes outside 1 to 22 give the text
// of code 0.
const char* json_error_text(int code);
