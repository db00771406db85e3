// The Camera Server simulator, driven through raw sockets: its answers,
// register model, events, privilege knobs, faults, transports and life cycle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cs_sim_options.h"
#include "cs_sim_server.h"
#include "mv_cs_msg.h"
#include "mv_cs_regs.h"
#include "mvr_log.h"
#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

// ---- requests as the client builds them --------------------------------

cs_msg read_reg(uint16_t id, uint32_t addr) {
  cs_msg m;
  // The full message is sent whatever its length field says, so the bytes not set below must be
  // zero. Two requests built from the same arguments are then identical, which the resend tests
  // rely on.
  m.clear();
  // The length counts the payload without the header: here one address of 4 bytes.
  m.set_request_header(CS_FLAGS_REG, GIGE_MSG_READREG_CMD, 4);
  m.set_u16(CS_OFF_REQ_ID, id);
  m.set_payload_u32(0, addr);
  return m;
}

// Packs address and value as 8 bytes per pair, so three pairs announce 24 bytes. The order of the
// vector is the order on the wire. Precondition: the pairs fit into the payload area.
cs_msg write_regs(uint16_t id, const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
  cs_msg m;
  m.clear();
  m.set_request_header(CS_FLAGS_REG, GIGE_MSG_WRITEREG_CMD, static_cast<uint16_t>(8 * pairs.size()));
  m.set_u16(CS_OFF_REQ_ID, id);
  for (size_t i = 0; i < pairs.size(); ++i) {
    m.set_payload_u32(8 * i, pairs[i].first);
    m.set_payload_u32(8 * i + 4, pairs[i].second);
  }
  return m;
}

// The payload is 8 bytes: the address in bytes 0 to 3, two bytes left at zero, and the count in
// bytes 6 and 7.
cs_msg read_mem(uint16_t id, uint32_t addr, uint16_t count) {
  cs_msg m;
  m.clear();
  m.set_request_header(CS_FLAGS_MEM, GIGE_MSG_READMEM_CMD, 8);
  m.set_u16(CS_OFF_REQ_ID, id);
  m.set_payload_u32(0, addr);
  m.set_u16(CS_OFF_PAYLOAD + 6, count);
  return m;
}

// The announced length is the address plus the data, so "hello" gives 4 + 5 = 9. Empty data gives
// 4, a well-formed header with nothing to store. Precondition: the data fits behind the address.
cs_msg write_mem(uint16_t id, uint32_t addr, const std::vector<uint8_t>& data) {
  cs_msg m;
  m.clear();
  m.set_request_header(CS_FLAGS_MEM, GIGE_MSG_WRITEMEM_CMD, static_cast<uint16_t>(4 + data.size()));
  m.set_u16(CS_OFF_REQ_ID, id);
  m.set_payload_u32(0, addr);
  // Skipped for an empty vector, whose data() may be null: memcpy requires valid pointers even for
  // zero bytes.
  if (!data.empty()) std::memcpy(m.payload() + 4, data.data(), data.size());
  return m;
}

// The terminating zero is not included, so a test that compares with a whole register has to pad
// the result itself.
std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Copies n payload bytes from offset from. Block answers begin with the address echo, so callers
// pass 4 to get the data. Precondition: from + n stays inside the payload.
std::vector<uint8_t> reply_data(const cs_msg& m, size_t from, size_t n) {
  return {m.payload() + from, m.payload() + from + n};
}

// Register constants are used as int in the simulator's interface but travel as unsigned 32-bit
// addresses. This keeps the conversion short in the tables below.
uint32_t u32(int addr) { return static_cast<uint32_t>(addr); }

// ---- a client socket that speaks raw datagrams -------------------------

struct Received {
  cs_msg msg{};
  // The real size of the datagram, which can be larger than the bytes held in msg.
  size_t len = 0;
  std::string from;  // sender's path, or address:port
};

// Owns a bound datagram socket and, on the UNIX transport, its file. Requests go to the one
// address stored at construction, while receive takes datagrams from any sender and records who
// sent them.
class RawClient {
 public:
  // UNIX-domain client bound at `own`, talking to `server`.
  RawClient(const std::string& own, const std::string& server) : own_(own) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying at most one byte less than the array, into a zeroed structure, keeps the path
    // terminated. A longer path would be cut, so test paths have to be short.
    std::strncpy(a.sun_path, own.c_str(), sizeof a.sun_path - 1);
    // A UNIX datagram socket has no address until it is bound, and without one the simulator could
    // not answer it.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    // The same structure now takes the server's path. strncpy fills the remainder with zeros, so
    // nothing of a longer client path is left behind the new one.
    std::strncpy(a.sun_path, server.c_str(), sizeof a.sun_path - 1);
    std::memcpy(&to_, &a, sizeof a);
    to_len_ = sizeof a;
  }
  // UDP client on 127.0.0.1, talking to the simulator's port.
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 at this point, so the system picks a free one. The simulator's port is
    // filled in afterwards, for the destination only.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&to_, &a, sizeof a);
    to_len_ = sizeof a;
  }
  // Closing a UNIX socket leaves its file in place, so the path is removed as well. A UDP client
  // has an empty own_ and nothing to remove.
  ~RawClient() {
    close(fd_);
    if (!own_.empty()) unlink(own_.c_str());
  }
  // A copy would close the same descriptor twice and remove the socket file while the other object
  // still used it.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Returns void because ASSERT macros leave the function with a plain return. A length of 0 is
  // allowed and sends an empty datagram, which the bad-input test uses.
  void send(const void* data, size_t len) {
    ASSERT_EQ(sendto(fd_, data, len, 0, reinterpret_cast<sockaddr*>(&to_), to_len_), static_cast<ssize_t>(len))
        << strerror(errno);
  }
  // Sends the full message size, padding included, even if the header announces a shorter payload.
  void send(const cs_msg& m) { send(m.bytes, CS_MSG_SIZE); }

  // The next datagram, waiting at most `timeout`.
  bool receive(Received& r, std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd_, POLLIN, 0};
    // Both a time-out (0) and an error (-1) count as nothing received. With a timeout of 0 ms this
    // only looks whether a datagram is already waiting.
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    // Clearing first means that the bytes behind a short datagram read as zero and not as
    // leftovers from an earlier one.
    r.msg.clear();
    cssim::Peer peer;
    // The transport tells peer.text() how to write the sender: as a path, or as address and port.
    peer.transport = own_.empty() ? cssim::Transport::UDP : cssim::Transport::UNIX;
    // recvfrom reads this as the space available and overwrites it with the size used, so it has
    // to be set before every call.
    peer.len = sizeof peer.addr;
    // With MSG_TRUNC the return value is the datagram's full length even if the buffer is smaller,
    // so an oversized answer shows in len and is not taken for a normal one.
    const ssize_t n =
        recvfrom(fd_, r.msg.bytes, CS_MSG_SIZE, MSG_TRUNC, reinterpret_cast<sockaddr*>(&peer.addr), &peer.len);
    if (n < 0) return false;
    r.len = static_cast<size_t>(n);
    r.from = peer.text();
    return true;
  }
  // Sends a request and returns the next datagram (failing the test if none).
  Received exchange(const cs_msg& req) {
    send(req);
    // On a time-out the zero-initialised object is returned after the failure is recorded, so the
    // caller's own checks still run on defined values.
    Received r;
    EXPECT_TRUE(receive(r)) << "no answer to request id " << req.req_id();
    return r;
  }

 private:
  int fd_ = -1;
  // Empty for a UDP client. The destructor and receive tell the two transports apart by this.
  std::string own_;
  // Large enough for either address family. to_len_ holds the size that belongs to the one stored.
  sockaddr_storage to_{};
  socklen_t to_len_ = 0;
};

// ---- fixture -------------------------------------------------------------

class CsSim : public ::testing::Test {
 protected:
  // The order of these members matters: server_path is built from dir, and destruction runs
  // backwards, so client and simulator are gone before the directory that holds their socket
  // files.
  testsupport::TempDir dir;
  // Collects log output during the test, so that a message can be checked where no datagram shows
  // the outcome.
  testsupport::LogCapture logs;
  std::string server_path = dir.file("cs.sock");
  std::unique_ptr<cssim::CameraServerSim> sim;
  std::unique_ptr<RawClient> client;

