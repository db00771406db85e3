// JSON reader: the dialect clients are written against, its limits and
// reader codes, and the document's ownership rules.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mv_json.h"

namespace {

// Owning copy of one recorded entry, so a table row can be compared with what a parse left in the
// document. Doc::shape builds these through entry_pair, and the defaulted == compares both texts.
// The quoted flag of an entry is not carried over; EachValueSaysWhetherItWasQuoted checks that on
// the document itself.
struct Pair {
  std::string name;  // "" when recorded without a name
  std::string value;
  bool operator==(const Pair&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in Pair's
// namespace. It makes a failed comparison of two vectors list readable pairs.
void PrintTo(const Pair& p, std::ostream* os) { *os << "(" << p.name << ", " << p.value << ")"; }

// What a parse recorded, in comparable form.
struct Shape {
  // The default initialisers let a row leave out trailing members: {} expects nothing recorded,
  // and {numbered_attrs(100)} expects attributes but no array.
  std::vector<Pair> attrs = {};
  // Kept apart from an empty elems: {"fields":[]} records an array named "fields" with no
  // elements, while {} records no array at all.
  std::optional<std::string> array = std::nullopt;  // the array's name, when one was recorded
  std::vector<Pair> elems = {};
};

// Checks the document's ownership invariants on one counted entry.
Pair entry_pair(const JsonEntry& e) {
  // A missing name is a null pointer with length 0, never a pointer to an empty string.
  EXPECT_EQ(e.name == nullptr, e.name_len == 0);
  if (e.name != nullptr) {
    // Equal lengths show that the text is terminated exactly at name_len and holds no NUL before
    // it.
    EXPECT_EQ(std::strlen(e.name), e.name_len);
  }
  EXPECT_NE(e.value, nullptr);
  // EXPECT_NE does not stop the function, so this return keeps a null value away from strlen
  // below.
  if (e.value == nullptr) return {};
  // An empty value must not take up a counted entry; {"a":""} leaves the count at 0.
  EXPECT_GT(e.value_len, 0);
  EXPECT_EQ(std::strlen(e.value), e.value_len);
  return {e.name != nullptr ? e.name : "", e.value};
}

// A document the way callers hold one: initialised, then always freed.
struct Doc {
  JsonDoc doc;
  // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed init is reported here
  // and the test goes on.
  Doc() { EXPECT_TRUE(json_init(&doc)); }
  ~Doc() { json_free(&doc); }
  // The texts in doc are released by json_free, so a memberwise copy would have two destructors
  // release the same pointers.
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  // c_str() hands over a NUL-terminated text, so an embedded NUL would end what the reader sees.
  int parse(const std::string& text) { return json_parse(text.c_str(), &doc); }

  // Copies the document into comparable form and checks its invariants on the way. The
  // MangledTexts test calls it for those checks alone.
  Shape shape() const {
    EXPECT_LE(doc.attr_count, JSON_MAX_ATTRS);
    EXPECT_LE(doc.array_count, 1);
    Shape s;
    // The capacity is tested again in the loop because EXPECT_LE above does not stop: a wrong
    // count fails the test without reading past attrs.
    for (int i = 0; i < doc.attr_count && i < JSON_MAX_ATTRS; ++i) s.attrs.push_back(entry_pair(doc.attrs[i]));
    if (doc.array_count == 1) {
      EXPECT_NE(doc.array.name, nullptr);
      if (doc.array.name != nullptr) {
        EXPECT_EQ(std::strlen(doc.array.name), doc.array.name_len);
      }
      // Constructing a std::string from a null pointer is undefined, so a null name, already
      // reported above, becomes "".
      s.array = doc.array.name != nullptr ? doc.array.name : "";
      EXPECT_LE(doc.array.elem_count, JSON_MAX_ELEMS);
      for (int i = 0; i < doc.array.elem_count && i < JSON_MAX_ELEMS; ++i) {
        s.elems.push_back(entry_pair(doc.array.elems[i]));
      }
    }
    return s;
  }
};

struct Case {
  const char* label;
  std::string text;
  // The expected return of json_parse: 0 for success, otherwise a code that json_error_text can
  // put into words, such as 9 for garbage where a comma or closing bracket belongs.
  int code;
  // Compared for failing texts too, since pairs recorded before an error stay in the document:
  // {"a":"b" x} gives 9 and still holds a = b.
  Shape want;
};

// Shows the label in place of the whole row, whose text can run to more than a thousand
// characters.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// GoogleTest requires these names to be unique within the suite and made of letters, digits and
// underscores, so a new label must follow that.
std::string case_name(const ::testing::TestParamInfo<Case>& p) { return p.param.label; }

// Builds texts on either side of a limit. An attribute name of 47 characters is accepted and one
// of 48 gives code 4, yet a braceless name of 60 inside an array is cut to 48 with code 0.
std::string repeat(char c, size_t n) { return std::string(n, c); }

// {"a0":"v","a1":"v",...} with n attributes.
std::string many_attributes(int n) {
  std::string t = "{";
  // One operand has to be a std::string, because two string literals cannot be added. The first
  // attribute gets no comma.
  for (int i = 0; i < n; ++i) t += (i ? "," : "") + std::string("\"a") + std::to_string(i) + "\":\"v\"";
  return t + "}";
}

// {"fields":["0","1",...]} with n elements.
std::string many_elements(int n) {
  std::string t = "{\"fields\":[";
  // Each element is its own index, so a dropped one can be identified: of 129 elements, "128" is
  // the one missing.
  for (int i = 0; i < n; ++i) t += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  return t + "]}";
}

// What many_attributes(n) should record. The row with 101 attributes is compared with 100 of
// these, which shows that the last one is dropped and not an earlier one.
std::vector<Pair> numbered_attrs(int n) {
  std::vector<Pair> v;
  for (int i = 0; i < n; ++i) v.push_back({"a" + std::to_string(i), "v"});
  return v;
}

std::vector<Pair> numbered_elems(int n) {
  std::vector<Pair> v;
  for (int i = 0; i < n; ++i) v.push_back({"", std::to_string(i)});
  return v;
}

// Built on the first call, so it does not depend on static initialisation order. Several rows pin
// down when a pair is recorded: the character after the closing quote does it, not the quote.
// {"a":"b" cut off right there records nothing, while one more space records a = b. In an array a
// name stays in force until replaced: in ["A":"1","B":"2"] the "B" is read as a value and recorded
// under A, and the colon after it then gives 9.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Texts that simply end, and the object start.
      {"empty", "", 0, {}},
      {"whitespace_only", " \t\n\v\f\r", 0, {}},
      {"not_an_object", "x", 1, {}},
      {"array_at_top", "  [\"a\"]", 1, {}},
      {"empty_object", "{}", 0, {}},
      {"name_unquoted", "{a:\"b\"}", 2, {}},

      // The shapes the protocols use.
      {"load_request",
       R"({"action":"load","fields":["A.0x48","B.0xD8"]})",
       0,
       {{{"action", "load"}}, "fields", {{"", "A.0x48"}, {"", "B.0xD8"}}}},
      {"store_request",
       R"({"action":"store","fields":[{"A.0xE8":"cam1"},{"B.0xA054":"3"}]})",
       0,
       {{{"action", "store"}}, "fields", {{"A.0xE8", "cam1"}, {"B.0xA054", "3"}}}},
      {"unquoted_array_values", R"({"n":[1, 2]})", 0, {{}, "n", {{"", "1"}, {"", "2"}}}},
      {"tokens_stay_text", R"({"n":-12.5e3,"t":true,"z":null})", 0, {{{"n", "-12.5e3"}, {"t", "true"}, {"z", "null"}}}},
      {"space_before_comma", R"({"a":"b" , "c":"d"})", 0, {{{"a", "b"}, {"c", "d"}}}},
      {"every_whitespace_kind", "{\t\"a\"\v:\f\"b\"\r,\n\"c\" : 7 }", 0, {{{"a", "b"}, {"c", "7"}}}},
      {"empty_name", R"({"":"v"})", 0, {{{"", "v"}}}},

      // The array must come last: no comma after it.
      {"array_then_comma", R"({"fields":["A.0x48"],"action":"load"})", 2, {{}, "fields", {{"", "A.0x48"}}}},
      {"array_then_name", R"({"fields":["A.0x48"]"action":"load"})", 0,
       {{{"action", "load"}}, "fields", {{"", "A.0x48"}}}},

      // The first '}' after a plain value ends the parse.
      {"trailing_text", R"({"a":"b"} trailing text)", 0, {{{"a", "b"}}}},
      {"nested_object", R"({"a":{"b":"c"}})", 0, {{{"a", R"({"b":"c")"}}}},
      {"garbage_after_value", R"({"a":"b" x})", 9, {{{"a", "b"}}}},

      // No escapes: a backslash is an ordinary character.
      {"backslash_does_not_escape", R"({"a":"b\"c"})", 9, {{{"a", "b\\"}}}},
      {"backslash_in_name", R"({"a\":"x"})", 0, {{{"a\\", "x"}}}},

