// Register protocol replies: the builder carrying out loads and stores
// through the Camera Server link against the simulator.
#include <libwebsockets.h>

#include <cstring>
#include <string>

#include "cs_fixture.h"
#include "mv_cs_link.h"
#include "mv_mrp.h"
#include "mv_mrp_work.h"

namespace {

// Most tests here push request text through reply() and compare the exact JSON, then check the
// simulator's ordered record of register writes where the order matters. The link instance, the
// lock retry pause and the mrp_sn counter are shared beyond a single test, so SetUp and TearDown
// set the first two, and a test that expects a sequence number assigns mrp_sn first.
class MrpResponse : public CsFixture {
 protected:
  void SetUp() override {
    CsFixture::SetUp();
    // A failed ASSERT in SetUp makes gtest skip the test body but still run TearDown, so the
    // disconnect there can also follow a failed connect.
    ASSERT_EQ(CameraServerLink::instance()->connect("", 0), LINK_CONNECTED);
    mrp_set_lock_retry_pause_ms(0);
  }
  void TearDown() override {
    CameraServerLink::instance()->disconnect();
    // The pause outlives the fixture, so the zero from SetUp must not carry over to other tests in
    // the same process.
    mrp_set_lock_retry_pause_ms(100);
    CsFixture::TearDown();
  }

  // Parses text, builds its reply, releases the package.
  std::string reply(const char* text, bool is_mrp = true, size_t size = MRP_RESPONSE_SIZE) {
    MrpPackage p{};
    // Parsing returns true even for text such as "hello"; the problem is kept in the package and
    // appears as the status code of the reply.
    EXPECT_TRUE(mrp_parse_request(&p, text, is_mrp));
    // The filler is non-zero so that a missing terminator shows up: strlen would run on past n
    // instead of stopping at a zero that happened to be there.
    std::string out(size, '\xAA');
    int n = mrp_build_response(&p, out.data(), size);
    mrp_release_package(&p);
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(out.c_str())) << "length and terminator disagree";
    EXPECT_LT(static_cast<size_t>(n), size);
    return out.substr(0, static_cast<size_t>(n));
  }

  // Pads the text with zeros to the block's full size so nothing of an earlier value remains.
  // Longer text is cut, and text that fills the block leaves no terminating zero.
  void set_text(int reg, const std::string& text) {
    std::vector<uint8_t> bytes(sim->block(reg).size(), 0);
    std::memcpy(bytes.data(), text.data(), std::min(text.size(), bytes.size()));
    sim->set_block(reg, bytes);
  }
};

// Ends in a comma, so another member must follow it in the expected text.
const std::string kComplete =
    "\"pkginfo\":{\"status_code\":\"1\",\"status_info\":\"Complete\",\"json_parser_code\":\"0\"},";

}  // namespace

// Whole strings are compared, so member order, spacing and the quoting of numbers are all fixed:
// sn is a bare number, while status codes and register values are strings.
TEST_F(MrpResponse, WorkedExamplesByteForByte) {
  set_text(GIGE_REG_SERIAL_NUM, "A1234");
  sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
  mrp_sn = 7;
  EXPECT_EQ(reply(R"({"action":"load","fields":["SERIAL.0xD8","STATE.0xE854"]})"),
            R"({"action":"load","sn":7,"pkginfo":{"status_code":"1","status_info":"Complete","json_parser_code":"0"},"fields":[{"SERIAL":"A1234"},{"STATE":"2"}]})");
  EXPECT_EQ(reply(R"({"action":"store","fields":[{"X.0xC100":"16"}]})"),
            R"({"action":"store","pkginfo":{"status_code":"1","status_info":"Complete","json_parser_code":"0"},"fields":[{"X":"Complete"}]})");
  EXPECT_EQ(reply("hello"),
            R"({"action":"unknown","pkginfo":{"status_code":"3","status_info":"Invalid_JSON_Format","json_parser_code":"1"},"fields":[]})");

  // A notification lists changed fields only, so OTHER is missing from the reply. Its sn is 8
  // because the load above used 7, while the store and the unknown action used none.
  MrpPackage p{};
  ASSERT_TRUE(mrp_parse_request(&p, R"({"action":"notify","fields":["STATE.0xE854","OTHER.0x10"]})", false));
  p.fields[0]->value = 3;
  p.fields[0]->changed = 1;
  char out[MRP_NOTIFICATION_SIZE];
  int n = mrp_build_response(&p, out, sizeof out);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)),
            R"({"action":"notify","sn":8,"pkginfo":{"status_code":"1","status_info":"Complete","json_parser_code":"0"},"fields":[{"STATE":"3"}]})");
  EXPECT_EQ(p.fields[0]->changed, 0) << "a field taken is no longer changed";
  mrp_release_package(&p);
}