  void SetUp() override {
    cssim::SimOptions o;
    o.unix_path = server_path;
    // Port 0 lets the system choose a free UDP port, which udp_port() then reports, so the tests
    // do not depend on a fixed number being available.
    o.udp_port = 0;
    sim = std::make_unique<cssim::CameraServerSim>(o);
    ASSERT_TRUE(sim->start());
    client = std::make_unique<RawClient>(dir.file("client.sock"), server_path);
  }

  // Starts from default faults, so a call replaces the faults set before and does not add to them.
  // The parameter is a plain function pointer, which a lambda converts to only if it captures
  // nothing.
  void set_faults(void (*edit)(cssim::SimFaults&)) {
    cssim::SimFaults f;
    edit(f);
    sim->set_faults(f);
  }

  // The acknowledgement header and size every good answer has.
  static void expect_ack(const Received& r, uint16_t status, uint16_t command, uint16_t length, uint16_t id) {
    // Answers are full-size messages even when the payload is short or empty. The length field
    // alone tells how much of it counts.
    EXPECT_EQ(r.len, CS_MSG_SIZE);
    EXPECT_EQ(r.msg.status(), status);
    EXPECT_EQ(r.msg.command(), command);
    EXPECT_EQ(r.msg.length(), length);
    EXPECT_EQ(r.msg.ack_id(), id);
  }

  // Proves nothing else was queued for the client before this point: the
  // answer to a fresh read is the very next datagram.
  void expect_nothing_pending(uint16_t probe_id) {
    // Datagrams arrive in the order they were queued, so one left over would be received in place
    // of this answer and show another command or identifier. The probe's identifier should differ
    // from those the test has just used.
    Received r = client->exchange(read_reg(probe_id, 0x4));
    EXPECT_EQ(r.msg.command(), GIGE_MSG_READREG_ACK);
    EXPECT_EQ(r.msg.ack_id(), probe_id) << "a datagram arrived before the probe's answer";
  }
};

// ---- registers -----------------------------------------------------------

TEST_F(CsSim, RegisterWriteThenReadGivesExactReplies) {
  // The four bytes of 0xDEADBEEF all differ, so a swapped byte order would be noticed.
  Received w = client->exchange(write_regs(7, {{0x1234, 0xDEADBEEF}}));
  expect_ack(w, 0, GIGE_MSG_WRITEREG_ACK, 0, 7);
  EXPECT_EQ(w.from, server_path) << "answered from the socket the request went to";
  // A register write is acknowledged with length 0, so the entire payload area has to be zero. The
  // loop asserts, to stop at the first wrong byte and not report hundreds.
  for (size_t i = CS_OFF_PAYLOAD; i < CS_MSG_SIZE; ++i) ASSERT_EQ(w.msg.bytes[i], 0) << i;

  Received r = client->exchange(read_reg(8, 0x1234));
  expect_ack(r, 0, GIGE_MSG_READREG_ACK, 4, 8);
  EXPECT_EQ(r.msg.payload_u32(0), 0xDEADBEEFu);
  // The answer's value fills the first 4 payload bytes, so the check for zeros begins behind them.
  for (size_t i = CS_OFF_PAYLOAD + 4; i < CS_MSG_SIZE; ++i) ASSERT_EQ(r.msg.bytes[i], 0) << i;
  EXPECT_EQ(sim->reg(0x1234), 0xDEADBEEFu);

  // The camera's own changes are what clients read; unknown registers read 0.
  sim->set_reg(0x1234, 17);
  EXPECT_EQ(client->exchange(read_reg(9, 0x1234)).msg.payload_u32(0), 17u);
  EXPECT_EQ(client->exchange(read_reg(10, 0x7FF0)).msg.payload_u32(0), 0u);
}

TEST_F(CsSim, PairsOfOneWriteAreAppliedInOrder) {
  // The three pairs take the privilege, write and give it back in a single request. That makes
  // order visible, because the same register gets 2 first and 0 last.
  Received w = client->exchange(write_regs(
      1, {{u32(GIGE_REG_MOVREL_CCP), 2}, {u32(GIGE_REG_LOCALSTREAM_CONTROL), 1}, {u32(GIGE_REG_MOVREL_CCP), 0}}));
  expect_ack(w, 0, GIGE_MSG_WRITEREG_ACK, 0, 1);
  using W = std::pair<int, uint32_t>;
  // writes() lists the pairs as they were handled, so the intermediate value 2 can be seen
  // although the register ends at 0.
  EXPECT_EQ(sim->writes(),
            (std::vector<W>{{GIGE_REG_MOVREL_CCP, 2}, {GIGE_REG_LOCALSTREAM_CONTROL, 1}, {GIGE_REG_MOVREL_CCP, 0}}));
  EXPECT_EQ(sim->reg(GIGE_REG_MOVREL_CCP), 0u) << "the last pair wins";
  EXPECT_EQ(sim->reg(GIGE_REG_LOCALSTREAM_CONTROL), 1u);
  // The same register twice in one request: the later value stays.
  client->exchange(write_regs(2, {{0x20, 5}, {0x20, 6}}));
  // 6 shows that the second pair was applied after the first. The reverse order would leave 5.
  EXPECT_EQ(sim->reg(0x20), 6u);
}

TEST_F(CsSim, ResentWriteIsAnsweredAgainButCarriedOutOnce) {
  // One answer is dropped, then the simulator replies again, which imitates a single lost
  // datagram.
  set_faults([](cssim::SimFaults& f) { f.drop_replies = 1; });
  const cs_msg req = write_regs(5, {{0x10, 1}});
  client->send(req);
  // No answer will come to wait for, so the test waits for the request to be counted before it
  // looks at the register.
  ASSERT_TRUE(sim->wait_for_requests(1, 5s));
  EXPECT_EQ(sim->reg(0x10), 1u) << "a request whose answer is lost is still carried out";
  // 9 serves as a marker: if the resend were carried out again, the register would fall back to 1.
  sim->set_reg(0x10, 9);  // the camera changes it before the resend arrives

  Received r = client->exchange(req);
  expect_ack(r, 0, GIGE_MSG_WRITEREG_ACK, 0, 5);
  EXPECT_EQ(sim->reg(0x10), 9u) << "the resend was applied again";
  // Both arrivals are counted as requests but only one write is recorded, which separates
  // receiving a request from carrying it out.
  EXPECT_EQ(sim->writes().size(), 1u);
  EXPECT_EQ(sim->request_count(), 2u);
  // The fault counts down as answers are dropped, and at 0 it is used up.
  EXPECT_EQ(sim->faults().drop_replies, 0);

  // Same id with other bytes is a new request, and so is the same request
  // from another client.
  client->exchange(write_regs(5, {{0x10, 2}}));
  EXPECT_EQ(sim->reg(0x10), 2u);
  // Set to 3 so that the other client's write of 2 can be told from the 2 that was already there.
  sim->set_reg(0x10, 3);
  // The second client sends the same bytes with the same identifier. Its write must still take
  // effect, so a resend is recognised per sender and not by content alone.
  RawClient other(dir.file("other.sock"), server_path);
  expect_ack(other.exchange(write_regs(5, {{0x10, 2}})), 0, GIGE_MSG_WRITEREG_ACK, 0, 5);
  EXPECT_EQ(sim->reg(0x10), 2u);
  expect_nothing_pending(6);

  // A resent read is read again: same identifier, current value.
  const cs_msg read = read_reg(7, 0x10);
  // Reads have to be treated differently from writes: replaying a stored answer would return the
  // old 2 after the camera has changed the register to 4.
  EXPECT_EQ(client->exchange(read).msg.payload_u32(0), 2u);
  sim->set_reg(0x10, 4);
  Received again = client->exchange(read);
  expect_ack(again, 0, GIGE_MSG_READREG_ACK, 4, 7);
  EXPECT_EQ(again.msg.payload_u32(0), 4u);
}

