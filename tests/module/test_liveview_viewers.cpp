// Live view's viewers of every kind against the Camera Server simulator:
// HTTP compressed viewers (who join the JPEG frames without a live view
// session) switch the camera's local streaming like listening sessions,
// and the camera state live view reports for them is unknown until it has
// been read or reported since the first viewer came. The test thread is
// the service thread: it runs the consumer step as the service loop does.
#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <string>
#include <vector>

#include "cs_fixture.h"
#include "mv_cs_link.h"
#include "mv_cs_regs.h"
#include "mv_liveview_protocol.h"
#include "test_support.h"

using testsupport::wait_until;
using Availability = mvWSSLiveViewProtocol::LiveAvailability;

namespace {

class LiveViewViewersTest : public CsFixture {
 protected:
  lws_protocols entry{};
  std::unique_ptr<mvWSSLiveViewProtocol> live;

  void SetUp() override {
    CsFixture::SetUp();
    sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
    ASSERT_EQ(CameraServerLink::instance()->connect("", 0), LINK_CONNECTED);
    live = std::make_unique<mvWSSLiveViewProtocol>(&entry);
    live->register_events();
  }
  void TearDown() override {
    if (live) live->unregister_events();
    live.reset();
    CameraServerLink::instance()->disconnect();
    CsFixture::TearDown();
  }

  std::vector<uint32_t> stream_writes() const {
    std::vector<uint32_t> v;
    for (const auto& [reg, value] : sim->writes())
      if (reg == GIGE_REG_LOCALSTREAM_CONTROL) v.push_back(value);
    return v;
  }
  // Service loop passes until the local stream register has been written
  // `expected`.
  bool passes_until_writes(const std::vector<uint32_t>& expected) {
    return wait_until([&] {
      live->process_consumer();
      return stream_writes() == expected;
    });
  }
  bool passes_until_known() {
    return wait_until([&] {
      live->process_consumer();
      return live->live_availability() != Availability::UNKNOWN;
    });
  }
};

TEST_F(LiveViewViewersTest, HttpCompressedViewersSwitchLocalStreamingAndLearnTheCameraState) {
  EXPECT_EQ(live->live_availability(), Availability::UNKNOWN) << "no viewer has come yet";
  std::string reason;
  JpegSettings settings;
  JpegFrames::Viewer* mjpeg = live->jpeg_frames().join(settings, JpegViewerKind::MJPEG, reason);
  ASSERT_NE(mjpeg, nullptr) << reason;
  EXPECT_EQ(live->live_availability(), Availability::UNKNOWN) << "not read yet";
  ASSERT_TRUE(passes_until_known());
  EXPECT_EQ(live->live_availability(), Availability::ALLOWED);
  ASSERT_TRUE(passes_until_writes({4})) << "the first viewer of any kind switches local streaming on";

  // The camera stops allowing live view and allows it again.
  sim->set_reg(GIGE_REG_CAMERA_STATE, 3);
  ASSERT_TRUE(passes_until_writes({4, 0}));
  EXPECT_EQ(live->live_availability(), Availability::NOT_ALLOWED);
  sim->set_reg(GIGE_REG_CAMERA_STATE, 4);
  ASSERT_TRUE(passes_until_writes({4, 0, 4}));
  EXPECT_EQ(live->live_availability(), Availability::ALLOWED);

  // A snapshot viewer beside it changes nothing; the last of them leaving
  // switches off, and the state is unknown again until the next one's read.
  JpegFrames::Viewer* snapshot = live->jpeg_frames().join(settings, JpegViewerKind::SNAPSHOT, reason);
  ASSERT_NE(snapshot, nullptr) << reason;
  live->process_consumer();
  live->jpeg_frames().leave(mjpeg);
  live->process_consumer();
  EXPECT_EQ(stream_writes(), (std::vector<uint32_t>{4, 0, 4}));
  live->jpeg_frames().leave(snapshot);
  ASSERT_TRUE(passes_until_writes({4, 0, 4, 0}));
  EXPECT_EQ(live->live_availability(), Availability::UNKNOWN);
  snapshot = live->jpeg_frames().join(settings, JpegViewerKind::SNAPSHOT, reason);
  ASSERT_NE(snapshot, nullptr);
  ASSERT_TRUE(passes_until_known());
  EXPECT_EQ(live->live_availability(), Availability::ALLOWED);
  ASSERT_TRUE(passes_until_writes({4, 0, 4, 0, 4}));
  live->jpeg_frames().leave(snapshot);
  ASSERT_TRUE(passes_until_writes({4, 0, 4, 0, 4, 0}));
}

}  // namespace