      // Length limits.
      {"name_47", "{\"" + repeat('n', 47) + "\":\"v\"}", 0, {{{repeat('n', 47), "v"}}}},
      {"name_48", "{\"" + repeat('n', 48) + "\":\"v\"}", 4, {}},
      {"string_1024", "{\"a\":\"" + repeat('s', 1024) + "\"}", 0, {{{"a", repeat('s', 1024)}}}},
      {"string_1025", "{\"a\":\"" + repeat('s', 1025) + "\"}", 7, {}},
      {"token_1024", "{\"a\":" + repeat('t', 1024) + "}", 0, {{{"a", repeat('t', 1024)}}}},
      {"token_1025", "{\"a\":" + repeat('t', 1025) + "}", 8, {}},
      {"error_keeps_earlier", "{\"a\":\"b\",\"" + repeat('n', 48) + "\":\"v\"}", 4, {{{"a", "b"}}}},

      // Empty values are not recorded; their slot goes to the next pair.
      {"empty_value", R"({"a":""})", 0, {}},
      {"empty_value_slot_reused", R"({"a":"","b":"c"})", 0, {{{"b", "c"}}}},
      {"empty_element", R"({"f":[{"A":""},{"B":"2"}]})", 0, {{}, "f", {{"B", "2"}}}},