TEST_F(CsSim, EveryTableRegisterHasACameraDefault) {
  uint16_t id = 1;
  for (const auto& info : CS_REGISTER_TABLE) {
    SCOPED_TRACE(info.name);
    // Blocks are what this loop checks. Plain 32-bit registers are sampled by name after it.
    if (info.kind == CsRegKind::U32) continue;
    const auto content = sim->block(info.address);
    // The size is asserted before content[0] is read, since an empty block has no first byte.
    ASSERT_EQ(content.size(), static_cast<size_t>(info.length));
    // A write-only block cannot be read by a client, so for these just the size is checked.
    if (info.kind == CsRegKind::BLOCK_WO) continue;
    EXPECT_NE(content[0], 0) << "empty default";
    Received r = client->exchange(read_mem(id, u32(info.address), static_cast<uint16_t>(info.length)));
    // The payload is the address echo plus the register's full length. The identifier moves on
    // here, after it was used both for the request and for the comparison.
    expect_ack(r, 0, GIGE_MSG_READMEM_ACK, static_cast<uint16_t>(4 + info.length), id++);
    EXPECT_EQ(reply_data(r.msg, 4, content.size()), content);
  }
  const auto maker = sim->block(GIGE_REG_MAN_NAME_B_LEN);
  // The block is read as text, which works because the default is shorter than the register and is
  // followed by zeros.
  EXPECT_STREQ(reinterpret_cast<const char*>(maker.data()), "Acme Imaging");
  EXPECT_EQ(sim->reg(GIGE_REG_CAMERA_STATE), 2u);
  EXPECT_EQ(sim->reg(GIGE_REG_PART_STATE), 0u);
  EXPECT_EQ(sim->reg(GIGE_REG_PB_CONTROL), 0u);
  EXPECT_EQ(sim->reg(GIGE_REG_LOCALSTREAM_CONTROL), 0u);
  EXPECT_EQ(sim->reg(GIGE_REG_EVENT_NOTIFY), 0u);
  // These registers have no particular expected value here; the test asks only that a client does
  // not read 0 from them.
  for (int status_reg : {CS_REG_STATUS_A050, CS_REG_STATUS_A054, CS_REG_STATUS_A058, CS_REG_STATUS_C008,
                         CS_REG_STATUS_C080, CS_REG_STATUS_C08C, CS_REG_STATUS_C090})
    EXPECT_NE(sim->reg(status_reg), 0u) << std::hex << status_reg;
}

// ---- block registers ----------------------------------------------------

TEST_F(CsSim, BlockReadsReturnTheCountAskedClippedToTheRegister) {
  struct Case {
    uint32_t addr;
    uint16_t count;
    uint16_t status;
    // The 4 bytes of the address echo plus the data returned. A refused read carries the echo
    // alone and therefore has 4.
    uint16_t length;  // of the answer's payload
  };
  // A count above the register's size is shortened: 100 asked of the 16-byte serial number gives 4
  // + 16 = 20. What is refused is a count of 0 or one that no reply can hold: 536 + 4 = 540 still
  // fits, 537 does not.
  const Case cases[] = {
      {u32(GIGE_REG_SERIAL_NUM), 16, 0, 20},
      {u32(GIGE_REG_SERIAL_NUM), 100, 0, 20},  // clipped to the register's 16 bytes
      {u32(GIGE_REG_SERIAL_NUM), 3, 0, 7},
      {u32(CS_REG_BLOCK_C2B0), 100, 0, 104},
      {u32(CS_REG_BLOCK_C2B0), 536, 0, 540},
      {u32(GIGE_REG_COMMENT), 31, 0, 35},
      {0x1000, 16, GEV_STATUS_INVALID_ADDRESS, 4},                       // no block register there
      {u32(GIGE_REG_SERIAL_NUM) + 1, 4, GEV_STATUS_INVALID_ADDRESS, 4},  // inside one, not at its start
      {u32(CS_REG_BLOCK_C2C4), 64, GEV_STATUS_INVALID_ADDRESS, 4},       // write only
      {u32(CS_REG_BLOCK_C2B0), 537, GEV_STATUS_INVALID_PARAMETER, 4},    // more than a reply carries
      {u32(GIGE_REG_SERIAL_NUM), 0, GEV_STATUS_INVALID_PARAMETER, 4},
  };
  uint16_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "addr 0x" << c.addr << std::dec << " count " << c.count);
    Received r = client->exchange(read_mem(id, c.addr, c.count));
    expect_ack(r, c.status, GIGE_MSG_READMEM_ACK, c.length, id);
    EXPECT_EQ(r.msg.payload_u32(0), c.addr) << "address echo";
    // Empty for an address without a block register, which does no harm because the content is
    // compared for successful reads only.
    const auto content = sim->block(static_cast<int>(c.addr));
    if (c.status == 0) {
      // The number of data bytes is taken from the expected length, so a shortened read is
      // compared with just the start of the register.
      EXPECT_EQ(reply_data(r.msg, 4, c.length - 4u),
                std::vector<uint8_t>(content.begin(), content.begin() + (c.length - 4)));
    }
    // Nothing may follow the announced payload, so data beyond a shortened or refused read would
    // show here.
    for (size_t i = CS_OFF_PAYLOAD + c.length; i < CS_MSG_SIZE; ++i) ASSERT_EQ(r.msg.bytes[i], 0) << i;
    ++id;
  }
  const auto serial = sim->block(GIGE_REG_SERIAL_NUM);
  EXPECT_STREQ(reinterpret_cast<const char*>(serial.data()), "SIM-00012345");
}

TEST_F(CsSim, BlockWritesStoreTheBytesAndClearTheRest) {
  // 5 bytes go into a register of 32, so the other 27 have to be cleared. If they were not, the
  // end of a longer old text would remain behind the new one.
  Received w = client->exchange(write_mem(1, u32(GIGE_REG_IMAGE_TAG), bytes_of("hello")));
  expect_ack(w, 0, GIGE_MSG_WRITEMEM_ACK, 4, 1);
  EXPECT_EQ(w.msg.payload_u32(0), u32(GIGE_REG_IMAGE_TAG));
  std::vector<uint8_t> expected = bytes_of("hello");
  expected.resize(32, 0);  // the old "tag-0001" is gone entirely
  EXPECT_EQ(sim->block(GIGE_REG_IMAGE_TAG), expected);
  Received r = client->exchange(read_mem(2, u32(GIGE_REG_IMAGE_TAG), 32));
  EXPECT_EQ(reply_data(r.msg, 4, 32), expected);

  // Write-only blocks take their full length.
  client->exchange(write_mem(3, u32(CS_REG_BLOCK_C590), std::vector<uint8_t>(512, 0xA5)));
  // The register takes 512 bytes, and since clients cannot read it, the content is checked through
  // the simulator itself.
  EXPECT_EQ(sim->block(CS_REG_BLOCK_C590), std::vector<uint8_t>(512, 0xA5));

  struct Case {
    uint32_t addr;
    size_t len;
    uint16_t status;
  };
  // The refusals have separate causes: 33 bytes for a 32-byte register and no data at all are bad
  // parameters, a register fixed by the camera is write-protected, and 0x1000 holds no block
  // register.
  const Case refused[] = {
      {u32(GIGE_REG_IMAGE_TAG), 33, GEV_STATUS_INVALID_PARAMETER},  // longer than the register
      {u32(GIGE_REG_SERIAL_NUM), 4, GEV_STATUS_WRITE_PROTECT},      // fixed by the camera
      {u32(CS_REG_BLOCK_C204), 4, GEV_STATUS_WRITE_PROTECT},       {0x1000, 4, GEV_STATUS_INVALID_ADDRESS},
      {u32(GIGE_REG_IMAGE_TAG), 0, GEV_STATUS_INVALID_PARAMETER},  // no data at all
  };
  uint16_t id = 10;
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::Message() << std::hex << "addr 0x" << c.addr << std::dec << " len " << c.len);
    // Taken before each attempt, so that a write which is refused but partly applied would be
    // found. At 0x1000 both copies are empty.
    const auto before = sim->block(static_cast<int>(c.addr));
    Received e = client->exchange(write_mem(id, c.addr, std::vector<uint8_t>(c.len, 'z')));
    expect_ack(e, c.status, GIGE_MSG_WRITEMEM_ACK, 4, id++);
    EXPECT_EQ(e.msg.payload_u32(0), c.addr);
    EXPECT_EQ(sim->block(static_cast<int>(c.addr)), before);
  }
}

TEST_F(CsSim, SetBlockFitsTheRegister) {
  sim->set_block(GIGE_REG_SERIAL_NUM, bytes_of("ABC"));
  std::vector<uint8_t> expected = bytes_of("ABC");
  expected.resize(16, 0);
  EXPECT_EQ(sim->block(GIGE_REG_SERIAL_NUM), expected);
  // 40 bytes are cut to the register's 16, so setting a block from the test cannot change the size
  // of a table register.
  sim->set_block(GIGE_REG_SERIAL_NUM, std::vector<uint8_t>(40, 'L'));
  EXPECT_EQ(sim->block(GIGE_REG_SERIAL_NUM), std::vector<uint8_t>(16, 'L'));
  // An address outside the table becomes a block register of its own length.
  sim->set_block(0x3000, {1, 2, 3});
  // Asks for 10 bytes from a register of 3 and gets 3, so the answer's length is 4 + 3 = 7.
  Received r = client->exchange(read_mem(1, 0x3000, 10));
  expect_ack(r, 0, GIGE_MSG_READMEM_ACK, 7, 1);
  EXPECT_EQ(reply_data(r.msg, 4, 3), (std::vector<uint8_t>{1, 2, 3}));
  // An address that was not set does not become a register because one was created near it.
  EXPECT_TRUE(sim->block(0x3004).empty());
}