TEST_F(MrpResponse, StoreRunsUnderTheControlPrivilege) {
  EXPECT_EQ(reply(R"({"action":"store","fields":[{"X.0xC100":"16"},{"Y.0xB800":"0x3"}]})"),
            "{\"action\":\"store\"," + kComplete + R"("fields":[{"X":"Complete"},{"Y":"Complete"}]})");
  using W = std::pair<int, uint32_t>;
  // The privilege register is written with 2 before the first field and 0 after the last, once for
  // the whole package and not per field. Values may be decimal or hexadecimal: "16" arrives as 16
  // and "0x3" as 3.
  EXPECT_EQ(sim->writes(), (std::vector<W>{{0xC58C, 2}, {0xC100, 16}, {0xB800, 3}, {0xC58C, 0}}));
}

TEST_F(MrpResponse, RefusedPrivilegeSkipsEveryField) {
  cssim::SimFaults f;
  f.refuse_ccp = true;
  sim->set_faults(f);
  testsupport::LogCapture cap;
  EXPECT_EQ(reply(R"({"action":"store","fields":[{"X.0xC100":"16"}]})"),
            R"({"action":"store","pkginfo":{"status_code":"14","status_info":"Could not lock","json_parser_code":"0"},"fields":[{"X":"Skipped"}]})");
  // The text stops before the attempt number, so it matches each try; 32 is the limit. At a pause
  // of 100 ms these tries would take about three seconds, hence the zero in SetUp.
  EXPECT_EQ(cap.count_containing("get_lock: cs_set_reg_l(GIGE_REG_MOVREL_CCP, GIGE_MOVREL_CCP_CA_BE) attempt ", 6), 32);
  EXPECT_EQ(cap.count("get_lock: cs_set_reg_l(GIGE_REG_MOVREL_CCP, GIGE_MOVREL_CCP_CA_BE) attempt 32 fails: 32774", 6), 1);
  EXPECT_EQ(sim->reg(0xC100), 0u);
  for (auto [reg, v] : sim->writes()) EXPECT_EQ(reg, 0xC58C) << "only lock attempts, no release";
}

TEST_F(MrpResponse, AccessDeniedTakesThePrivilegeAgainAndListsTheFieldOnce) {
  cssim::SimFaults f;
  f.deny_without_ccp = true;
  sim->set_faults(f);
  // The camera takes the privilege away right after granting it, once.
  bool taken = false;
  // The hook runs after the write has taken effect, so clearing the register here undoes the
  // grant. Changes made through set_reg do not appear in writes().
  sim->set_write_hook([&](int reg, uint32_t v) {
    if (reg == GIGE_REG_MOVREL_CCP && v == 2 && !taken) {
      taken = true;
      sim->set_reg(GIGE_REG_MOVREL_CCP, 0);
    }
  });
  EXPECT_EQ(reply(R"({"action":"store","fields":[{"X.0xC100":"16"}]})"),
            "{\"action\":\"store\"," + kComplete + R"("fields":[{"X":"Complete"}]})");
  using W = std::pair<int, uint32_t>;
  // Denied writes are recorded too: take, denied write, take again, successful write, release. X
  // is still reported once.
  EXPECT_EQ(sim->writes(),
            (std::vector<W>{{0xC58C, 2}, {0xC100, 16}, {0xC58C, 2}, {0xC100, 16}, {0xC58C, 0}}));
  // The hook holds a reference to the local variable taken, so it must be removed before the test
  // returns.
  sim->set_write_hook(nullptr);
}