      // Arrays: pairs with and without braces, and their quirks.
      {"empty_array", R"({"fields":[]})", 0, {{}, "fields", {}}},
      {"braced_pair_spaced", R"({"f":[{"X" : "1"}]})", 0, {{}, "f", {{"X", "1"}}}},
      {"braceless_pair", R"({"f":["X":"1"]})", 0, {{}, "f", {{"X", "1"}}}},
      {"braceless_pair_spaced", R"({"f":["X" : "1"]})", 9, {{}, "f", {{"", "X"}}}},
      {"two_braceless_pairs", R"({"f":["A":"1","B":"2"]})", 9, {{}, "f", {{"A", "1"}, {"A", "B"}}}},
      {"plain_after_braced_pair", R"({"f":[{"A":"1"},"2"]})", 0, {{}, "f", {{"A", "1"}, {"A", "2"}}}},
      {"braced_name_only", R"({"f":[{"A"}]})", 0, {{}, "f", {{"", "A"}}}},
      {"braceless_pair_name_48",
       "{\"f\":[\"" + repeat('n', 60) + "\":\"v\"]}",
       0,
       {{}, "f", {{repeat('n', 48), "v"}}}},
      {"unnamed_array_dropped", R"({"":["a"]})", 0, {}},
      {"second_array_prefix_joins", R"({"fields":["a"]"fie":["b"]})", 0, {{}, "fields", {{"", "a"}, {"", "b"}}}},
      {"second_array_other_dropped", R"({"fields":["a"]"other":["b"]"x":"y"})", 0,
       {{{"x", "y"}}, "fields", {{"", "a"}}}},
      {"garbage_after_element", R"({"f":["a" "b"]})", 9, {{}, "f", {{"", "a"}}}},