// ---- events --------------------------------------------------------------

TEST_F(CsSim, EventsFlowWhileNotificationIsOn) {
  // The client that writes this register becomes the receiver of the events. The exchange returns
  // after the answer, so notification is on when the next line runs.
  client->exchange(write_regs(1, {{u32(GIGE_REG_EVENT_NOTIFY), 1}}));
  ASSERT_TRUE(sim->notify_enabled());
  EXPECT_EQ(sim->events_sent(), 0u) << "switching notification on is not itself reported";

  sim->set_reg(GIGE_REG_CAMERA_STATE, 5);
  Received ev;
  ASSERT_TRUE(client->receive(ev));
  EXPECT_EQ(ev.len, CS_MSG_SIZE);
  EXPECT_EQ(ev.from, server_path);
  EXPECT_EQ(ev.msg.key(), CS_MSG_KEY);
  EXPECT_EQ(ev.msg.flags(), 0);
  EXPECT_EQ(ev.msg.command(), GIGE_MSG_EVENTDATA_CMD);
  EXPECT_EQ(ev.msg.length(), 20);
  // Events carry the register in a 16-bit field, here as the plain number 0xE854 for the camera
  // state.
  EXPECT_EQ(ev.msg.u16(CS_OFF_EVENT_REG), 0xE854);
  EXPECT_EQ(ev.msg.u32(CS_OFF_EVENT_VALUE), 5u);
  // Where the counter starts is not fixed by the test. The following events are compared relative
  // to this first one.
  const uint16_t first_id = ev.msg.u16(CS_OFF_EVENT_ID);
  // The time stamp comes as two 32-bit words, the high one at byte 16 and the low one at byte 20.
  const uint64_t first_ts = (uint64_t{ev.msg.u32(16)} << 32) | ev.msg.u32(20);

  // A client's write of three pairs: three events, in order, before the answer.
  client->send(write_regs(2, {{u32(GIGE_REG_MOVREL_CCP), 2}, {0x30, 7}, {u32(GIGE_REG_MOVREL_CCP), 0}}));
  // The identifiers are written out as they appear in the event; 0xC58C is the privilege register.
  // It comes twice, since each pair is reported and not just the final value.
  const std::pair<uint16_t, uint32_t> expected[] = {{0xC58C, 2}, {0x30, 7}, {0xC58C, 0}};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->receive(ev));
    EXPECT_EQ(ev.msg.command(), GIGE_MSG_EVENTDATA_CMD);
    EXPECT_EQ(ev.msg.u16(CS_OFF_EVENT_REG), expected[i].first);
    EXPECT_EQ(ev.msg.u32(CS_OFF_EVENT_VALUE), expected[i].second);
    // The cast makes the expected value wrap as a 16-bit counter does: after 65535 comes 0.
    EXPECT_EQ(ev.msg.u16(CS_OFF_EVENT_ID), static_cast<uint16_t>(first_id + 1 + i)) << "counter";
  }
  const uint64_t last_ts = (uint64_t{ev.msg.u32(16)} << 32) | ev.msg.u32(20);
  // Equal stamps are allowed, because events can fall into the same clock tick.
  EXPECT_GE(last_ts, first_ts);
  // The answer must be the fourth datagram. The first three were the events, so a client learns of
  // its changes before the write is confirmed.
  ASSERT_TRUE(client->receive(ev));
  expect_ack(ev, 0, GIGE_MSG_WRITEREG_ACK, 0, 2);
  // One event from the camera's change plus three from the client's pairs.
  EXPECT_EQ(sim->events_sent(), 4u);

  // Off: neither the camera's nor a client's changes are reported.
  client->exchange(write_regs(3, {{u32(GIGE_REG_EVENT_NOTIFY), 0}}));
  EXPECT_FALSE(sim->notify_enabled());
  sim->set_reg(GIGE_REG_CAMERA_STATE, 3);
  client->exchange(write_regs(4, {{0x30, 8}}));
  // One probe covers the request that switched notification off, the camera's change and the later
  // write: an event from any of them would be queued ahead of the probe's answer.
  expect_nothing_pending(5);
  EXPECT_EQ(sim->events_sent(), 4u);

  // send_event reaches the last subscriber whatever the state.
  ASSERT_TRUE(sim->send_event(0x1234, 99));
  ASSERT_TRUE(client->receive(ev));
  EXPECT_EQ(ev.msg.u16(CS_OFF_EVENT_REG), 0x1234);
  EXPECT_EQ(ev.msg.u32(CS_OFF_EVENT_VALUE), 99u);
}

TEST_F(CsSim, EventsGoToTheSubscriberNotToTheWriter) {
  client->exchange(write_regs(1, {{u32(GIGE_REG_EVENT_NOTIFY), 1}}));
  RawClient writer(dir.file("writer.sock"), server_path);
  // The writer's next datagram is already its acknowledgement, so the event for its own write did
  // not come to it.
  expect_ack(writer.exchange(write_regs(1, {{0x40, 4}})), 0, GIGE_MSG_WRITEREG_ACK, 0, 1);
  Received ev;
  ASSERT_TRUE(client->receive(ev));
  EXPECT_EQ(ev.msg.u16(CS_OFF_EVENT_REG), 0x40);
  // A second exchange catches an event that might have been sent to the writer after its
  // acknowledgement.
  Received r = writer.exchange(read_reg(2, 0x40));
  EXPECT_EQ(r.msg.ack_id(), 2) << "the writer got an event it did not subscribe to";
}

TEST_F(CsSim, SendEventWithoutSubscriberFails) {
  // No client has switched notification on, so there is no address to send to, and the event must
  // not be counted either.
  EXPECT_FALSE(sim->send_event(GIGE_REG_CAMERA_STATE, 1));
  EXPECT_EQ(sim->events_sent(), 0u);
}

TEST_F(CsSim, WriteHookRunsBeforeTheAnswerAndMayCallBack) {
  client->exchange(write_regs(1, {{u32(GIGE_REG_EVENT_NOTIFY), 1}}));
  // The hook runs while the simulator handles a request, not in the test's own thread, so the list
  // it fills needs a lock.
  std::mutex seen_mutex;
  std::vector<std::pair<int, uint32_t>> seen;  // guarded by seen_mutex
  sim->set_write_hook([&](int reg, uint32_t value) {
    {
      // The inner scope releases the lock before the hook calls back into the simulator, so the
      // two locks are not held together.
      std::lock_guard<std::mutex> lock(seen_mutex);
      seen.emplace_back(reg, value);
    }
    // The call back from the hook would hang if the simulator held its register lock while running
    // the hook.
    EXPECT_EQ(sim->reg(reg), value) << "called after the write was applied";
    // The condition ties the reaction to the one register the test writes. The change made here is
    // the camera's own and has to produce an event of its own.
    if (reg == GIGE_REG_LOCALSTREAM_CONTROL) sim->set_reg(GIGE_REG_CAMERA_STATE, 4);  // the camera reacts
  });
  client->send(write_regs(2, {{u32(GIGE_REG_LOCALSTREAM_CONTROL), 1}}));
  // Three datagrams are expected in this order: the event for the client's write, the event for
  // the hook's change, and the acknowledgement.
  Received a, b, c;
  ASSERT_TRUE(client->receive(a));
  ASSERT_TRUE(client->receive(b));
  ASSERT_TRUE(client->receive(c));
  EXPECT_EQ(a.msg.u16(CS_OFF_EVENT_REG), 0xD400);
  EXPECT_EQ(b.msg.u16(CS_OFF_EVENT_REG), 0xE854) << "the hook's change precedes the answer";
  expect_ack(c, 0, GIGE_MSG_WRITEREG_ACK, 0, 2);
  // The hook refers to local variables of this test, while the simulator belongs to the fixture
  // and lives longer, so it is removed before they go.
  sim->set_write_hook(nullptr);
  std::lock_guard<std::mutex> lock(seen_mutex);
  // The list has a single entry: the camera state set from inside the hook did not call the hook
  // again.
  EXPECT_EQ(seen, (std::vector<std::pair<int, uint32_t>>{{GIGE_REG_LOCALSTREAM_CONTROL, 1}}));
}

