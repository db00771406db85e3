// JSON writer: the program's one way of producing JSON text (the register
// protocol's replies and the listener's notifications).
//
// Objects and arrays are opened and closed explicitly; the separators
// between members and elements are written as needed. Strings (names and
// string values) are escaped by json_escape, the one place that decides how
// text that is not plain printable ASCII is written.
//
// Without a target string a writer only counts: it tells how long a text
// would be without producing it. A writer is a small value; copying it
// forks the count (or appends to the same string).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Appends text as the content of a JSON string (without the quotes) to out;
// returns the number of bytes appended. Quotes and backslashes are escaped
// with a backslash, printable ASCII and well-formed UTF-8 sequences pass
// unchanged, and every other byte is written as \u00xx (its Latin-1
// reading), so the result is always valid UTF-8 and valid JSON. A null out
// only counts.
size_t json_escape(std::string* out, std::string_view text);

class JsonWriter {
 public:
  // Counts only.
  JsonWriter() = default;
  // Appends to out (which may already hold text; size() counts only what
  // this writer adds).
  explicit JsonWriter(std::string& out) : out_(&out) {}

  // An object as an array element or as the whole text.
  JsonWriter& open_object();
  // An object or array as a member of the open object: "key":{ / "key":[
  JsonWriter& open_object(std::string_view key);
  JsonWriter& open_array(std::string_view key);
  JsonWriter& close_object();
  JsonWriter& close_array();

  // Members of the open object: "key":"value" (escaped) and "key":123.
  JsonWriter& string(std::string_view key, std::string_view value);
  JsonWriter& number(std::string_view key, uint32_t value);

  // Bytes written (or counted) so far.
  size_t size() const { return size_; }

 private:
  // Nesting deeper than this is a programming error; the texts of this
  // program nest three levels at most.
  static constexpr int kMaxDepth = 16;

  uint32_t depth_bit() const;  // has_items_ bit of the current depth; 0 past kMaxDepth
  void put(std::string_view text);
  void separate();  // the comma before a member or element, when one is due
  void key(std::string_view name);
  void open(char bracket);
  void close(char bracket);

  std::string* out_ = nullptr;
  size_t size_ = 0;
  int depth_ = 0;
  uint32_t has_items_ = 0;  // bit d: the container at depth d holds an item
};