TEST_F(MrpResponse, PersistentDenialIsRetriedABoundedNumberOfTimes) {
  cssim::SimFaults f;
  f.deny_without_ccp = true;
  sim->set_faults(f);
  // Unlike a single loss, every grant is undone here, so no field write can succeed and only the
  // retry limit ends the loop.
  sim->set_write_hook([&](int reg, uint32_t v) {
    if (reg == GIGE_REG_MOVREL_CCP && v == 2) sim->set_reg(GIGE_REG_MOVREL_CCP, 0);
  });
  EXPECT_EQ(reply(R"({"action":"store","fields":[{"X.0xC100":"16"},{"Y.0xC104":"1"}]})"),
            R"({"action":"store","pkginfo":{"status_code":"14","status_info":"Could not lock","json_parser_code":"0"},"fields":[{"X":"Unknown_Error"},{"Y":"Skipped"}]})");
  size_t field_writes = 0;
  for (auto [reg, v] : sim->writes()) field_writes += reg == 0xC100;
  // One first try plus the retries, all spent on X; Y is skipped without a try of its own.
  EXPECT_EQ(field_writes, static_cast<size_t>(1 + MRP_STORE_DENIED_RETRIES));
  EXPECT_EQ(sim->writes().back(), (std::pair<int, uint32_t>{0xC58C, 0})) << "privilege given back";
  sim->set_write_hook(nullptr);
}

TEST_F(MrpResponse, FailingFieldStopsTheOperationsAfterIt) {
  // The camera refuses every request after the first field's write.
  sim->set_write_hook([&](int reg, uint32_t) {
    if (reg == 0xC100) {
      cssim::SimFaults f;
      f.error_status = GEV_STATUS_WRITE_PROTECT;
      sim->set_faults(f);
    }
  });
  EXPECT_EQ(reply(R"({"action":"store","fields":[{"A.0xC100":"1"},{"B.0xB800":"2"},{"C.0xD400":"3"}]})"),
            R"({"action":"store","pkginfo":{"status_code":"11","status_info":"CS_Error","json_parser_code":"0"},"fields":[{"A":"Complete"},{"B":"CS_Error"},{"C":"Skipped"}]})");
  // Fields stored before the failure keep their new value; nothing is rolled back.
  EXPECT_EQ(sim->reg(0xC100), 1u);
  EXPECT_EQ(sim->reg(0xD400), 0u) << "the third register is not written";
  sim->set_write_hook(nullptr);
}

TEST_F(MrpResponse, ParseFailureStillTakesAndReturnsTheLock) {
  // A was parsed before the failure and is listed as skipped, while B does not appear in the reply
  // at all.
  EXPECT_EQ(reply(R"({"action":"store","fields":[{"A.0x48":"x"},{"B.48":"y"}]})"),
            R"({"action":"store","pkginfo":{"status_code":"6","status_info":"Unknown_MRP_Register","json_parser_code":"0"},"fields":[{"A":"Skipped"}]})");
  using W = std::pair<int, uint32_t>;
  EXPECT_EQ(sim->writes(), (std::vector<W>{{0xC58C, 2}, {0xC58C, 0}}));
}

TEST_F(MrpResponse, LoadsOfStringRegisters) {
  // The zero at index 3 is followed by more non-zero bytes, so the value cannot be sent as text.
  // All 16 bytes are sent as base64 behind the prefix b64_.
  std::vector<uint8_t> name = {'c', 'a', 'm', 0, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  sim->set_block(GIGE_REG_USER_DEF_NAME, name);
  set_text(GIGE_REG_COMMENT, "say \"hi\"\\now \\u00e9 \\x");
  mrp_sn = 0;
  std::string r = reply(R"({"action":"load","fields":["N.0xE8","C.0xC2BC","W.0xC2C4"]})");
  char enc[64];
  lws_b64_encode_string(reinterpret_cast<const char*>(name.data()), 16, enc, sizeof enc);
  // The failure of the last field sets the package status, yet the values loaded before it stay in
  // the reply.
  EXPECT_EQ(r, std::string(R"({"action":"load","sn":0,"pkginfo":{"status_code":"11","status_info":"CS_Error","json_parser_code":"0"},"fields":[{"N":"b64_)") +
                   enc + R"("},{"C":"say \"hi\"\now \u00e9 \\x"},{"W":"CS_Error"}]})");
}

