// Assembly of a register-protocol message from receive pieces: whole
// messages come out whole, over-long ones are refused once and never in
// part, and the record is reusable message after message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mv_mrp_message.h"

namespace {

struct Piece {
  std::string bytes;
  bool first;
  bool last;
};

// What the pieces gave, one letter per piece: '.' more, 'W' whole, 'L' too
// long; and the text of every whole message.
struct Outcome {
  std::string kinds;
  std::vector<std::string> wholes;
};

Outcome feed(const std::vector<Piece>& pieces, size_t limit) {
  MrpMessage m{};
  Outcome o;
  for (const Piece& p : pieces) {
    const MrpPiece r = mrp_message_add(&m, p.bytes.data(), p.bytes.size(), p.first, p.last, limit);
    switch (r.kind) {
      case MRP_PIECE_MORE: o.kinds += '.'; break;
      case MRP_PIECE_WHOLE:
        o.kinds += 'W';
        EXPECT_EQ(r.text[r.len], '\0');
        o.wholes.emplace_back(r.text, r.len);
        break;
      case MRP_PIECE_TOO_LONG: o.kinds += 'L'; break;
    }
  }
  mrp_message_free(&m);
  EXPECT_EQ(m.data, nullptr);
  return o;
}

struct Case {
  const char* name;
  std::vector<Piece> pieces;
  size_t limit;
  std::string kinds;
  std::vector<std::string> wholes;
};

TEST(MrpMessage, PiecesBecomeWholeMessagesWithinTheLimit) {
  const std::string at_limit(16, 'x');
  const std::vector<Case> cases = {
      {"one piece", {{"{\"a\":1}", true, true}}, 16, "W", {"{\"a\":1}"}},
      {"two segments", {{"{\"a\"", true, false}, {":1}", false, true}}, 16, ".W", {"{\"a\":1}"}},
      {"three fragments", {{"ab", true, false}, {"cd", false, false}, {"ef", false, true}}, 16, "..W", {"abcdef"}},
      {"exactly the limit", {{at_limit.substr(0, 10), true, false}, {at_limit.substr(10), false, true}}, 16, ".W",
       {at_limit}},
      {"one byte over, whole", {{at_limit + "y", true, true}}, 16, "L", {}},
      {"over in the second piece", {{"0123456789", true, false}, {"0123456789", false, true}}, 16, ".L", {}},
      // The rest of an over-long message is dropped; the next one is taken.
      {"over, rest dropped, next taken",
       {{"0123456789", true, false}, {"0123456789", false, false}, {"rest", false, true}, {"next", true, true}},
       16, ".L.W", {"next"}},
      {"empty message", {{"", true, true}}, 16, "W", {""}},
      {"empty pieces around", {{"", true, false}, {"ab", false, false}, {"", false, true}}, 16, "..W", {"ab"}},
      // A message that opens while another was unfinished replaces it.
      {"unfinished, then a new one", {{"abc", true, false}, {"xyz", true, true}}, 16, ".W", {"xyz"}},
      {"messages back to back", {{"a", true, true}, {"b", true, false}, {"c", false, true}, {"d", true, true}}, 16,
       "W.WW", {"a", "bc", "d"}},
      // Without the first flag (lws gave none), a finished message still
      // ends the one before.
      {"no first flags", {{"ab", false, true}, {"cd", false, true}}, 16, "WW", {"ab", "cd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = feed(c.pieces, c.limit);
    EXPECT_EQ(o.kinds, c.kinds);
    EXPECT_EQ(o.wholes, c.wholes);
  }
}

TEST(MrpMessage, AnOverLongMessageShowsItsHead) {
  MrpMessage m{};
  const std::string head = "{\"action\":\"notify\"";
  EXPECT_EQ(mrp_message_add(&m, head.data(), head.size(), true, false, 20).kind, MRP_PIECE_MORE);
  const MrpPiece r = mrp_message_add(&m, "0123456789", 10, false, false, 20);
  ASSERT_EQ(r.kind, MRP_PIECE_TOO_LONG);
  EXPECT_EQ(std::string(r.text, r.len), head);
  // Reported once, however much more comes.
  EXPECT_EQ(mrp_message_add(&m, "0123456789", 10, false, false, 20).kind, MRP_PIECE_MORE);
  EXPECT_EQ(mrp_message_add(&m, "end", 3, false, true, 20).kind, MRP_PIECE_MORE);
  EXPECT_EQ(m.data, nullptr);  // nothing kept once the message is over
  const MrpPiece next = mrp_message_add(&m, "ok", 2, true, true, 20);
  EXPECT_EQ(next.kind, MRP_PIECE_WHOLE);
  mrp_message_free(&m);
}

TEST(MrpMessage, ANulInsideEndsTheTextButNotTheMessage) {
  MrpMessage m{};
  const std::string bytes("ab\0cd", 5);
  const MrpPiece r = mrp_message_add(&m, bytes.data(), bytes.size(), true, true, 16);
  ASSERT_EQ(r.kind, MRP_PIECE_WHOLE);
  EXPECT_EQ(r.len, 5u);
  EXPECT_STREQ(r.text, "ab");
  mrp_message_free(&m);
  mrp_message_free(&m);  // twice is harmless
  mrp_message_free(nullptr);
}

}  // namespace