// ---- privilege -----------------------------------------------------------

TEST_F(CsSim, DenyWithoutPrivilegeRefusesWritesUntilCcpIsTaken) {
  set_faults([](cssim::SimFaults& f) { f.deny_without_ccp = true; });
  using W = std::pair<int, uint32_t>;
  expect_ack(client->exchange(write_regs(1, {{0x50, 1}})), GEV_STATUS_ACCESS_DENIED, GIGE_MSG_WRITEREG_ACK, 0, 1);
  // The register keeps its default of 0, so the denied write left no trace in the register model.
  EXPECT_EQ(sim->reg(0x50), 0u);
  Received m = client->exchange(write_mem(2, u32(GIGE_REG_COMMENT), bytes_of("x")));
  // A denied block write still echoes the address, hence length 4, while a denied register write
  // has length 0.
  expect_ack(m, GEV_STATUS_ACCESS_DENIED, GIGE_MSG_WRITEMEM_ACK, 4, 2);

  // The locked form: privilege, write, release in one request.
  expect_ack(client->exchange(write_regs(3, {{u32(GIGE_REG_MOVREL_CCP), 2}, {0x50, 1}, {u32(GIGE_REG_MOVREL_CCP), 0}})),
             0, GIGE_MSG_WRITEREG_ACK, 0, 3);
  EXPECT_EQ(sim->reg(0x50), 1u);
  // Privilege taken in a request of its own lasts until it is given back.
  client->exchange(write_regs(4, {{u32(GIGE_REG_MOVREL_CCP), 2}}));
  expect_ack(client->exchange(write_regs(5, {{0x50, 2}})), 0, GIGE_MSG_WRITEREG_ACK, 0, 5);
  expect_ack(client->exchange(write_mem(6, u32(GIGE_REG_COMMENT), bytes_of("x"))), 0, GIGE_MSG_WRITEMEM_ACK, 4, 6);
  client->exchange(write_regs(7, {{u32(GIGE_REG_MOVREL_CCP), 0}}));
  // A denied pair ends its request: the pair after it is not tried.
  expect_ack(client->exchange(write_regs(8, {{0x50, 3}, {u32(GIGE_REG_MOVREL_CCP), 2}})), GEV_STATUS_ACCESS_DENIED,
             GIGE_MSG_WRITEREG_ACK, 0, 8);
  // Had the second pair been tried after the denial, the privilege register would hold 2.
  EXPECT_EQ(sim->reg(GIGE_REG_MOVREL_CCP), 0u);
  // The list includes denied register writes, the first entry and the last, because a pair is
  // recorded when it is tried. The pair behind a denied one is missing, and block writes are not
  // listed.
  EXPECT_EQ(sim->writes(), (std::vector<W>{{0x50, 1},
                                           {GIGE_REG_MOVREL_CCP, 2},
                                           {0x50, 1},
                                           {GIGE_REG_MOVREL_CCP, 0},
                                           {GIGE_REG_MOVREL_CCP, 2},
                                           {0x50, 2},
                                           {GIGE_REG_MOVREL_CCP, 0},
                                           {0x50, 3}}));
}

TEST_F(CsSim, RefusedPrivilegeDeniesTakingIt) {
  // Differs from the fault in the previous test: here taking the privilege is refused, while
  // writes without it go through.
  set_faults([](cssim::SimFaults& f) { f.refuse_ccp = true; });
  expect_ack(client->exchange(write_regs(1, {{u32(GIGE_REG_MOVREL_CCP), 2}})), GEV_STATUS_ACCESS_DENIED,
             GIGE_MSG_WRITEREG_ACK, 0, 1);
  expect_ack(client->exchange(write_regs(2, {{u32(GIGE_REG_MOVREL_CCP), 2}, {0x50, 1}, {u32(GIGE_REG_MOVREL_CCP), 0}})),
             GEV_STATUS_ACCESS_DENIED, GIGE_MSG_WRITEREG_ACK, 0, 2);
  // The refused first pair ends the request, so the write behind it is not reached, although it
  // would be accepted by itself.
  EXPECT_EQ(sim->reg(0x50), 0u) << "the write after the refused privilege was applied";
  // Giving it back, and other writes, are still accepted.
  expect_ack(client->exchange(write_regs(3, {{u32(GIGE_REG_MOVREL_CCP), 0}, {0x50, 4}})), 0, GIGE_MSG_WRITEREG_ACK, 0,
             3);
  EXPECT_EQ(sim->reg(0x50), 4u);
}

// ---- faults --------------------------------------------------------------

// Faults that change the one answer to a register read.
TEST_F(CsSim, AnswerFaultsShapeTheReply) {
  // Four different byte values make a wrong byte order or a shifted payload visible.
  sim->set_reg(0x60, 0x01020304);
  struct Case {
    const char* name;
    void (*edit)(cssim::SimFaults&);
    // The header fields the altered answer must show. One fault should change its own field and
    // leave the others as in a good answer.
    uint16_t status, command, length, ack_id;
    uint32_t value;
    std::string from;  // empty: the server's path
  };
  const std::string foreign = server_path + ".foreign";
  // The request identifier is 0x1234, so the wrong one is the next number, 0x1235. An error status
  // also removes the payload, which gives length 0 and a value that reads 0.
  const Case cases[] = {
      {"wrong_ack_id", [](cssim::SimFaults& f) { f.wrong_ack_id = true; }, 0, 0x0081, 4, 0x1235, 0x01020304, ""},
      {"ack_code", [](cssim::SimFaults& f) { f.ack_code = 0x1281; }, 0, 0x1281, 4, 0x1234, 0x01020304, ""},
      {"error_status", [](cssim::SimFaults& f) { f.error_status = 0x8006; }, 0x8006, 0x0081, 0, 0x1234, 0, ""},
      {"foreign_sender", [](cssim::SimFaults& f) { f.foreign_sender = true; }, 0, 0x0081, 4, 0x1234, 0x01020304,
       foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_faults(c.edit);
    Received r = client->exchange(read_reg(0x1234, 0x60));
    expect_ack(r, c.status, c.command, c.length, c.ack_id);
    EXPECT_EQ(r.msg.payload_u32(0), c.value);
    EXPECT_EQ(r.from, c.from.empty() ? server_path : c.from);
    // The faults are cleared before the probe, since its answer would otherwise be altered as
    // well.
    sim->set_faults({});
    expect_nothing_pending(0x2000);
  }
}

TEST_F(CsSim, ErrorStatusCarriesNothingOutAndEchoesBlockAddresses) {
  set_faults([](cssim::SimFaults& f) { f.error_status = GEV_STATUS_BUSY; });
  // The busy status comes with an empty acknowledgement, and the register checked next is still 0:
  // the request was answered but not carried out.
  expect_ack(client->exchange(write_regs(1, {{0x70, 1}})), GEV_STATUS_BUSY, GIGE_MSG_WRITEREG_ACK, 0, 1);
  EXPECT_EQ(sim->reg(0x70), 0u);
  Received r = client->exchange(read_mem(2, u32(GIGE_REG_SERIAL_NUM), 16));
  expect_ack(r, GEV_STATUS_BUSY, GIGE_MSG_READMEM_ACK, 4, 2);
  // The address echo in a refused block answer lets the client match the refusal with what it
  // asked for.
  EXPECT_EQ(r.msg.payload_u32(0), u32(GIGE_REG_SERIAL_NUM));
  // Read before the refused write, as the tag has a default that must still be there afterwards.
  const auto tag = sim->block(GIGE_REG_IMAGE_TAG);
  expect_ack(client->exchange(write_mem(3, u32(GIGE_REG_IMAGE_TAG), bytes_of("new"))), GEV_STATUS_BUSY,
             GIGE_MSG_WRITEMEM_ACK, 4, 3);
  EXPECT_EQ(sim->block(GIGE_REG_IMAGE_TAG), tag);
}

TEST_F(CsSim, DuplicateSendsEveryReplyTwice) {
  set_faults([](cssim::SimFaults& f) { f.duplicate = true; });
  // exchange takes the first copy and leaves the second in the queue for the receive below.
  Received a = client->exchange(read_reg(1, u32(GIGE_REG_CAMERA_STATE)));
  Received b;
  ASSERT_TRUE(client->receive(b));
  // The copies have to agree in every byte, including the identifier, so a client cannot tell them
  // apart.
  EXPECT_EQ(std::memcmp(a.msg.bytes, b.msg.bytes, CS_MSG_SIZE), 0);
  // With the fault off, the probe is answered once. An earlier third copy would arrive ahead of
  // it.
  sim->set_faults({});
  expect_nothing_pending(2);
}

TEST_F(CsSim, SilentAndDroppedRequestsAreCarriedOutUnanswered) {
  client->exchange(write_regs(1, {{u32(GIGE_REG_EVENT_NOTIFY), 1}}));
  set_faults([](cssim::SimFaults& f) { f.silent = true; });
  client->send(write_regs(2, {{0x80, 1}}));
  // The count includes the request that switched notification on, hence 2.
  ASSERT_TRUE(sim->wait_for_requests(2, 5s));
  EXPECT_EQ(sim->reg(0x80), 1u);
  sim->set_reg(GIGE_REG_CAMERA_STATE, 3);  // a silent camera sends no events either
  // Both the client's write to 0x80 and the camera's change would have been reported, and neither
  // is counted.
  EXPECT_EQ(sim->events_sent(), 0u);
  // Replaces the silent fault, so from here on answers are lost because of the counter: two are
  // dropped, then service is normal.
  set_faults([](cssim::SimFaults& f) { f.drop_replies = 2; });
  client->send(read_reg(3, 0x80));
  client->send(read_reg(4, 0x80));
  // The total is now 4: the subscription, the unanswered write and the two reads.
  ASSERT_TRUE(sim->wait_for_requests(4, 5s));
  EXPECT_EQ(sim->faults().drop_replies, 0);
  expect_nothing_pending(5);
}

TEST_F(CsSim, DelayedRepliesComeLateWhileOthersAreServed) {
  // static constexpr, because the lambda below becomes a function pointer and so cannot capture a
  // local variable.
  static constexpr auto delay = 1000ms;  // long enough that the other exchange surely fits in it
  set_faults([](cssim::SimFaults& f) { f.delay_ms = static_cast<int>(delay.count()); });
  // Taken before the request is sent, so the measured span includes the whole delay and cannot
  // come out shorter than it.
  const auto t0 = std::chrono::steady_clock::now();
  client->send(read_reg(1, u32(GIGE_REG_CAMERA_STATE)));
  ASSERT_TRUE(sim->wait_for_requests(1, 5s));
  // The serving thread is not blocked by the pending answer.
  sim->set_faults({});
  RawClient other(dir.file("other.sock"), server_path);
  expect_ack(other.exchange(read_reg(9, 0x4)), 0, GIGE_MSG_READREG_ACK, 4, 9);
  Received r;
  // The wait of 0 ms only looks into the queue: the other client has been answered, and this
  // answer must still be outstanding.
  ASSERT_FALSE(client->receive(r, 0ms)) << "the delayed answer came before the later request's";
  ASSERT_TRUE(client->receive(r));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, delay);
  expect_ack(r, 0, GIGE_MSG_READREG_ACK, 4, 1);
  EXPECT_EQ(r.msg.payload_u32(0), 2u);
}

