// The Camera Server client's receive and sort path: the real client (its
// event thread and UNIX datagram socket) against a Camera Server played by
// this target, which answers one outstanding request with datagrams taken
// from the fuzz input, before its own well-formed reply.
//
// Input: one flags byte, then up to eight datagrams, each
//   [how] [length: 2 bytes, big-endian, taken modulo 700] [bytes]
// how: bit 0 sent from a foreign socket, bit 1 its req_id made the one in
// flight, bit 2 made the client's own events-off identifier, bit 3 sent
// before the request is posted, bit 4 made an event (command 0x00C2).
// Flags: bits 0-1 the operation (register read, register write, block
// read, block write), bit 2 a register-change callback is installed.
// Lengths past 548 test the client's truncation; zero sends an empty one.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "mv_cs_client.h"
#include "mv_cs_internal.h"
#include "mv_mrp.h"

namespace {

using fuzzsupport::Input;

int g_server = -1;   // the Camera Server's socket
int g_foreign = -1;  // someone else's socket on the same machine
int g_done_fd = -1;  // eventfd: the caller's operation has returned
sockaddr_un g_client_addr{};
std::atomic<int> g_events{0};

std::string server_path() { return fuzzsupport::private_dir() + "/cs.sock"; }
std::string client_path() { return fuzzsupport::private_dir() + "/client.sock"; }

int bound_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

void send_to_client(int fd, const void* data, size_t len) {
  // The client's socket queue is deep enough for one input's datagrams;
  // a refused one is simply lost, as on a busy machine.
  (void)sendto(fd, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&g_client_addr),
               sizeof g_client_addr);
}

void on_event(void*, int, int) { g_events.fetch_add(1, std::memory_order_relaxed); }

struct Datagram {
  uint8_t how;
  std::string bytes;
};

// A well-formed acknowledgement of request `req`, as the Camera Server
// sends it.
cs_msg answer(const cs_msg& req) {
  cs_msg a;
  a.clear();
  uint16_t len = 4;
  if (req.command() == GIGE_MSG_READMEM_CMD) len = static_cast<uint16_t>(4 + (req.u16(CS_OFF_PAYLOAD + 6) % 537));
  if (req.command() == GIGE_MSG_WRITEREG_CMD || req.command() == GIGE_MSG_WRITEMEM_CMD) len = 4;
  a.set_ack_header(GEV_STATUS_SUCCESS, static_cast<uint16_t>(req.command() + 1), len, req.req_id());
  a.set_payload_u32(0, req.payload_u32(0));
  return a;
}

void send_datagram(const Datagram& d, uint16_t in_flight) {
  std::string b = d.bytes;
  auto put16 = [&](size_t off, uint16_t v) {
    if (b.size() >= off + 2) {
      b[off] = static_cast<char>(v >> 8);
      b[off + 1] = static_cast<char>(v);
    }
  };
  if (d.how & 0x02) put16(CS_OFF_REQ_ID, in_flight);
  if (d.how & 0x04) put16(CS_OFF_REQ_ID, static_cast<uint16_t>(in_flight + 0x8000u));
  if (d.how & 0x10) put16(CS_OFF_COMMAND, GIGE_MSG_EVENTDATA_CMD);
  send_to_client((d.how & 0x01) ? g_foreign : g_server, b.data(), b.size());
}