TEST_F(MrpResponse, TextRepliesAreValidUtf8Json) {
  // Valid UTF-8 passes through; stray high bytes and control bytes are
  // escaped, so a browser never sees a text message it must reject.
  set_text(GIGE_REG_COMMENT, "caf\xC3\xA9 \xFF\xC3\x28 \x01\x7F");
  std::string r = reply(R"({"action":"load","fields":["C.0xC2BC"]})");
  EXPECT_NE(r.find("{\"C\":\"caf\xC3\xA9 \\u00ff\\u00c3( \\u0001\\u007f\"}"), std::string::npos) << r;
}

TEST_F(MrpResponse, SequenceNumberWrapsAndStoresLeaveItAlone) {
  mrp_sn = 254;
  const char* load = R"({"action":"load","fields":["S.0xE854"]})";
  EXPECT_NE(reply(load).find("\"sn\":254,"), std::string::npos);
  // This store sits between two loads to show that it uses no number: the loads carry 254, 255 and
  // then 0, leaving the counter at 1.
  reply(R"({"action":"store","fields":[{"X.0xC100":"1"}]})");
  EXPECT_NE(reply(load).find("\"sn\":255,"), std::string::npos);
  EXPECT_NE(reply(load).find("\"sn\":0,"), std::string::npos);
  EXPECT_EQ(mrp_sn, 1);
}

TEST_F(MrpResponse, PackageWithoutFieldsEndsWithAnEmptyList) {
  mrp_sn = 3;
  // A load that fails for lack of fields still carries its sequence number.
  EXPECT_EQ(reply(R"({"action":"load"})"),
            R"({"action":"load","sn":3,"pkginfo":{"status_code":"5","status_info":"Invalid_Fields","json_parser_code":"0"},"fields":[]})");
}

TEST_F(MrpResponse, RepliesTooLongForTheAreaStayWellFormed) {
  set_text(CS_REG_BLOCK_C204, std::string(511, 'z'));
  // Builds a load of n fields, F0 onwards, all reading the same register. The extra text is
  // inserted as it stands, so it must bring its own leading comma.
  auto load_of = [](int n, const std::string& extra) {
    std::string req = R"({"action":"load","fields":[)";
    for (int i = 0; i < n; ++i) req += std::string(i ? "," : "") + "\"F" + std::to_string(i) + ".0xC204\"";
    return req + extra + "]}";
  };
  // A value that would take the fields past the area is replaced, and the
  // fields after it are not carried out.
  std::string r = reply(load_of(9, "").c_str());
  EXPECT_NE(r.find(R"("status_code":"9")"), std::string::npos);
  // F0 to F6 fit with their long values; the eighth, F7, is the first that does not.
  EXPECT_NE(r.find(R"({"F7":"Exceeds_Max_Field_Size"},{"F8":"Skipped"}]})"), std::string::npos) << r;

  // Fields that pass one by one but not with the package information: the
  // reply drops them and says so.
  set_text(CS_REG_BLOCK_C2B0, std::string(380, 'b'));
  mrp_sn = 9;
  // Seven values of 511 characters and one of 380 make 3957, which passes field by field. Adding
  // the package information goes over the limit, so the whole list is emptied instead of being cut
  // in mid-text.
  EXPECT_EQ(reply(load_of(7, R"(,"B.0xC2B0")").c_str()),
            R"({"action":"load","sn":9,"pkginfo":{"status_code":"9","status_info":"Exceeds_Max_Field_Size","json_parser_code":"0"},"fields":[]})");
}

TEST_F(MrpResponse, NullArgumentsBuildNothing) {
  char out[16];
  MrpPackage p{};
  EXPECT_EQ(mrp_build_response(nullptr, out, sizeof out), 0);
  // A null buffer yields 0 even when the size given is not zero.
  EXPECT_EQ(mrp_build_response(&p, nullptr, 16), 0);
}
