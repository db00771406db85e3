// Stopping the status update thread while a register read of its polling
// pass waits on a Camera Server that does not answer: the read is given up,
// so the stop takes a moment instead of up to five reply time-outs (the
// server's shutdown on SIGTERM waited for it), and the Camera Server
// client goes on serving later requests normally.
#include <chrono>
#include <memory>

#include "cs_fixture.h"
#include "mv_status_update.h"
#include "mv_cs_link.h"
#include "mv_cs_regs.h"

using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

class StatusShutdown : public CsFixture {
 protected:
  std::unique_ptr<StatusUpdate> status;

  // The status thread polling the camera: it reads a status register now
  // (through the program's link, as all register work).
  void start_polling() {
    ASSERT_EQ(CameraServerLink::instance()->connect("", 0), LINK_CONNECTED);
    status = std::make_unique<StatusUpdate>();
    sim->set_reg(GIGE_REG_CAMERA_STATE, 2);
    const size_t before = sim->request_count();
    ASSERT_TRUE(sim->wait_for_requests(before + 7, 5s)) << "no polling";
  }

  // Destroys the object; how long that took.
  std::chrono::milliseconds stop() {
    const auto t0 = std::chrono::steady_clock::now();
    status.reset();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
};

struct StopCase {
  const char* name;
  bool silent;  // the Camera Server stops answering before the stop
};

TEST_F(StatusShutdown, StopIsPromptWhateverTheCameraServerDoes) {
  for (const StopCase& c : {StopCase{"answering", false}, StopCase{"silent", true}}) {
    SCOPED_TRACE(c.name);
    start_polling();
    ASSERT_FALSE(HasFatalFailure());
    if (c.silent) {
      cssim::SimFaults f;
      f.silent = true;
      sim->set_faults(f);
      sim->clear_requests();
      ASSERT_TRUE(sim->wait_for_requests(1, 5s));  // a read is waiting for its reply
    }
    EXPECT_LT(stop(), 1000ms);
    // Later exchanges are not given up: a slow answer is still waited for.
    cssim::SimFaults slow;
    slow.delay_ms = 300;
    sim->set_faults(slow);
    int value = -1;
    sim->set_reg(0x0A10, 77);
    EXPECT_EQ(cs_get_reg_l(0x0A10, &value), 1);
    EXPECT_EQ(value, 77);
    sim->set_faults({});
    CameraServerLink::instance()->disconnect();
  }
}

}  // namespace
