// Register request parsing: actions, field texts, register kinds, store
// data, the status each failure gives, and the package's release.
#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mv_mrp.h"
#include "mvr_log.h"
#include "test_support.h"

namespace {

// A package as the protocol handlers hold one: empty, then released.
struct Package {
  // Value-initialised, so parsing starts from an empty package and a release is valid even if
  // nothing was ever parsed.
  MrpPackage p{};
  // Runs on every way out of a test, also when a failed ASSERT returns early. A test may release
  // the package itself before this, as a second release does nothing.
  ~Package() { mrp_release_package(&p); }
};

// The defaults describe a numeric register whose value is not checked, so a load row needs only
// name and address. The table fills the members by position, so their order is part of every row.
struct FieldWant {
  // The text before the first dot. A bare address is its own name, cut to six characters:
  // "0x0C104" is held as "0x0C10" although the register is still 0xC104.
  std::string name;
  // Hex digits are read up to the first character that is none, so "A.0xC104zz" gives 0xC104 and
  // "A.0x" gives 0. Behind a dot the lower-case 0x is required; a bare address may go without it,
  // as "e854" does.
  uint32_t reg;
  bool is_string = false;
  // A property of the register, not of the data received: "b64_" data stored to 0xD8 is decoded,
  // yet the flag stays 0 there.
  uint8_t base64 = 0;
  // Size of the string area without its terminator, and 0 for numeric registers.
  uint32_t max_len = 0;
  // Checked only when given. Stored numbers keep their low 32 bits: 4294967297, which is 2^32 + 1,
  // gives 1, and "-1" gives 0xFFFFFFFF. Text that is no number gives 0 with no failure.
  std::optional<uint32_t> value = std::nullopt;       // numeric stores
  // Plain text is cut to max_len - 1 characters, so 20 letters stored to a 16-byte register leave
  // 15. Decoded base64 may fill all 16 bytes, and one byte more is refused instead of cut. Left
  // out, as for loads, it means the area must be all zero.
  std::optional<std::string> content = std::nullopt;  // string registers: bytes before the zero fill
};

struct Case {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* label;
  std::string text;
  // True for the register protocol, which takes load and store; false for the listener, which
  // takes only notify.
  bool is_mrp;
  uint16_t status;
  // Set only together with status 3, where it tells which way the JSON reader refused the text.
  uint32_t parser_code;
  // Stays MRP_UNKNOWN when the action is not accepted for the protocol. Once accepted it is kept,
  // even if the fields then fail.
  uint8_t kind;
  // What the package holds afterwards, failures included. Parsing stops at the first bad field and
  // keeps those before it: "A.0x48", "B.48", "C.0xD8" leaves A alone. A field with a good address
  // but refused store data is still kept, with its content zero.
  std::vector<FieldWant> fields;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of a dump of
// the object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Names each test after its row instead of its index, so a single one can be picked with a filter,
// as in Requests/MrpParseTest.BuildsPackage/store_hex, and adding rows does not rename the others.
std::string case_name(const ::testing::TestParamInfo<Case>& p) { return p.param.label; }

// Shared by the request table and the string register test. A fatal check in here returns from
// this helper only; the calling test goes on with its next field.
void expect_field(const MrpField& f, const FieldWant& w) {
  EXPECT_STREQ(f.name, w.name.c_str());
  EXPECT_EQ(f.reg, w.reg);
  EXPECT_EQ(f.is_string, w.is_string ? 1 : 0);
  EXPECT_EQ(f.base64, w.base64);
  EXPECT_EQ(f.max_len, w.max_len);
  // Parsing leaves the change mark clear, whatever the request.
  EXPECT_EQ(f.changed, 0);
  if (w.value) {
    EXPECT_EQ(f.value, *w.value);
  }
  if (!w.is_string) {
    // Numeric fields carry no string area at all, so there is nothing more to compare.
    EXPECT_EQ(f.content, nullptr);
    return;
  }
  ASSERT_NE(f.content, nullptr);
  // Without an expected content the head is empty, and the loop below then requires zeros from
  // byte 0 on.
  std::string head = w.content.value_or("");
  // Keeps the reads that follow inside the area, even when a row expects more than the register
  // can hold.
  ASSERT_LE(head.size(), f.max_len);
  // Compared by length and not as a C string, because decoded data may contain zero bytes, as in
  // the row store_b64_binary.
  EXPECT_EQ(std::string(f.content, head.size()), head);
  // The whole area, terminator included, is there and zero past the data.
  for (uint32_t i = static_cast<uint32_t>(head.size()); i <= f.max_len; ++i) {
    // The index max_len is included because the area is one byte larger than the register: "cam1"
    // in a 16-byte register leaves bytes 4 to 16 zero. Fatal, so a bad area is reported once and
    // not for each byte.
    ASSERT_EQ(f.content[i], 0) << "content byte " << i;
  }
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

// {"action":"load","fields":["F0.0x10",...]} with n fields.
std::string load_of(int n) {
  std::string t = R"({"action":"load","fields":[)";
  // The comma goes in front of every field but the first, so no trailing comma is left: two fields
  // give "F0.0x10","F1.0x10".
  for (int i = 0; i < n; ++i) t += (i ? ",\"F" : "\"F") + std::to_string(i) + ".0x10\"";
  return t + "]}";
}

// The counterpart of load_of, with the same names and address. Pairing load_of(129) with 128 of
// these shows that the field past the limit is dropped while the status remains complete.
std::vector<FieldWant> numbered_fields(int n) {
  std::vector<FieldWant> v;
  for (int i = 0; i < n; ++i) v.push_back({"F" + std::to_string(i), 0x10});
  return v;
}

// Both parts go in without JSON escaping, so a quote or backslash would change the request itself.
// The tab in the row store_decimal_leading_space reaches the parser as a raw tab.
std::string store_of(const std::string& field, const std::string& data) {
  return R"({"action":"store","fields":[{")" + field + R"(":")" + data + R"("}]})";
}

// Standard base64 of 16 and 17 bytes.
const std::string k16Bytes = "ABCDEFGHIJKLMNOP";
// 16 and 17 bytes both encode to 24 characters and differ only in padding, so whether data fits a
// 16-byte register shows in its decoded size, not in the length of the text.
const std::string k16Base64 = "QUJDREVGR0hJSktMTU5PUA==";
const std::string k17Base64 = "QUJDREVGR0hJSktMTU5PUFE=";

// Only success has a short name; the rows give failures as numbers, whose texts are listed by
// position in the MrpStatusText test.
constexpr uint16_t OK = MRP_STATUS_COMPLETE;

// Built once, on the first call. The rows use the base64 constants above, which are initialised
// earlier because they stand before this in the same file.
const std::vector<Case>& cases() {
  // Several rows come in pairs around a limit: a dotted field text of 63 characters is held and
  // one of 64 refused, an address text of 15 is held and one of 16 refused, and 128 fields fit
  // where the 129th is dropped.
  static const std::vector<Case> all = {
      // Worked examples and the three request shapes.
      {"load_example", R"({"action":"load","fields":["SERIAL.0xD8","STATE.0xE854"]})", true, OK, 0, MRP_LOAD,
       {{"SERIAL", 0xD8, true, 0, 16}, {"STATE", 0xE854}}},
      {"store_example", R"({"action":"store","fields":[{"NAME.0xE8":"cam1"},{"X.0xC100":"0x10"}]})", true, OK, 0,
       MRP_STORE, {{"NAME", 0xE8, true, 1, 16, {}, "cam1"}, {"X", 0xC100, false, 0, 0, 16u}}},
      {"notify_fields", R"({"action":"notify","fields":["STATE.0xE854","0xC08C"]})", false, OK, 0, MRP_NOTIFY,
       {{"STATE", 0xE854}, {"0xC08C", 0xC08C}}},
      {"notify_all", R"({"action":"notify","fields":["ALL"]})", false, OK, 0, MRP_NOTIFY, {{"ALL", 0}}},
      {"label_starting_all", R"({"action":"notify","fields":["ALLOW.0x10"]})", false, OK, 0, MRP_NOTIFY,
       {{"ALLOW", 0x10}}},

      // Action.
      {"action_case_matters", R"({"action":"Load","fields":["A.0x48"]})", true, 4, 0, MRP_UNKNOWN, {}},
      {"action_exact", R"({"action":"load ","fields":["A.0x48"]})", true, 4, 0, MRP_UNKNOWN, {}},
      {"notify_on_register_protocol", R"({"action":"notify","fields":["A.0x48"]})", true, 4, 0, MRP_UNKNOWN, {}},
      {"load_on_listener", R"({"action":"load","fields":["A.0x48"]})", false, 4, 0, MRP_UNKNOWN, {}},
      {"store_on_listener", R"({"action":"store","fields":[{"A.0x48":"x"}]})", false, 4, 0, MRP_UNKNOWN, {}},
      {"action_missing", R"({"act":"load","fields":["A.0x48"]})", true, 4, 0, MRP_UNKNOWN, {}},
      {"action_empty", R"({"action":"","fields":["A.0x48"]})", true, 4, 0, MRP_UNKNOWN, {}},
      {"empty_text", "", true, 4, 0, MRP_UNKNOWN, {}},
      // The attribute is found by prefix, as clients have come to rely on.
      {"action_found_by_prefix", R"({"actions":"load","fields":["A.0x48"]})", true, OK, 0, MRP_LOAD,
       {{"A", 0x48, true, 0, 32}}},

      // JSON the reader refuses.
      {"not_json", "hello", true, 3, 1, MRP_UNKNOWN, {}},
      {"array_before_action", R"({"fields":["A.0x48"],"action":"load"})", true, 3, 2, MRP_UNKNOWN, {}},
      {"name_too_long", "{\"" + repeat('n', 48) + "\":\"load\"}", true, 3, 4, MRP_UNKNOWN, {}},

      // Field list.
      {"no_fields", R"({"action":"load"})", true, 5, 0, MRP_LOAD, {}},
      {"array_not_fields", R"({"action":"load","regs":["A.0x48"]})", true, 5, 0, MRP_LOAD, {}},
      {"empty_fields", R"({"action":"load","fields":[]})", true, 5, 0, MRP_LOAD, {}},
      {"array_name_begins_with_fields", R"({"action":"load","fieldset":["A.0x48"]})", true, OK, 0, MRP_LOAD,
       {{"A", 0x48, true, 0, 32}}},
      {"fields_128", load_of(128), true, OK, 0, MRP_LOAD, numbered_fields(128)},
      {"fields_129_last_dropped", load_of(129), true, OK, 0, MRP_LOAD, numbered_fields(128)},

      // Field texts.
      {"dotted", R"({"action":"load","fields":["A.0x48"]})", true, OK, 0, MRP_LOAD, {{"A", 0x48, true, 0, 32}}},
      {"dotted_uppercase_x", R"({"action":"load","fields":["A.0X48"]})", true, 6, 0, MRP_LOAD, {}},
      {"dotted_no_prefix", R"({"action":"load","fields":["A.48"]})", true, 6, 0, MRP_LOAD, {}},
      {"dotted_nothing_after", R"({"action":"load","fields":["A."]})", true, 6, 0, MRP_LOAD, {}},
      {"first_dot_splits", R"({"action":"load","fields":["A.B.0x48"]})", true, 6, 0, MRP_LOAD, {}},
      {"dotted_hex_stops_at_non_digit", R"({"action":"load","fields":["A.0xC104zz"]})", true, OK, 0, MRP_LOAD,
       {{"A", 0xC104, true, 0, 32}}},
      {"dotted_empty_label", R"({"action":"load","fields":[".0xE854"]})", true, OK, 0, MRP_LOAD, {{"", 0xE854}}},
      {"dotted_no_digits", R"({"action":"load","fields":["A.0x"]})", true, OK, 0, MRP_LOAD, {{"A", 0}}},
      {"bare_address", R"({"action":"load","fields":["0x48"]})", true, OK, 0, MRP_LOAD,
       {{"0x48", 0x48, true, 0, 32}}},
      {"bare_address_name_six_chars", R"({"action":"load","fields":["0x0C104"]})", true, OK, 0, MRP_LOAD,
       {{"0x0C10", 0xC104, true, 0, 32}}},
      {"bare_without_prefix", R"({"action":"load","fields":["e854"]})", true, OK, 0, MRP_LOAD, {{"e854", 0xE854}}},
      {"bare_not_hex", R"({"action":"load","fields":["STATE"]})", true, OK, 0, MRP_LOAD, {{"STATE", 0}}},
      {"all_on_register_protocol", R"({"action":"load","fields":["ALL"]})", true, OK, 0, MRP_LOAD, {{"ALL", 0}}},
      {"bad_field_keeps_earlier", R"({"action":"load","fields":["A.0x48","B.48","C.0xD8"]})", true, 6, 0, MRP_LOAD,
       {{"A", 0x48, true, 0, 32}}},

      // Field texts too long to hold are refused, never cut.
      {"dotted_63", R"({"action":"load","fields":[")" + repeat('L', 58) + R"(.0xD8"]})", true, OK, 0, MRP_LOAD,
       {{repeat('L', 58), 0xD8, true, 0, 16}}},
      {"dotted_64", R"({"action":"load","fields":[")" + repeat('L', 59) + R"(.0xD8"]})", true, 6, 0, MRP_LOAD, {}},
      {"address_15", R"({"action":"load","fields":["A.0x00000000000D8"]})", true, OK, 0, MRP_LOAD,
       {{"A", 0xD8, true, 0, 16}}},
      {"address_16", R"({"action":"load","fields":["A.0x000000000000D8"]})", true, 6, 0, MRP_LOAD, {}},
      {"bare_15", R"({"action":"load","fields":["0x00000000000D8"]})", true, OK, 0, MRP_LOAD,
       {{"0x0000", 0xD8, true, 0, 16}}},
      {"bare_16", R"({"action":"load","fields":["0x000000000000D8"]})", true, 6, 0, MRP_LOAD, {}},
      {"long_field_keeps_earlier", R"({"action":"load","fields":["A.0x48",")" + repeat('L', 80) + R"(.0x48"]})",
       true, 6, 0, MRP_LOAD, {{"A", 0x48, true, 0, 32}}},

      // Store: the field is the pair's name, the data its value.
      {"store_without_pair", R"({"action":"store","fields":["A.0x48"]})", true, 5, 0, MRP_STORE, {}},
      {"store_empty_data", R"({"action":"store","fields":[{"A.0x48":""}]})", true, 5, 0, MRP_STORE, {}},
      {"store_text_cut_to_max_len_minus_1", store_of("S.0xD8", "ABCDEFGHIJKLMNOPQRST"), true, OK, 0, MRP_STORE,
       {{"S", 0xD8, true, 0, 16, {}, "ABCDEFGHIJKLMNO"}}},
      {"store_text_short_register", store_of("C.0xC2BC", repeat('c', 40)), true, OK, 0, MRP_STORE,
       {{"C", 0xC2BC, true, 0, 31, {}, repeat('c', 30)}}},
      {"store_text_large_register", store_of("B.0xC204", repeat('b', 600)), true, OK, 0, MRP_STORE,
       {{"B", 0xC204, true, 0, 512, {}, repeat('b', 511)}}},
      {"store_b64_16_bytes", store_of("N.0xE8", "b64_" + k16Base64), true, OK, 0, MRP_STORE,
       {{"N", 0xE8, true, 1, 16, {}, k16Bytes}}},
      {"store_b64_17_bytes", store_of("N.0xE8", "b64_" + k17Base64), true, 9, 0, MRP_STORE,
       {{"N", 0xE8, true, 1, 16, {}, ""}}},
      // Longer than the decoding area itself: still refused, not cut.
      {"store_b64_600_bytes", store_of("N.0xE8", "b64_" + repeat('A', 800)), true, 9, 0, MRP_STORE,
       {{"N", 0xE8, true, 1, 16, {}, ""}}},
      {"store_b64_binary", store_of("N.0xE8", "b64_AAEC/w=="), true, OK, 0, MRP_STORE,
       {{"N", 0xE8, true, 1, 16, {}, std::string("\x00\x01\x02\xFF", 4)}}},
      {"store_b64_empty", store_of("N.0xE8", "b64_"), true, OK, 0, MRP_STORE, {{"N", 0xE8, true, 1, 16, {}, ""}}},
      // Padding may be left off, as standard decoders allow; what is there
      // must still be alphabet and a whole number of bytes.
      {"store_b64_unpadded_1", store_of("N.0xE8", "b64_AAEC/w"), true, OK, 0, MRP_STORE,
       {{"N", 0xE8, true, 1, 16, {}, std::string("\x00\x01\x02\xFF", 4)}}},
      {"store_b64_unpadded_2", store_of("N.0xE8", "b64_QUI"), true, OK, 0, MRP_STORE,
       {{"N", 0xE8, true, 1, 16, {}, "AB"}}},
      {"store_b64_partial_padding", store_of("N.0xE8", "b64_QQ="), true, 9, 0, MRP_STORE,
       {{"N", 0xE8, true, 1, 16, {}, ""}}},
      {"store_b64_lone_last_char", store_of("N.0xE8", "b64_QUJDR"), true, 9, 0, MRP_STORE,
       {{"N", 0xE8, true, 1, 16, {}, ""}}},
      {"store_b64_outside_alphabet", store_of("N.0xE8", "b64_QU-D"), true, 9, 0, MRP_STORE,
       {{"N", 0xE8, true, 1, 16, {}, ""}}},
      {"store_b64_padding_inside", store_of("N.0xE8", "b64_QQ==QUJD"), true, 9, 0, MRP_STORE,
       {{"N", 0xE8, true, 1, 16, {}, ""}}},
      {"store_b64_on_plain_string_register", store_of("S.0xD8", "b64_QUJD"), true, OK, 0, MRP_STORE,
       {{"S", 0xD8, true, 0, 16, {}, "ABC"}}},
      {"store_hex", store_of("X.0xC100", "0x10"), true, OK, 0, MRP_STORE, {{"X", 0xC100, false, 0, 0, 16u}}},
      {"store_decimal", store_of("X.0xC100", "4660"), true, OK, 0, MRP_STORE, {{"X", 0xC100, false, 0, 0, 4660u}}},
      {"store_decimal_leading_space", store_of("X.0xC100", " \t42"), true, OK, 0, MRP_STORE,
       {{"X", 0xC100, false, 0, 0, 42u}}},
      {"store_decimal_plus", store_of("X.0xC100", "+7"), true, OK, 0, MRP_STORE, {{"X", 0xC100, false, 0, 0, 7u}}},
      {"store_minus_one", store_of("X.0xC100", "-1"), true, OK, 0, MRP_STORE,
       {{"X", 0xC100, false, 0, 0, 0xFFFFFFFFu}}},
      {"store_not_a_number", store_of("X.0xC100", "abc"), true, OK, 0, MRP_STORE, {{"X", 0xC100, false, 0, 0, 0u}}},
      {"store_decimal_stops", store_of("X.0xC100", "12abc"), true, OK, 0, MRP_STORE,
       {{"X", 0xC100, false, 0, 0, 12u}}},
      {"store_hex_stops", store_of("X.0xC100", "0x1g"), true, OK, 0, MRP_STORE, {{"X", 0xC100, false, 0, 0, 1u}}},
      {"store_decimal_wide_keeps_low_bits", store_of("X.0xC100", "4294967297"), true, OK, 0, MRP_STORE,
       {{"X", 0xC100, false, 0, 0, 1u}}},
      {"store_hex_wide_keeps_low_bits", store_of("X.0xC100", "0x123456789"), true, OK, 0, MRP_STORE,
       {{"X", 0xC100, false, 0, 0, 0x23456789u}}},
      {"store_b64_on_numeric_is_decimal", store_of("X.0xC100", "b64_QUJD"), true, OK, 0, MRP_STORE,
       {{"X", 0xC100, false, 0, 0, 0u}}},
      {"store_stops_at_bad_data",
       R"({"action":"store","fields":[{"A.0xD8":"ok"},{"N.0xE8":"b64_)" + k17Base64 + R"("},{"C.0xC100":"1"}]})",
       true, 9, 0, MRP_STORE, {{"A", 0xD8, true, 0, 16, {}, "ok"}, {"N", 0xE8, true, 1, 16, {}, ""}}},
      {"store_bad_field_keeps_earlier", R"({"action":"store","fields":[{"A.0xC100":"5"},{"B.48":"1"}]})", true, 6, 0,
       MRP_STORE, {{"A", 0xC100, false, 0, 0, 5u}}},
  };
  return all;
}

// Holds no state of its own; each row gets a new package inside the test body, so rows cannot
// affect each other.
class MrpParseTest : public ::testing::TestWithParam<Case> {};

TEST_P(MrpParseTest, BuildsPackage) {
  const Case& c = GetParam();
  Package pkg;
  // True even for a malformed request: the failure is told by pkgstatus, and false is kept for
  // null arguments.
  ASSERT_TRUE(mrp_parse_request(&pkg.p, c.text.c_str(), c.is_mrp));
  // Set for refused requests as well, so it says that a request was taken in, not that it was
  // good.
  EXPECT_EQ(pkg.p.parsed, 1);
  EXPECT_EQ(pkg.p.pkgstatus, c.status) << mrp_status_text(pkg.p.pkgstatus);
  EXPECT_EQ(pkg.p.parser_code, c.parser_code);
  EXPECT_EQ(pkg.p.kind, c.kind);
  // Fatal, because the loop below indexes the package's fields by the expected count.
  ASSERT_EQ(pkg.p.nfields, c.fields.size());
  // The array exists only when at least one field is held; a request without fields leaves the
  // pointer null, not an empty allocation.
  EXPECT_EQ(pkg.p.fields == nullptr, c.fields.empty());
  for (size_t i = 0; i < c.fields.size(); ++i) {
    // The checks in expect_field do not say which field they look at, so the index is added to
    // their messages.
    SCOPED_TRACE("field " + std::to_string(i));
    ASSERT_NE(pkg.p.fields[i], nullptr);
    expect_field(*pkg.p.fields[i], c.fields[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, MrpParseTest, ::testing::ValuesIn(cases()),
                         case_name);

// Each string register is held with its own size and encoding; every other
// address is numeric.
TEST(MrpStringRegisters, EachRegisterHeldAsListed) {
  struct Want {
    uint32_t reg;
    uint32_t max_len;
    uint8_t base64;
  };
  // An independent copy of the sizes and encodings. Changing a register means changing it here
  // too, or the test fails.
  const std::vector<Want> table = {
      {0x48, 32, 0},   {0x68, 32, 0},   {0x88, 32, 0},    {0xA8, 48, 0},   {0xD8, 16, 0},
      {0xE8, 16, 1},   {0xA02C, 64, 0}, {0xC104, 32, 0},  {0xC204, 512, 0}, {0xC240, 512, 0},
      {0xC29C, 32, 0}, {0xC2B0, 512, 0}, {0xC2BC, 31, 0}, {0xC2C4, 64, 0}, {0xC320, 32, 0},
      {0xC340, 64, 0}, {0xC388, 512, 0}, {0xC590, 512, 0}, {0xE948, 32, 0}, {0xE94C, 16, 0},
  };
  for (const Want& w : table) {
    SCOPED_TRACE(w.reg);
    Package pkg;
    // %X writes upper-case digits without a prefix, so the lower-case 0x has to be part of the
    // text: 0xE8 becomes "R.0xE8".
    std::string text = R"({"action":"load","fields":["R.0x)" + fmtToString("%X", w.reg) + R"("]})";
    ASSERT_TRUE(mrp_parse_request(&pkg.p, text.c_str(), true));
    ASSERT_EQ(pkg.p.pkgstatus, OK);
    // Fatal, since fields[0] is read next.
    ASSERT_EQ(pkg.p.nfields, 1);
    // No content is expected, so the whole area is checked for zeros, 513 bytes for a register of
    // 512.
    expect_field(*pkg.p.fields[0], {"R", w.reg, true, w.base64, w.max_len});
    // The lookup is asked directly as well, so that the parser and the table of registers agree on
    // the size.
    const MrpStringRegister* s = mrp_find_string_register(w.reg);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->max_len, w.max_len);
  }
  // Each listed address was found above, so equal sizes leave no string register that is missing
  // from the list.
  EXPECT_EQ(mrp_string_registers.size(), table.size());
  // Neighbours of string registers are plain 32-bit registers.
  for (uint32_t reg : {0x0u, 0x44u, 0x4Cu, 0xE4u, 0xECu, 0xC2B8u, 0xC2C0u, 0xE854u}) {
    // 0x44 and 0x4C lie 4 to either side of 0x48, so the lookup has to match the exact address and
    // not a range around it.
    EXPECT_EQ(mrp_find_string_register(reg), nullptr) << reg;
  }
}

// Passes the lines of the libwebsockets log on to logMsg with their level, so that both end up in
// one place for the capture.
void lws_to_log(int level, const char* line) { logMsg(level, line); }

TEST(MrpParseRequest, NullArgumentsAreRefusedAndLogged) {
  // The level and the callback apply to the whole process and outlast the test, so each test that
  // looks at the log sets its own.
  lws_set_log_level(LLL_ERR, lws_to_log);
  testsupport::LogCapture capture;
  // A bare MrpPackage and not the Package wrapper, whose destructor would take the fill pattern
  // below for real pointers and counts.
  MrpPackage pkg;
  // A pattern other than zero, so that even clearing the package would show up as a change.
  std::memset(&pkg, 0x5A, sizeof pkg);
  unsigned char before[sizeof pkg];
  // A copy of the raw bytes, padding included, which makes the memcmp over the whole structure
  // valid.
  std::memcpy(before, &pkg, sizeof pkg);
  EXPECT_FALSE(mrp_parse_request(&pkg, nullptr, true));
  EXPECT_EQ(std::memcmp(&pkg, before, sizeof pkg), 0) << "package must stay untouched";
  EXPECT_FALSE(mrp_parse_request(nullptr, R"({"action":"load","fields":["A.0x48"]})", true));
  // One line for the null text and one for the null package.
  EXPECT_EQ(capture.count("mrp_parse_request: Invalid parameters!", LLL_ERR), 2);
}

TEST(MrpParseRequest, ErrorsAreNotLogged) {
  // Warnings and notices are let through too, so a message at a milder level would also be caught.
  lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE, lws_to_log);
  testsupport::LogCapture capture;
  Package pkg;
  // "hello" is refused as JSON, but the caller learns this from the status; a client's bad request
  // should leave no trace in the log.
  ASSERT_TRUE(mrp_parse_request(&pkg.p, "hello", true));
  EXPECT_TRUE(capture.lines().empty());
}

TEST(MrpReleasePackage, EmptiesPackageForReuse) {
  Package pkg;
  // Two string registers of different sizes with a numeric one between them, so the release meets
  // fields with and without a string area.
  ASSERT_TRUE(mrp_parse_request(&pkg.p, R"({"action":"load","fields":["A.0x48","B.0xE854","C.0xC204"]})", true));
  ASSERT_EQ(pkg.p.nfields, 3);
  mrp_release_package(&pkg.p);
  EXPECT_EQ(pkg.p.parsed, 0);
  EXPECT_EQ(pkg.p.pkgstatus, 0);
  EXPECT_EQ(pkg.p.parser_code, 0u);
  // The kind goes back to its starting value with the rest, so nothing of the load remains for the
  // next request.
  EXPECT_EQ(pkg.p.kind, MRP_UNKNOWN);
  EXPECT_EQ(pkg.p.nfields, 0);
  // Freeing alone would not do: the release that follows runs on this same package and must not
  // meet the old pointer.
  EXPECT_EQ(pkg.p.fields, nullptr);
  // Released twice, and released while empty: nothing to do.
  mrp_release_package(&pkg.p);
  mrp_release_package(nullptr);
  // The same package takes the next request.
  ASSERT_TRUE(mrp_parse_request(&pkg.p, R"({"action":"store","fields":[{"X.0xC100":"3"}]})", true));
  // Changes from load to store, which shows that the second request does not inherit the first
  // one's action.
  EXPECT_EQ(pkg.p.kind, MRP_STORE);
  ASSERT_EQ(pkg.p.nfields, 1);
  EXPECT_EQ(pkg.p.fields[0]->value, 3u);
}

// A failed request still leaves a complete, releasable package.
TEST(MrpReleasePackage, FreesFieldsOfFailedRequest) {
  Package pkg;
  // "C.48" lacks the 0x and ends the parsing, after two fields with areas of 512 bytes each were
  // already set up.
  ASSERT_TRUE(mrp_parse_request(&pkg.p, R"({"action":"load","fields":["A.0xC204","B.0xC388","C.48"]})", true));
  EXPECT_EQ(pkg.p.pkgstatus, MRP_STATUS_UNKNOWN_REGISTER);
  // Both earlier fields are still counted, which is how the destructor of pkg finds them to free.
  EXPECT_EQ(pkg.p.nfields, 2);
}

TEST(MrpStatusText, TextsOfEveryCode) {
  // The position in the array is the code, so the order counts. Replies carry the same wording as
  // status_info, for instance Exceeds_Max_Field_Size for 9, so the mix of spaces and underscores
  // has to stay as it is.
  const char* const texts[] = {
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
  };
  // The bound goes with the 15 texts above and has to grow with them.
  for (int code = 0; code <= 14; ++code) EXPECT_STREQ(mrp_status_text(code), texts[code]) << code;
  // 15 is the first code past the texts, 65535 the largest a 16-bit status can hold, and -1 must
  // not be used as an index.
  for (int code : {15, 16, 255, 65535, -1}) EXPECT_STREQ(mrp_status_text(code), "Unknown_Error") << code;
}

}  // namespace