      // Capacities drop data silently.
      {"attributes_100", many_attributes(100), 0, {numbered_attrs(100)}},
      {"attributes_101", many_attributes(101), 0, {numbered_attrs(100)}},
      {"elements_128", many_elements(128), 0, {{}, "fields", numbered_elems(128)}},
      {"elements_129", many_elements(129), 0, {{}, "fields", numbered_elems(128)}},

      // The end of the text ends the parse; the pair being read is dropped.
      {"ends_in_string", R"({"a":"b","c":"unfinish)", 0, {{{"a", "b"}}}},
      {"ends_in_name", R"({"a":"b","c)", 0, {{{"a", "b"}}}},
      {"ends_after_quoted_value", R"({"a":"b")", 0, {}},
      {"ends_after_token", R"({"a":b)", 0, {}},
      {"ends_after_space", R"({"a":"b" )", 0, {{{"a", "b"}}}},
      {"ends_in_array", R"({"f":["a","b)", 0, {{}, "f", {{"", "a"}}}},
  };
  return all;
}

class JsonParseTest : public ::testing::TestWithParam<Case> {};

TEST_P(JsonParseTest, RecordsWhatTheDialectAccepts) {
  const Case& c = GetParam();
  Doc d;
  // EXPECT rather than ASSERT, so a wrong code still leaves the recorded content to be compared.
  EXPECT_EQ(d.parse(c.text), c.code);
  Shape got = d.shape();
  EXPECT_EQ(got.attrs, c.want.attrs);
  EXPECT_EQ(got.array, c.want.array);
  EXPECT_EQ(got.elems, c.want.elems);
}

// Without a document the text is only scanned, with the same verdict.
TEST_P(JsonParseTest, ScanWithoutDocumentGivesSameCode) {
  const Case& c = GetParam();
  // A null document is a valid argument, unlike a null text. The length limits must apply here as
  // well: a name of 48 characters gives 4 although nothing is stored.
  EXPECT_EQ(json_parse(c.text.c_str(), nullptr), c.code);
}

// The label becomes the last part of the test's name, as in
// Texts/JsonParseTest.RecordsWhatTheDialectAccepts/empty_object, which can be used to run a single
// row.
INSTANTIATE_TEST_SUITE_P(Texts, JsonParseTest, ::testing::ValuesIn(cases()),
                         case_name);

TEST(JsonLookup, MatchesOnWantedNamePrefix) {
  Doc d;
  ASSERT_EQ(d.parse(R"({"actions":"load","act":"short","":"anon","x":"1","x":"2"})"), 0);
  // "actions" begins with "action"; "act" is shorter than the wanted name.
  EXPECT_STREQ(json_lookup(&d.doc, "action"), "load");
  // An exact match has no priority: "actions" also begins with "act" and comes earlier, so "short"
  // is not reached.
  EXPECT_STREQ(json_lookup(&d.doc, "act"), "load");
  EXPECT_EQ(json_lookup(&d.doc, "actionsX"), nullptr);
  // The first of two attributes of the same name wins.
  EXPECT_STREQ(json_lookup(&d.doc, "x"), "1");
  // Every name begins with "": the first named attribute answers.
  EXPECT_STREQ(json_lookup(&d.doc, ""), "load");
  EXPECT_EQ(json_lookup(&d.doc, "y"), nullptr);
}

