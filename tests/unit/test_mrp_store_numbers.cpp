// Numeric store data wider than 64 bits: the value keeps the low 32 bits
// of the whole number, in both bases (the narrower cases sit with the other
// request parsing tests).
#include <gtest/gtest.h>

#include <string>

#include "mv_mrp.h"

namespace {

uint32_t stored_value(const std::string& data) {
  MrpPackage p{};
  const std::string text = R"({"action":"store","fields":[{"X.0xC100":")" + data + R"("}]})";
  EXPECT_TRUE(mrp_parse_request(&p, text.c_str(), true));
  EXPECT_EQ(p.pkgstatus, MRP_STATUS_COMPLETE);
  EXPECT_EQ(p.nfields, 1);
  const uint32_t v = p.nfields == 1 ? p.fields[0]->value : 0xBADu;
  mrp_release_package(&p);
  return v;
}

}  // namespace

TEST(MrpStoreNumbers, WiderThan64BitsKeepTheLow32Bits) {
  struct Case {
    const char* data;
    uint32_t value;
  };
  const Case cases[] = {
      {"18446744073709551617", 1u},                    // 2^64 + 1
      {"36893488147419103231", 0xFFFFFFFFu},           // 2^65 - 1
      {"-18446744073709551617", 0xFFFFFFFFu},          // -(2^64 + 1)
      {"340282366920938463463374607431768211457x", 1u},  // 2^128 + 1, then a non-digit
      {"0x123456789ABCDEF0123456789", 0x23456789u},
      {"0x1000000000000000000000000", 0u},
      {"0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 0xFFFFFFFFu},
      {"0xfedcba9876543210fedcba98g7", 0xfedcba98u},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_value(c.data), c.value) << c.data;
}
