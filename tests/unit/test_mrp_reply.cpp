// Register protocol replies without a camera: the register work of notify
// packages (which only take the changed values) and the reply text, at the
// edges of the reply area, where the work must stop exactly where the text
// would no longer fit.
#include <gtest/gtest.h>

#include <string>

#include "mv_mrp.h"
#include "mv_mrp_work.h"

namespace {

// A notify package whose fields all changed, with the given values.
struct Notify {
  MrpPackage p{};
  explicit Notify(const char* text) {
    EXPECT_TRUE(mrp_parse_request(&p, text, false));
    for (uint16_t i = 0; i < p.nfields; ++i) {
      p.fields[i]->value = 7 + i;
      p.fields[i]->changed = 1;
    }
  }
  ~Notify() { mrp_release_package(&p); }
};

std::string write(const MrpPackage& p, const MrpResult& r, size_t size) {
  std::string out(size, '\xAA');
  const int n = mrp_write_reply(p, r, out.data(), size);
  EXPECT_LT(static_cast<size_t>(n), size);
  return out.substr(0, static_cast<size_t>(n));
}

}  // namespace

// "fields":[{"AB":"7"  is 19 bytes: the value fits a reply of 19 and not
// one of 18, where it becomes "Exceeds_Max_Field_Size" and the fields after
// it are not taken.
TEST(MrpReply, AValueFitsExactlyUpToTheEndOfTheArea) {
  {
    Notify n(R"({"action":"notify","fields":["AB.0x10","CD.0x20"]})");
    MrpResult r = mrp_perform_request(n.p, 19);
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_EQ(r.fields[0].value, "7");
    EXPECT_EQ(r.status, MRP_STATUS_EXCEEDS_MAX_FIELD_SIZE) << "the second field could not start";
  }
  {
    Notify n(R"({"action":"notify","fields":["AB.0x10","CD.0x20"]})");
    MrpResult r = mrp_perform_request(n.p, 18);
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_EQ(r.fields[0].value, "Exceeds_Max_Field_Size");
    EXPECT_EQ(r.status, MRP_STATUS_EXCEEDS_MAX_FIELD_SIZE);
  }
  {
    Notify n(R"({"action":"notify","fields":["AB.0x10","CD.0x20"]})");
    MrpResult r = mrp_perform_request(n.p, MRP_NOTIFICATION_SIZE);
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_EQ(r.fields[1].name, "CD");
    EXPECT_EQ(r.fields[1].value, "8");
    EXPECT_EQ(r.status, MRP_STATUS_COMPLETE);
    EXPECT_EQ(n.p.fields[1]->changed, 0);
  }
}

// Names are counted escaped, as they are written.
TEST(MrpReply, EscapedNamesCountAsWritten) {
  MrpFieldsBudget plain(19);
  EXPECT_TRUE(plain.add("AB", "7"));
  MrpFieldsBudget quoted(19);
  EXPECT_FALSE(quoted.add("A\"", "7")) << "the quote's backslash makes it one longer";
  EXPECT_FALSE(quoted.can_start());
}

TEST(MrpReply, TextStaysBelowTheAreaOrDropsTheFields) {
  Notify n(R"({"action":"notify","fields":["LONG_NAME_OF_THE_STATE.0xE854"]})");
  n.p.fields[0]->value = 3;
  MrpResult r = mrp_perform_request(n.p, MRP_NOTIFICATION_SIZE);
  const std::string full =
      R"({"action":"notify","sn":8,"pkginfo":{"status_code":"1","status_info":"Complete","json_parser_code":"0"},"fields":[{"LONG_NAME_OF_THE_STATE":"3"}]})";
  mrp_sn = 8;
  EXPECT_EQ(write(n.p, r, full.size() + 1), full);
  EXPECT_EQ(mrp_sn, 9);
  mrp_sn = 8;
  EXPECT_EQ(write(n.p, r, full.size()),
            R"({"action":"notify","sn":8,"pkginfo":{"status_code":"9","status_info":"Exceeds_Max_Field_Size","json_parser_code":"0"},"fields":[]})");
  mrp_sn = 8;
  EXPECT_EQ(write(n.p, r, 40), "") << "not even the shortened reply fits";
  EXPECT_EQ(mrp_sn, 9) << "a reply that was attempted still takes its number";
}

TEST(MrpReply, StoresAreNotNumbered) {
  MrpPackage store{};
  store.kind = MRP_STORE;
  store.pkgstatus = MRP_STATUS_COMPLETE;
  MrpResult r;
  r.fields.push_back({"X", "Complete"});
  mrp_sn = 5;
  EXPECT_EQ(write(store, r, MRP_RESPONSE_SIZE),
            R"({"action":"store","pkginfo":{"status_code":"1","status_info":"Complete","json_parser_code":"0"},"fields":[{"X":"Complete"}]})");
  EXPECT_EQ(mrp_sn, 5);
}