// The values of a and b are both recorded as the text 75, so the flag is what tells a number from
// a string.
TEST(JsonDocument, EachValueSaysWhetherItWasQuoted) {
  Doc d;
  ASSERT_EQ(d.parse(R"({"a":75,"b":"75", "c" : 7.5 ,"d":"x","arr":[1,"2",{"k":"v"},{"j":3}]})"), 0);
  // The counts are asserted first so that the loops below read recorded entries only.
  ASSERT_EQ(d.doc.attr_count, 4);
  const bool attrs[] = {false, true, false, true};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.doc.attrs[i].quoted, attrs[i]) << d.doc.attrs[i].name;
  ASSERT_EQ(d.doc.array_count, 1);
  ASSERT_EQ(d.doc.array.elem_count, 4);
  // The flag describes the value and not the name: {"j":3} has a quoted name but counts as
  // unquoted.
  const bool elems[] = {false, true, true, false};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.doc.array.elems[i].quoted, elems[i]) << i;
}

// A caller cannot tell an empty value from an absent attribute, since both give null.
TEST(JsonLookup, EmptyValueIsNotFound) {
  Doc d;
  ASSERT_EQ(d.parse(R"({"a":""})"), 0);
  EXPECT_EQ(json_lookup(&d.doc, "a"), nullptr);
  // An attribute recorded without a name matches nothing, not even "".
  Doc anon;
  ASSERT_EQ(anon.parse(R"({"":"v"})"), 0);
  EXPECT_EQ(json_lookup(&anon.doc, ""), nullptr);
}

TEST(JsonLookup, NullArgumentsGiveNull) {
  Doc d;
  // The document does hold "a", so each null below can be put down to the null argument and not to
  // a missing name.
  ASSERT_EQ(d.parse(R"({"a":"b"})"), 0);
  EXPECT_EQ(json_lookup(nullptr, "a"), nullptr);
  EXPECT_EQ(json_lookup(&d.doc, nullptr), nullptr);
}

TEST(JsonArrayName, OnlyForRecordedArray) {
  Doc d;
  ASSERT_EQ(d.parse(R"({"fields":["a"]})"), 0);
  EXPECT_STREQ(json_array_name(&d.doc, 0), "fields");
  // A document holds at most one array, so 0 is the one index that can give a name.
  EXPECT_EQ(json_array_name(&d.doc, 1), nullptr);
  EXPECT_EQ(json_array_name(&d.doc, -1), nullptr);
  EXPECT_EQ(json_array_name(nullptr, 0), nullptr);
  Doc none;
  ASSERT_EQ(none.parse(R"({"a":"b"})"), 0);
  EXPECT_EQ(json_array_name(&none.doc, 0), nullptr);
}

void expect_initial_state(const JsonDoc& doc) {
  EXPECT_EQ(doc.attr_count, 0);
  EXPECT_EQ(doc.attr_max, JSON_MAX_ATTRS);
  EXPECT_EQ(doc.array_count, 0);
  EXPECT_EQ(doc.array_max, JSON_MAX_ARRAYS);
  EXPECT_EQ(doc.array.elem_count, 0);
  EXPECT_EQ(doc.array.elem_max, JSON_MAX_ELEMS);
  EXPECT_EQ(doc.array.name, nullptr);
  // Goes through the whole capacity and not just the counted entries, so a pointer left behind in
  // an unused slot is found.
  for (const JsonEntry& e : doc.attrs) EXPECT_TRUE(e.name == nullptr && e.value == nullptr);
  for (const JsonEntry& e : doc.array.elems) EXPECT_TRUE(e.name == nullptr && e.value == nullptr);
}

