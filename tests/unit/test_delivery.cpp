// The download's delivery handshake on its own: when a held ring slot may
// go back, and the abandon stages as both sides move them.
#include <gtest/gtest.h>

#include <vector>

#include "mv_buffer_q.h"
#include "mv_delivery.h"

namespace {

struct DeliveryTest : ::testing::Test {
  BufferQueue queue;
  Delivery d{queue};
  int wakeups = 0;
  void SetUp() override {
    queue.set_release_callback([](void* arg) { ++*static_cast<int*>(arg); }, &wakeups);
  }
  std::vector<int> settle() {
    std::vector<int> slots;
    for (int s = d.settle_next(); s >= 0; s = d.settle_next()) slots.push_back(s);
    return slots;
  }
};

TEST_F(DeliveryTest, HeldSlotsGoBackOnlyOnceDeliveredOldestFirst) {
  d.hold(5);
  d.hold(7);
  EXPECT_FALSE(d.settle_due());
  EXPECT_TRUE(settle().empty());
  d.note_delivered();
  EXPECT_EQ(wakeups, 1) << "the producer is woken to give the slot back";
  EXPECT_EQ(settle(), std::vector<int>{5});
  d.note_delivered();
  EXPECT_EQ(settle(), std::vector<int>{7});
  EXPECT_FALSE(d.holding());
}

// The client had an image whose slot a fault already gave back: that
// delivery must not let the next image's slot go before it is delivered.
TEST_F(DeliveryTest, ADeliveryOfADroppedImageDoesNotReleaseTheNextOne) {
  d.hold(5);
  std::vector<int> given_back;
  d.drop_held([&](int slot) { given_back.push_back(slot); });
  EXPECT_EQ(given_back, std::vector<int>{5});
  d.note_delivered();
  EXPECT_TRUE(settle().empty());
  d.hold(9);
  EXPECT_FALSE(d.settle_due());
  EXPECT_TRUE(settle().empty()) << "image 9 is not delivered yet";
  d.note_delivered();
  EXPECT_EQ(settle(), std::vector<int>{9});
}

TEST_F(DeliveryTest, ImagesAreTakenOnlyForAClientAndNotDuringAnAbandon) {
  EXPECT_FALSE(d.may_take()) << "nobody connected yet";
  d.open();
  EXPECT_TRUE(d.may_take());
  d.close();
  EXPECT_FALSE(d.may_take());
  EXPECT_EQ(d.stage(), Delivery::Stage::REQUESTED);
  EXPECT_TRUE(d.abandon_requested());
  d.answer_abandon();
  d.request_abandon();  // a second request while the first is answered changes nothing
  EXPECT_EQ(d.stage(), Delivery::Stage::ANSWERED);
  d.open();
  EXPECT_FALSE(d.may_take()) << "until the consumer has dropped the abandoned Buffers";
  d.end_abandon();
  EXPECT_EQ(d.stage(), Delivery::Stage::NONE);
  EXPECT_TRUE(d.may_take());
  EXPECT_GE(wakeups, 4) << "every consumer step wakes the producer";
}

}  // namespace