TEST_F(CsSim, RawDatagramsGoToTheLastClient) {
  // The destination of raw data is the address of the latest request, which does not exist before
  // the first one.
  EXPECT_FALSE(sim->send_raw("x", 1)) << "nobody to send to yet";
  client->exchange(read_reg(1, 0x4));
  const uint8_t raw[3] = {1, 2, 3};
  ASSERT_TRUE(sim->send_raw(raw, sizeof raw));
  Received r;
  ASSERT_TRUE(client->receive(r));
  // Raw data goes out with its own length. It is not padded to a full message, so tests can send a
  // client malformed datagrams.
  EXPECT_EQ(r.len, 3u);
  EXPECT_EQ(r.from, server_path);
  // The same destination but another source socket, recognised by the path with ".foreign" at its
  // end.
  ASSERT_TRUE(sim->send_raw_from_foreign(raw, sizeof raw));
  ASSERT_TRUE(client->receive(r));
  EXPECT_EQ(r.from, server_path + ".foreign");
}

// ---- bad input -------------------------------------------------------------

TEST_F(CsSim, GarbageGetsAnErrorStatusAndServingGoesOn) {
  // Works on a copy, so good stays unchanged and each case differs from a valid request in one
  // byte.
  auto with = [](cs_msg m, size_t off, uint8_t v) {
    m.bytes[off] = v;
    return m;
  };
  // Changes the announced length alone. The bytes behind the header stay, so header and content
  // contradict each other.
  auto len = [](cs_msg m, uint16_t l) {
    m.set_u16(CS_OFF_LENGTH, l);
    return m;
  };
  const cs_msg good = read_reg(0x55, 0x4);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t status, command;
  };
  // Turns a message into plain bytes, and with a smaller n cuts it off, as a short datagram would.
  auto raw = [](const cs_msg& m, size_t n = CS_MSG_SIZE) { return std::vector<uint8_t>(m.bytes, m.bytes + n); };
  // A valid request followed by zeros up to 1000 bytes: just the size is wrong, not the content at
  // the front.
  std::vector<uint8_t> oversize = raw(good);
  oversize.resize(1000, 0);
  // A command that can be recognised is refused with its own acknowledgement code. Without one, as
  // in a datagram of 0 or 3 bytes or with an unknown code, the answer carries command 0. The
  // 12-byte write is refused because pairs take 8 bytes each.
  const std::vector<Case> cases = {
      {"empty", {}, GEV_STATUS_NOT_IMPLEMENTED, 0},
      {"three bytes", {0x42, 0x01, 0x00}, GEV_STATUS_NOT_IMPLEMENTED, 0},
      {"header only", raw(good, 8), GEV_STATUS_INVALID_PARAMETER,
       GIGE_MSG_READREG_ACK},  // the 4 announced bytes are missing
      {"wrong key", raw(with(good, CS_OFF_KEY, 0x43)), GEV_STATUS_INVALID_PARAMETER, GIGE_MSG_READREG_ACK},
      {"block flags on a register read", raw(with(good, CS_OFF_FLAGS, CS_FLAGS_MEM)), GEV_STATUS_INVALID_PARAMETER,
       GIGE_MSG_READREG_ACK},
      {"unknown command", raw(with(good, CS_OFF_ACK_LOW, 0x90)), GEV_STATUS_NOT_IMPLEMENTED, 0},
      {"an acknowledgement", raw(with(good, CS_OFF_ACK_LOW, 0x81)), GEV_STATUS_NOT_IMPLEMENTED, 0},
      {"read of 8 bytes", raw(len(good, 8)), GEV_STATUS_INVALID_PARAMETER, GIGE_MSG_READREG_ACK},
      {"length beyond the payload", raw(len(good, 600)), GEV_STATUS_INVALID_PARAMETER, GIGE_MSG_READREG_ACK},
      {"write of 12 bytes", raw(len(write_regs(0x55, {{0x90, 1}, {0x94, 2}}), 12)), GEV_STATUS_INVALID_PARAMETER,
       GIGE_MSG_WRITEREG_ACK},
      {"write of 0 pairs", raw(len(write_regs(0x55, {{0x90, 1}}), 0)), GEV_STATUS_INVALID_PARAMETER,
       GIGE_MSG_WRITEREG_ACK},
      {"block write of 544 bytes", raw(len(write_mem(0x55, u32(CS_REG_BLOCK_C590), {1}), 544)),
       GEV_STATUS_INVALID_PARAMETER, GIGE_MSG_WRITEMEM_ACK},
      {"longer than a datagram", oversize, GEV_STATUS_INVALID_PARAMETER, GIGE_MSG_READREG_ACK},
  };
  uint16_t probe = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->send(c.bytes.data(), c.bytes.size());
    Received r;
    ASSERT_TRUE(client->receive(r));
    // Even a request too short to hold a header gets an answer of full size.
    EXPECT_EQ(r.len, CS_MSG_SIZE);
    EXPECT_EQ(r.msg.status(), c.status);
    EXPECT_EQ(r.msg.command(), c.command);
    // The probe shows two things: the bad datagram got one answer and no more, and the simulator
    // still serves.
    expect_nothing_pending(probe++);
  }
  // The cases that write use registers 0x90 and 0x94 with real values behind a wrong length, so a
  // write applied in part would show here or in the list below.
  EXPECT_EQ(sim->reg(0x90), 0u);
  EXPECT_TRUE(sim->writes().empty());
  // Recorded zero-filled, as received.
  const auto reqs = sim->requests();
  // Each case sends its bad datagram and one probe, so there are two records per case.
  ASSERT_EQ(reqs.size(), 2 * cases.size());
  cs_msg three;
  three.clear();
  three.bytes[0] = 0x42;
  three.bytes[1] = 0x01;
  // Index 0 is the empty datagram and 1 its probe, so 2 is the one of three bytes. Its third byte
  // is 0, like the filling behind it.
  EXPECT_EQ(std::memcmp(reqs[2].bytes, three.bytes, CS_MSG_SIZE), 0);

  // Short but complete: header and the announced payload are enough.
  client->send(good.bytes, CS_HEADER_SIZE + 4);
  Received r;
  ASSERT_TRUE(client->receive(r));
  expect_ack(r, 0, GIGE_MSG_READREG_ACK, 4, 0x55);
}