// Plays the Camera Server until `done`: the first request is answered with
// the input's datagrams first, every request with a well-formed reply.
void serve(const std::vector<Datagram>& datagrams, const std::atomic<bool>& done) {
  bool fed = false;
  while (!done.load()) {
    pollfd p[2] = {{g_server, POLLIN, 0}, {g_done_fd, POLLIN, 0}};
    if (poll(p, 2, 100) <= 0 || !(p[0].revents & POLLIN)) continue;
    cs_msg req;
    req.clear();
    ssize_t got = recv(g_server, req.bytes, sizeof req.bytes, MSG_DONTWAIT);
    if (got <= 0 || req.key() != CS_MSG_KEY) continue;
    // The client's own events-off write is answered but not fed.
    const bool quiet = req.command() == GIGE_MSG_WRITEREG_CMD &&
                       req.payload_u32(0) == GIGE_REG_EVENT_NOTIFY && req.payload_u32(4) == 0;
    if (!fed && !quiet) {
      fed = true;
      for (const Datagram& d : datagrams)
        if (!(d.how & 0x08)) send_datagram(d, req.req_id());
    }
    cs_msg a = answer(req);
    send_to_client(g_server, a.bytes, sizeof a.bytes);
  }
}

// Runs one operation of the client on its own thread while this thread
// plays the Camera Server.
template <typename Op>
void exchange(const std::vector<Datagram>& datagrams, Op op) {
  std::atomic<bool> done{false};
  std::thread caller([&] {
    op();
    done.store(true);
    eventfd_write(g_done_fd, 1);
  });
  serve(datagrams, done);
  caller.join();
  eventfd_t ignored = 0;
  eventfd_read(g_done_fd, &ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quiet_logs();
  g_server = bound_socket(server_path());
  g_foreign = bound_socket(fuzzsupport::private_dir() + "/foreign.sock");
  g_done_fd = eventfd(0, EFD_CLOEXEC);
  if (g_done_fd < 0) std::abort();
  g_client_addr.sun_family = AF_UNIX;
  std::strncpy(g_client_addr.sun_path, client_path().c_str(), sizeof g_client_addr.sun_path - 1);
  int big = 1 << 20;
  setsockopt(g_server, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  cs_settings s;
  s.server_path = server_path();
  s.client_path = client_path();
  s.wait_timeout_ms = 5000;
  s.recv_timeout_ms = 200;
  s.problem_pause_ms = 1;
  s.notify_retry_ms = 1;
  cs_set_settings(s);
  if (cs_init(0, 0) != 1) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t flags = in.u8();
  // Installed and removed directly in the slot, so inputs with and without
  // a listener (whose absence makes the client switch events off) mix.
  cs_mod().callbacks[0].function.store((flags & 0x04) ? on_event : nullptr, std::memory_order_release);

  std::vector<Datagram> datagrams;
  while (in.left() > 0 && datagrams.size() < 8) {
    Datagram d;
    d.how = in.u8();
    d.bytes = in.bytes(in.u16() % 700);
    datagrams.push_back(std::move(d));
  }
  const uint8_t reg_pick = datagrams.empty() ? 0 : datagrams[0].how;
  const auto& string_reg = mrp_string_registers[reg_pick % mrp_string_registers.size()];
  const int reg = static_cast<int>(string_reg.reg);

  // Unsolicited datagrams: sorted while nothing is in flight.
  for (const Datagram& d : datagrams)
    if (d.how & 0x08) send_datagram(d, cs_mod().msg_id.load());

  std::vector<uint8_t> buf(string_reg.max_len, 0x5A);
  exchange(datagrams, [&] {
    int value = 0, status = 0;
    switch (flags & 3) {
      case 0: cs_get_reg_l(0xE854, &value); break;
      case 1: cs_set_reg_l(0xC100, 1, &status); break;
      case 2: cs_read_array(reg, buf.data(), static_cast<uint16_t>(buf.size())); break;
      default: cs_write_array(reg, buf.data(), static_cast<uint16_t>(buf.size())); break;
    }
  });
  // Clean exchanges last: whatever the input left in the client's socket
  // has been sorted before their reply, so no input leaks into the next.
  // A leftover datagram may still take (and spoil) one of them, but each
  // is consumed once: a client that keeps failing is a fault.
  bool ok = false;
  for (int i = 0; i < 12 && !ok; ++i) {
    exchange({}, [&] {
      int value = 0;
      ok = cs_get_reg_l(0xE854, &value) == 1;
    });
  }
  if (!ok) std::abort();
  return 0;
}