TEST(JsonDocument, FreeReturnsToInitialStateAndDocIsReusable) {
  // A plain JsonDoc, because Doc would run json_init before the memory could be filled and would
  // hide the calls under test.
  JsonDoc doc;
  std::memset(&doc, 0xA5, sizeof doc);  // init must not depend on prior content
  ASSERT_TRUE(json_init(&doc));
  expect_initial_state(doc);
  // Recorded texts survive an error and are released by json_free (the
  // sanitizer build reports any that are not).
  EXPECT_EQ(json_parse(R"({"a":"b","f":[{"c":"d"}]"e":"g" x})", &doc), 9);
  // These are a and e. The pair e is complete before the x ends the parse, and an attribute may
  // follow the array when no comma stands between them.
  EXPECT_EQ(doc.attr_count, 2);
  json_free(&doc);
  expect_initial_state(doc);
  ASSERT_TRUE(json_init(&doc));
  EXPECT_EQ(json_parse(R"({"z":"1"})", &doc), 0);
  EXPECT_STREQ(json_lookup(&doc, "z"), "1");
  // Nothing of the first parse may show through in the reused document.
  EXPECT_EQ(json_lookup(&doc, "a"), nullptr);
  json_free(&doc);
  json_free(&doc);  // freeing an empty document is harmless
  expect_initial_state(doc);
}

TEST(JsonDocument, NullArguments) {
  EXPECT_FALSE(json_init(nullptr));
  json_free(nullptr);
  JsonDoc doc;
  ASSERT_TRUE(json_init(&doc));
  EXPECT_EQ(json_parse(nullptr, &doc), JSON_ERR_NULLPTR);
  // The refused call has recorded nothing, so there is nothing here for json_free to release.
  expect_initial_state(doc);
}

TEST(JsonErrorText, EveryCodeAndOutOfRange) {
  // The position in this table is the code, so a text added in the middle would shift all those
  // after it.
  const char* const texts[] = {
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
  // The bound is the table's last index and has to change together with the table.
  for (int code = 0; code <= 22; ++code) EXPECT_STREQ(json_error_text(code), texts[code]) << code;
  // Codes on either side of the range fall back to the text of code 0.
  EXPECT_STREQ(json_error_text(-1), texts[0]);
  EXPECT_STREQ(json_error_text(23), texts[0]);
}

// Mangled versions of real requests: whatever the bytes, the reader ends
// with one of its codes and leaves a well-formed document (sanitizer builds
// also check every access and that everything recorded is freed).
TEST(JsonRobustness, MangledTextsEndCleanly) {
  const std::vector<std::string> seeds = {
      R"({"action":"store","fields":[{"NAME.0xE8":"b64_Y2FtMQ=="},{"X.0xC100":"0x10"}]})",
      R"({"action":"load","fields":["A.0x48","B":"1",{"C"},[1,2]]})",
      R"({"a":{"b":[":",{"}":"]"}]},"c":tok en})",
  };
  // Mostly characters that steer the reader, with a few ordinary ones. None is NUL, so c_str()
  // passes on the whole mangled text.
  const std::string alphabet = "{}[]\":, \t\\abx01";
  // The seed is fixed and the standard defines this generator's output, so a failing round comes
  // back on the next run. Taking remainders directly avoids the library distributions, whose
  // results differ between implementations.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string t = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    // Erasing can empty the text, and rng() % 0 would be undefined, so the edits stop there.
    for (int e = 0; e < edits && !t.empty(); ++e) {
      size_t at = rng() % t.size();
      switch (rng() % 4) {
        case 0: t[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: t.erase(at, 1); break;
        case 2: t.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        // Inserts 0 to 1099 copies of one character, enough to go past both the name limit and the
        // 1024 allowed for a value.
        default: t.insert(at, std::string(rng() % 1100, t[at])); break;
      }
    }
    Doc d;
    int code = d.parse(t);
    // The codes this reader may end with; any other value, even one that json_error_text knows,
    // fails the test.
    ASSERT_TRUE(code == 0 || code == 1 || code == 2 || code == 4 || code == 7 || code == 8 || code == 9)
        << code << " for " << t;
    // The result is not needed; the call runs the checks on counts, lengths and terminators.
    d.shape();
    ASSERT_EQ(json_parse(t.c_str(), nullptr), code) << t;
    // Failures inside shape() do not leave this loop by themselves; without the break, one fault
    // could be reported for thousands of rounds.
    if (HasFailure()) break;
  }
}

}  // namespace