TEST_F(CsSim, UnboundSenderIsRecordedButCannotBeAnswered) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, server_path.c_str(), sizeof a.sun_path - 1);
  const cs_msg req = read_reg(1, 0x4);
  // The socket was not bound, so the datagram arrives without a sender address.
  ASSERT_EQ(sendto(fd, req.bytes, CS_MSG_SIZE, 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(CS_MSG_SIZE));
  // The descriptor can be closed at once: the datagram is already in the receiver's queue.
  close(fd);
  ASSERT_TRUE(sim->wait_for_requests(1, 5s));
  // The message may be logged shortly after the request is counted, so the test waits for it and
  // does not look just once.
  EXPECT_TRUE(wait_until([&] { return logs.count_containing("unbound UNIX socket") == 1; }));
  // Another client is still answered, so the failed answer did not end the serving loop.
  expect_nothing_pending(2);
}

// ---- transports and life cycle -------------------------------------------

TEST_F(CsSim, UdpTransportServesRequestsAndEvents) {
  // The fixture asked for port 0, and this must now be the real port the system assigned.
  ASSERT_GT(sim->udp_port(), 0);
  RawClient udp(sim->udp_port());
  expect_ack(udp.exchange(write_regs(1, {{u32(GIGE_REG_EVENT_NOTIFY), 1}})), 0, GIGE_MSG_WRITEREG_ACK, 0, 1);
  Received r = udp.exchange(read_reg(2, u32(GIGE_REG_CAMERA_STATE)));
  expect_ack(r, 0, GIGE_MSG_READREG_ACK, 4, 2);
  EXPECT_EQ(r.msg.payload_u32(0), 2u);
  // The expected sender is the serving port itself, so an answer sent from some other socket would
  // not match.
  const std::string server = fmtToString("127.0.0.1:%d", sim->udp_port());
  EXPECT_EQ(r.from, server);
  sim->set_reg(GIGE_REG_CAMERA_STATE, 4);
  ASSERT_TRUE(udp.receive(r));
  EXPECT_EQ(r.msg.command(), GIGE_MSG_EVENTDATA_CMD);

  // The foreign sender differs in address, not only in port, so a client
  // that checks only the sender's IP address drops its datagrams too.
  set_faults([](cssim::SimFaults& f) { f.foreign_sender = true; });
  r = udp.exchange(read_reg(3, u32(GIGE_REG_CAMERA_STATE)));
  EXPECT_EQ(r.msg.ack_id(), 3);
  // rfind with position 0 can match only at the very start, so npos means that the sender's
  // address is not 127.0.0.1.
  EXPECT_EQ(r.from.rfind("127.0.0.1:", 0), std::string::npos) << r.from;
}

