// The frame transfer format the streaming protocols share, and the names
// of the session states their log lines print.
#include <gtest/gtest.h>

#include <cstring>

#include "mv_frame.h"
#include "mv_streaming_protocol.h"

namespace {

constexpr int SOF = Frame::START_OF_FRAME;
// The underscore keeps the name clear of the standard library's EOF macro.
constexpr int EOF_ = Frame::END_OF_FRAME;

// Four bytes each for magic, length and number, most significant byte first whatever the host's
// byte order.
TEST(StreamFormatTest, HeaderIsMagicThenBigEndianLengthAndNumber) {
  uint8_t h[FRAME_HEADER_SIZE];
  build_frame_header(h, 0x01020304u, 0xA0B0C0D0u);
  const uint8_t expected[] = {'M', 'O', 'v', 'r', 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(std::memcmp(h, expected, sizeof expected), 0);
}

// 0x40 is set while more fragments follow. The low bits are 1 for the first fragment and 2 for a
// later one.
TEST(StreamFormatTest, WriteTypeFollowsWhereTheFragmentLiesInItsFrame) {
  EXPECT_EQ(content_write_type(SOF | EOF_), 1);
  EXPECT_EQ(content_write_type(SOF), 0x41);
  EXPECT_EQ(content_write_type(0), 0x42);
  EXPECT_EQ(content_write_type(EOF_), 2);
}

// Numbers outside 1 to 5 have no name.
TEST(StreamFormatTest, StateNames) {
  const char* names[] = {"", "OFF", "ON_REQ", "ON_FRAME", "ON_IDLE", "OFF_REQ", "", ""};
  const int states[] = {0, 1, 2, 3, 4, 5, 6, -1};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(state_name(states[i]), names[i]) << states[i];
}

TEST(StreamFormatTest, FragmentsAreTheFirstThenOnePer65536ImageBytes) {
  struct Case {
    size_t image, first_image, fragments, last;
  };
  // For 200000 bytes, 61440 go first and 138560 remain: two full fragments of 65536 and a last one
  // of 7488, four in all.
  const Case cases[] = {{1, 1, 1, 1}, {65536, 65536, 1, 65536}, {65537, 65536, 2, 1},
                        {200000, 61440, 4, 7488}, {65536, 63487, 2, 2049}};
  for (const Case& c : cases) {
    Frame f;
    f.image_size = c.image;
    f.first_image = c.first_image;
    EXPECT_EQ(f.fragments(), c.fragments) << c.image;
    // A single fragment's length is not compared here.
    if (c.fragments > 1) {
      EXPECT_EQ(f.fragment_length(c.fragments - 1), c.last) << c.image;
    }
  }
}

}  // namespace
