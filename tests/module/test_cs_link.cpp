// The Camera Server link: address parsing and the connected-only wrappers.
#include "cs_fixture.h"
#include "mv_cs_link.h"

using CsLink = CsFixture;

struct AddressCase {
  const char* text;
  const char* name;
  uint32_t address;
  uint16_t port;
};

TEST_F(CsLink, AddressTextSelectsTheTransport) {
  const AddressCase cases[] = {
      {"l", "Local Connection", 0, 0},
      {"", "", 0, 3956},
      {"camera.local", "camera.local", 0, 3956},  // host names are not resolved
      {"lo", "lo", 0, 3956},                      // only the single letter is the local form
      {"127.0.0.1", "127.0.0.1", 0x7F000001, 3956},
      {"10.1.2.3:9000", "10.1.2.3:9000", 0x0A010203, 3956},  // the port text is not read
      {"192.168.1", "192.168.1", 0, 3956},                   // three numbers: address unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CameraServerLink link;
    // The port argument is 0 for the whole table, so the 3956 in the expectations is the link's
    // own default; the local form "l" keeps port 0. Text that gives no address still ends in
    // LINK_CONNECTED with address 0, so the state alone does not tell that an address was
    // understood.
    EXPECT_EQ(link.connect(c.text, 0), LINK_CONNECTED);
    EXPECT_TRUE(link.is_connected());
    EXPECT_EQ(link.name(), c.name);
    EXPECT_EQ(link.address(), c.address);
    EXPECT_EQ(link.port(), c.port);
    link.disconnect();
    EXPECT_EQ(link.state(), LINK_IDLE);
  }
}

TEST_F(CsLink, WrappersDoNothingUnlessConnected) {
  CameraServerLink link;
  // Non-zero start values, so that a wrapper storing 0 in an output before giving up would show
  // below.
  int v = 5, status = 7;
  char buf[64];
  EXPECT_EQ(link.get_reg_l(0x10, &v), 0);
  EXPECT_EQ(link.set_reg_l(0x10, 1, &status), 0);
  EXPECT_EQ(link.read_array(GIGE_REG_SERIAL_NUM, buf, 16), 0);
  EXPECT_EQ(link.write_array(GIGE_REG_IMAGE_TAG, buf, 4), 0);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(sim->request_count(), 0u);

  // A failed connection behaves the same.
  cs_settings s = cs_get_settings();
  // The directory does not exist, so the client's socket cannot be bound there and connect()
  // fails.
  s.client_path = dir.file("missing/client.sock");
  cs_set_settings(s);
  EXPECT_EQ(link.connect("l", 0), LINK_FAILED);
  EXPECT_EQ(link.get_reg_l(0x10, &v), 0);
  EXPECT_EQ(sim->request_count(), 0u);
}

TEST_F(CsLink, ConnectedLinkReachesTheCameraServer) {
  CameraServerLink link;
  ASSERT_EQ(link.connect("", 0), LINK_CONNECTED);
  sim->set_reg(GIGE_REG_CAMERA_STATE, 4);
  int v = 0, status = -1;
  EXPECT_EQ(link.get_reg_l(GIGE_REG_CAMERA_STATE, &v), 1);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(link.set_reg_l(GIGE_REG_PB_CONTROL, 1, &status), 1);
  EXPECT_EQ(status, 0);
  char serial[16];
  // The array calls return the number of bytes, here 16, where the register calls return 1.
  EXPECT_EQ(link.read_array(GIGE_REG_SERIAL_NUM, serial, 16), 16);
}

TEST_F(CsLink, PortArgumentReachesTheInetTransport) {
  CameraServerLink link;
  // A non-zero port argument takes the place of the default 3956.
  ASSERT_EQ(link.connect("127.0.0.1", sim->udp_port()), LINK_CONNECTED);
  EXPECT_EQ(link.port(), sim->udp_port());
  sim->set_reg(0x20, 21);
  int v = 0;
  EXPECT_EQ(link.get_reg_l(0x20, &v), 1);
  EXPECT_EQ(v, 21);
}