TEST(CsSimLife, StaleSocketFileIsReplacedAndRemovedAtStop) {
  testsupport::TempDir dir;
  const std::string path = dir.file("cs.sock");
  {  // a socket file left by a run that crashed
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // bind creates the file and the close below leaves it there: a path that exists with nobody
    // listening, at which a plain bind would fail.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  cssim::SimOptions o;
  o.unix_path = path;
  // -1 switches UDP off, unlike 0, which asks for any free port. udp_port() reports the same -1
  // below.
  o.udp_port = -1;
  cssim::CameraServerSim sim(o);
  ASSERT_TRUE(sim.start());
  EXPECT_EQ(sim.udp_port(), -1);
  {
    // The inner scope closes this client before the simulator stops, so the life cycle is tested
    // without an open peer.
    RawClient c(dir.file("c.sock"), path);
    EXPECT_EQ(c.exchange(read_reg(1, 0x4)).msg.ack_id(), 1);
  }
  const auto t0 = std::chrono::steady_clock::now();
  sim.stop();
  // The bound fails if stop waits out a long time-out of the serving thread before it ends.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The second socket, used for foreign senders, has its own file, which must be removed as well.
  EXPECT_FALSE(std::filesystem::exists(path + ".foreign"));
  sim.stop();  // idempotent

  // Restart on the same path keeps the registers.
  sim.set_reg(0x10, 3);
  // The register was set while the simulator was stopped, and the read below finds the 3, so the
  // register model outlives the sockets.
  ASSERT_TRUE(sim.start());
  RawClient c(dir.file("c2.sock"), path);
  EXPECT_EQ(c.exchange(read_reg(2, 0x10)).msg.payload_u32(0), 3u);
}

TEST(CsSimLife, StartFailuresAreReportedWithTheCause) {
  testsupport::TempDir dir;
  testsupport::LogCapture logs;
  {  // a file that is not a socket is never removed
    const std::string path = dir.file("plain");
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the simulator meets it.
    std::ofstream(path) << "keep me";
    cssim::SimOptions o;
    o.unix_path = path;
    o.udp_port = -1;
    cssim::CameraServerSim sim(o);
    EXPECT_FALSE(sim.start());
    EXPECT_TRUE(std::filesystem::exists(path));
    // The cause given by the system has to reach the log, because start() itself only reports true
    // or false.
    EXPECT_EQ(logs.count_containing("Address already in use"), 1);
  }
  {  // UDP port taken
    cssim::SimOptions o;
    // An empty path switches the UNIX transport off, which leaves the UDP port as the one thing
    // that can fail here.
    o.unix_path.clear();
    o.udp_port = 0;
    cssim::CameraServerSim first(o);
    ASSERT_TRUE(first.start());
    // The second simulator is given the port that the first one was assigned, so the collision is
    // certain without a fixed number.
    o.udp_port = first.udp_port();
    cssim::CameraServerSim second(o);
    // The block before logged the same text, so the count of 1 below would be wrong without
    // clearing.
    logs.clear();
    EXPECT_FALSE(second.start());
    EXPECT_EQ(logs.count_containing("Address already in use"), 1);
    second.stop();  // harmless after a failed start
  }
  {
    cssim::SimOptions o;
    // 120 characters plus the directory are longer than a UNIX socket address can hold, which is
    // 108 bytes on Linux. The path must be refused, not cut.
    o.unix_path = dir.file(std::string(120, 'x'));
    o.udp_port = -1;
    EXPECT_FALSE(cssim::CameraServerSim(o).start());
    o.unix_path.clear();
    EXPECT_FALSE(cssim::CameraServerSim(o).start()) << "nothing to serve";
  }
}

TEST_F(CsSim, StopWithAPendingDelayedReplyIsQuick) {
  // 30 seconds is far above the limit of 1 second checked below, so a stop that waited for the
  // answer could not pass.
  set_faults([](cssim::SimFaults& f) { f.delay_ms = 30000; });
  client->send(read_reg(1, 0x4));
  // Makes sure that the request has arrived and its answer is pending. Otherwise stop might run
  // with nothing waiting.
  ASSERT_TRUE(sim->wait_for_requests(1, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  sim->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(std::filesystem::exists(server_path));
}

TEST_F(CsSim, WaitForRequestsIsBounded) {
  // Nothing has been sent, so the wait has to give up by itself and say so with false.
  EXPECT_FALSE(sim->wait_for_requests(1, 20ms));
  // Sending from another thread lets the request arrive while the wait below is already running,
  // so waking up is tested as well as counting.
  std::thread sender([&] { client->send(read_reg(1, 0x4)); });
  EXPECT_TRUE(sim->wait_for_requests(1, 5s));
  sender.join();
  sim->clear_requests();
  EXPECT_EQ(sim->request_count(), 0u);
}

// Clients and the camera's own changes at once: every client gets its own
// answers, in order (and ThreadSanitizer sees the shared state).
TEST_F(CsSim, ConcurrentClientsAndCameraChanges) {
  std::atomic<bool> done{false};
  std::thread camera([&] {
    // Changes a register of its own without pause, so it competes for the shared state without
    // disturbing the values the clients check.
    for (uint32_t i = 0; !done; ++i) sim->set_reg(0x100, i);
  });
  // Each client has its own socket and register, so the value it reads back must be the one it has
  // just written, whatever the others do.
  auto run_client = [&](const std::string& name, uint32_t reg) {
    RawClient c(dir.file(name), server_path);
    // The identifier doubles as the value written, so an answer that belongs to another round or
    // client shows up at once.
    for (uint16_t id = 1; id <= 200; ++id) {
      Received w = c.exchange(write_regs(id, {{reg, id}}));
      ASSERT_EQ(w.msg.ack_id(), id);
      Received r = c.exchange(read_reg(id, reg));  // same id, other bytes: not a resend
      ASSERT_EQ(r.msg.payload_u32(0), id);
    }
  };
  std::thread a(run_client, "a.sock", 0x200u);
  std::thread b(run_client, "b.sock", 0x204u);
  a.join();
  b.join();
  // Set after both clients have finished, so the camera's changes overlap their entire run.
  done = true;
  camera.join();
  // Two clients with 200 rounds of one write and one read make 2 * 200 * 2 = 800. The camera's
  // changes are not requests and do not count.
  EXPECT_EQ(sim->request_count(), 800u);
}

// ---- the daemon ------------------------------------------------------------

TEST(CsSimCli, OptionsAreParsed) {
  struct Case {
    std::vector<std::string> args;
    cssim::CliResult result;
  };
  // The rejected values break different rules: 70000 is above the largest port 65535, "12x" has
  // text behind the number, 0x10000 does not fit a 16-bit register address, and the case without
  // either transport leaves nothing to serve.
  const Case cases[] = {
      {{}, cssim::CliResult::RUN},
      {{"--help"}, cssim::CliResult::HELP},
      {{"-h"}, cssim::CliResult::HELP},
      {{"--bogus"}, cssim::CliResult::BAD},
      {{"--udp-port"}, cssim::CliResult::BAD},
      {{"--udp-port", "70000"}, cssim::CliResult::BAD},
      {{"--udp-port", "12x"}, cssim::CliResult::BAD},
      {{"--set", "0xE854"}, cssim::CliResult::BAD},
      {{"--set", "0xE854=many"}, cssim::CliResult::BAD},
      {{"--set", "0x10000=1"}, cssim::CliResult::BAD},
      {{"--no-unix", "--udp-port", "-1"}, cssim::CliResult::BAD},
      {{"stray"}, cssim::CliResult::BAD},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"cs_simulator"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The pointers refer to the strings in args, so that vector must not change until parse_cli
    // has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // argv ends with a null pointer, as main receives it. The count passed below does not include
    // it.
    argv.push_back(nullptr);
    cssim::CliOptions out;
    std::string error;
    EXPECT_EQ(cssim::parse_cli(static_cast<int>(args.size()), argv.data(), out, error), c.result)
        << ::testing::PrintToString(c.args) << " " << error;
    if (c.result == cssim::CliResult::BAD) {
      // A rejected command line must come with an explanation, not just the result code.
      EXPECT_FALSE(error.empty());
    }
  }

  // Every setting here differs from what would be assumed without it, and --set appears three
  // times to show that repeated settings are collected and do not replace each other.
  std::vector<std::string> args = {
      "cs_simulator", "--socket",      "/tmp/x.sock", "--udp-port", "0",     "--udp-bind",      "127.0.0.5",
      "--set",        "0xE854=4",      "--set",       "216=SN-1",   "--set", "0x20=0xFFFFFFFF", "--deny-without-ccp",
      "--refuse-ccp", "--log-requests"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  cssim::CliOptions out;
  std::string error;
  ASSERT_EQ(cssim::parse_cli(static_cast<int>(args.size()), argv.data(), out, error), cssim::CliResult::RUN);
  EXPECT_EQ(out.sim.unix_path, "/tmp/x.sock");
  EXPECT_EQ(out.sim.udp_port, 0);
  EXPECT_EQ(out.sim.udp_bind, "127.0.0.5");
  EXPECT_TRUE(out.sim.log_requests);
  EXPECT_TRUE(out.faults.deny_without_ccp);
  EXPECT_TRUE(out.faults.refuse_ccp);
  ASSERT_EQ(out.settings.size(), 3u);
  EXPECT_EQ(out.settings[0].reg, 0xE854);
  EXPECT_EQ(out.settings[0].value, 4u);
  // The decimal 216 is 0xD8, so this also shows that register numbers are accepted in both
  // notations. Whether a value is text or a number follows from the register.
  EXPECT_TRUE(out.settings[1].is_block) << "0xD8 is the serial number text";
  EXPECT_EQ(out.settings[1].text, "SN-1");
  // The largest 32-bit value must survive, which it would not if it were parsed as a signed int.
  EXPECT_EQ(out.settings[2].value, 0xFFFFFFFFu);
}

// Runs cs_simulator with `args`; stdout and stderr go to files in `dir`.
pid_t spawn_daemon(const testsupport::TempDir& dir, std::vector<std::string> args) {
  // args was passed by value, so the program's path can be put in front as argv[0] without
  // touching the caller's list.
  args.insert(args.begin(), CSSIM_DAEMON_PATH);
  const pid_t pid = testsupport::spawn_program(args, dir.file("out"), dir.file("err"));
  // Just reports the failure. The callers assert on the returned pid before they wait for it or
  // send it a signal.
  EXPECT_GE(pid, 0) << strerror(errno) << " (" << args[0] << ")";
  return pid;
}

// Exit status of `pid`, or -1 when it has not ended within the time-out.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout = 5s) {
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the process is running and its pid once it has ended, so
  // polling it gives a wait with a time limit.
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout)) {
    // A process that overruns is killed and then collected by a blocking wait, so neither it nor a
    // zombie stays behind.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  // Death by a signal is reported as 128 plus its number, as shells do: SIGTERM, 15, would give
  // 143 and so cannot be confused with a clean 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file that cannot be opened gives the same empty text as an empty file, so a test that expects
// no output cannot tell the two apart.
std::string file_text(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

TEST(CsSimCli, DaemonServesUntilSigterm) {
  testsupport::TempDir dir;
  const std::string path = dir.file("cs.sock");
  const pid_t pid = spawn_daemon(
      dir, {"--socket", path, "--udp-port", "-1", "--no-camera", "--set", "0xE854=5", "--set", "0xD8=DAEMON-1",
            "--log-requests"});
  ASSERT_GT(pid, 0);
  // The socket file appears when the daemon has bound its path. Before that a request would have
  // nowhere to go.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(path); }));
  {
    RawClient c(dir.file("c.sock"), path);
    EXPECT_EQ(c.exchange(read_reg(1, 0xE854)).msg.payload_u32(0), 5u);
    Received r = c.exchange(read_mem(2, 0xD8, 16));
    // The data starts behind the 4 bytes of the address echo. The 8 characters leave zeros in the
    // 16-byte register, which end the string.
    EXPECT_STREQ(reinterpret_cast<const char*>(r.msg.payload() + 4), "DAEMON-1");
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // Status 0 requires that the daemon handles the signal. Being ended by it would give 143.
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  const std::string out = file_text(dir.file("out"));
  EXPECT_NE(out.find(path), std::string::npos) << out;
  // 0x0080 is the command of a register read and 1 the identifier used above, so the line proves
  // that requests are logged with their details.
  EXPECT_NE(out.find("cmd 0x0080 id 1"), std::string::npos) << out;
}

TEST(CsSimCli, HelpAndBadOptions) {
  testsupport::TempDir dir;
  pid_t pid = spawn_daemon(dir, {"--help"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  // Help that was asked for goes to stdout with status 0, while the usage text after a bad option
  // goes to stderr with status 2.
  EXPECT_NE(file_text(dir.file("out")).find("Usage:"), std::string::npos);
  pid = spawn_daemon(dir, {"--no-such-option"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 2);
  EXPECT_NE(file_text(dir.file("err")).find("Usage:"), std::string::npos);
  // The second run uses the same file names as the first, so an empty stdout file also means that
  // the earlier help text was replaced.
  EXPECT_EQ(file_text(dir.file("out")), "");
}

}  // namespace
