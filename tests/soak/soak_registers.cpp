/*
 * Drives the server's register protocols from several threads and checks what comes back. Register
 * clients send one request at a time and compare the reply with the simulator's contents,
 * listeners judge each notification, and a driver thread keeps changing the watched registers.
 * They meet in the shared Soak object: writers publish a value in event_value or mrp_value before
 * it can reach the camera, and listeners use that as the upper limit of what they may see. Clients
 * and listeners run until Soak::stop or their first failure, while the driver has a stop flag of
 * its own.
 */
#include "soak_registers.h"

#include <cstdio>
#include <cstdlib>

#include "mv_cs_regs.h"

namespace soak {

using namespace std::chrono_literals;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

std::string hex_name(int reg) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(reg));
  return buf;
}

// Text as the camera holds it: up to the first NUL.
std::string block_text(const std::vector<uint8_t>& bytes) {
  std::string s(bytes.begin(), bytes.end());
  return s.substr(0, s.find('\0'));
}

// Leaves out untouched on failure. Ten characters are enough for 4294967295; where unsigned long
// has 64 bits, 4294967296 passes the length test and is refused by the range test.
bool parse_u32(const std::string& text, uint32_t& out) {
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (*end != '\0' || v > 0xFFFFFFFFul) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

const std::string kComplete = pkginfo(1, "Complete");

}  // namespace

// 0 stands for "no text register", which is the answer for clients from index 4 upward; step and
// load_all test for it.
int text_register(int index) {
  static constexpr int kTexts[] = {GIGE_REG_IMAGE_TAG, GIGE_REG_WIFI_SSID, GIGE_REG_NTP_SERVER, GIGE_REG_COMMENT};
  return index >= 0 && index < 4 ? kTexts[index] : 0;
}

// A snapshot, valid only as long as nothing writes these registers. The listeners' map must also
// contain kStatusReg, because check_field reads it with at(), which throws on a missing key.
std::map<int, uint32_t> fixed_registers(const cssim::CameraServerSim& sim) {
  std::map<int, uint32_t> m;
  for (int reg : {CS_REG_STATUS_C008, CS_REG_STATUS_A054, CS_REG_STATUS_A058, CS_REG_STATUS_A050,
                  CS_REG_STATUS_C080, CS_REG_STATUS_C08C, CS_REG_STATUS_C090})
    m[reg] = sim.reg(reg);
  return m;
}

// ---------------------------------------------------------------------------
// Register client

bool MrpClient::start() {
  if (!ws_.connect(kPort, proto_name(P_MRP))) {
    soak_.error(P_MRP, "client " + std::to_string(index_) + " cannot connect: " + ws_.error());
    return false;
  }
  ++soak_.stats[P_MRP].clients;
  // run() begins with k = 1, which is a load_all, so the expected texts have to be in place before
  // the thread starts. From then on that thread alone uses them.
  text_ = block_text(soak_.sim.block(text_register(index_)));
  user_name_ = block_text(soak_.sim.block(GIGE_REG_USER_DEF_NAME));
  thread_ = std::thread([this] { run(); });
  return true;
}

// Does not ask the thread to end: it waits until Soak::stop is set or a step fails. The destructor
// calls it too, so destroying a running client blocks in the same way.
void MrpClient::join() {
  if (thread_.joinable()) thread_.join();
}

void MrpClient::run() {
  // k doubles as the number to store, so every numeric store writes a new value. The first failed
  // step ends the thread, since later expectations would build on a state that is no longer known.
  for (uint32_t k = 1; !soak_.stop.load(); ++k) {
    if (!step(k)) return;
    if (soak_.cfg.mrp_interval_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(soak_.cfg.mrp_interval_ms));
  }
}

// The constant false lets callers record an error and give up in one expression, as in "return ok
// || fail(...)".
bool MrpClient::fail(const std::string& text) {
  soak_.error(P_MRP, "client " + std::to_string(index_) + ": " + text);
  return false;
}

// One request of a cycle that covers numeric and text stores, loads of
// registers of every kind, and the error answers.
bool MrpClient::step(uint32_t k) {
  // For client 0 the cycle from k = 1 is load_all, text store, malformed JSON, unknown register,
  // user name, load_all, and at k = 7 a decimal store. Clients 1 to 3 store a hexadecimal number
  // in place of the user name; from client 4 on the text store becomes one as well.
  switch (k % 7) {
    case 0: return store_number(k, false);
    case 1: return load_all(k);
    case 2: return text_register(index_) ? store_text(k) : store_number(k, true);
    case 3: return exchange("hello", unknown_reply(pkginfo(3, "Invalid_JSON_Format", 1)));
    case 4: return load(R"({"action":"load","fields":["A.48"]})", pkginfo(6, "Unknown_MRP_Register"), {});
    case 5: return index_ == 0 ? store_user_name(k) : store_number(k, true);
    default: return load_all(k);
  }
}

bool MrpClient::exchange(const std::string& request, const std::string& expected) {
  ws_.set_timeout(soak_.bound(10000));
  // The next message received is taken as the answer to this request, so a connection must never
  // have two requests outstanding.
  if (!ws_.send_text(request)) return fail("send: " + ws_.error());
  WsMessage m;
  const WsResult r = ws_.recv_message(m);
  if (r != WsResult::Ok) return fail(std::string("no reply to ") + request + ": " + testsupport::to_string(r));
  std::string want = expected;
  unsigned sn = 0;
  // A load reply carries the shared sequence number; expected holds a
  // placeholder of 0 there.
  if (expected.rfind("{\"action\":\"load\",\"sn\":", 0) == 0) {
    if (!reply_sn(m.data, "load", sn)) return fail("reply to " + request + " without sn: " + m.data);
    // The first match is the placeholder, since "sn" comes directly after the action and before
    // any field value. With a reply numbered 17, "sn":0, becomes "sn":17, and the rest must then
    // match exactly.
    const std::string zero = "\"sn\":0,";
    want.replace(want.find(zero), zero.size(), "\"sn\":" + std::to_string(sn) + ",");
  }
  // The comparison covers the whole text, so spacing and the order of fields count as much as the
  // values.
  if (m.opcode != testsupport::WS_TEXT || m.data != want)
    return fail("request " + request + "\n  reply    " + m.data + "\n  expected " + want);
  ++soak_.stats[P_MRP].requests;
  ++replies_;
  return true;
}

bool MrpClient::load(const std::string& request, const std::string& pkg, const Fields& fields) {
  return exchange(request, load_reply(0, pkg, fields));
}

bool MrpClient::store_number(uint32_t k, bool hex) {
  const int reg = kMrpRegBase + 4 * index_;
  char value[16];
  // Both forms need at most ten characters for a 32-bit number, which leaves room in the buffer
  // for the NUL.
  std::snprintf(value, sizeof value, hex ? "0x%x" : "%u", k);
  // Published before the request goes out: a listener in ALL mode may be told of the change before
  // this client has its reply, and check_all refuses values above mrp_value.
  soak_.mrp_value[static_cast<size_t>(index_)].store(k);
  const std::string req =
      "{\"action\":\"store\",\"fields\":[{\"R." + hex_name(reg) + "\":\"" + value + "\"}]}";
  if (!exchange(req, store_reply(kComplete, {{"R", "Complete"}}))) return false;
  // Meaningful only because no other client writes this register, and it demands that the camera
  // holds the value by the time the reply arrives.
  if (soak_.sim.reg(reg) != k)
    return fail("after storing " + std::to_string(k) + " the camera holds " + std::to_string(soak_.sim.reg(reg)));
  return true;
}

bool MrpClient::store_text(uint32_t k) {
  const int reg = text_register(index_);
  // Letters, digits and hyphens only, so the text can be placed in the JSON without escapes.
  const std::string text = "soak-" + std::to_string(index_) + "-" + std::to_string(k);
  const std::string req = "{\"action\":\"store\",\"fields\":[{\"T." + hex_name(reg) + "\":\"" + text + "\"}]}";
  if (!exchange(req, store_reply(kComplete, {{"T", "Complete"}}))) return false;
  // Remembered once the server has confirmed the store; load_all expects this text from then on.
  text_ = text;
  const std::string held = block_text(soak_.sim.block(reg));
  if (held != text) return fail("after storing \"" + text + "\" the camera holds \"" + held + "\"");
  return true;
}

// The user-defined name travels base64-encoded both ways.
bool MrpClient::store_user_name(uint32_t k) {
  // The remainder keeps the name to ten characters at most, five for "soak-" and five digits,
  // which fits the 16 bytes that load_all compares.
  const std::string name = "soak-" + std::to_string(k % 100000);
  const std::string req = "{\"action\":\"store\",\"fields\":[{\"U.0xE8\":\"b64_" +
                          base64(std::vector<uint8_t>(name.begin(), name.end())) + "\"}]}";
  if (!exchange(req, store_reply(kComplete, {{"U", "Complete"}}))) return false;
  user_name_ = name;
  const std::string held = block_text(soak_.sim.block(GIGE_REG_USER_DEF_NAME));
  if (held != name) return fail("after storing user name \"" + name + "\" the camera holds \"" + held + "\"");
  return true;
}

bool MrpClient::load_all(uint32_t k) {
  (void)k;
  const int reg = kMrpRegBase + 4 * index_;
  std::string req = "{\"action\":\"load\",\"fields\":[\"R." + hex_name(reg) +
                    "\",\"SERIAL.0xD8\",\"MODEL.0x68\",\"S." + hex_name(kStatusReg) + "\"";
  // Read before the request is sent, which works because the scratch register changes only through
  // this thread and the others stay constant. The entries must follow the order of the requested
  // fields, as the reply is compared as one text.
  Fields want = {{"R", std::to_string(soak_.sim.reg(reg))},
                 {"SERIAL", block_text(soak_.sim.block(GIGE_REG_SERIAL_NUM))},
                 {"MODEL", block_text(soak_.sim.block(GIGE_REG_MODEL_NAME))},
                 {"S", std::to_string(soak_.sim.reg(kStatusReg))}};
  if (text_register(index_)) {
    req += ",\"T." + hex_name(text_register(index_)) + "\"";
    want.emplace_back("T", text_);
  }
  if (index_ == 0) {
    // A load returns the padding too: "soak-1" is stored as 6 bytes but comes back as 16, the last
    // ten of them zero. The copy below needs a user_name_ of no more than 16 bytes.
    std::vector<uint8_t> bytes(16, 0);  // the register's whole length, zero-filled
    std::copy(user_name_.begin(), user_name_.end(), bytes.begin());
    req += ",\"U.0xE8\"";
    want.emplace_back("U", "b64_" + base64(bytes));
  }
  return load(req + "]}", kComplete, want);
}

// ---------------------------------------------------------------------------
// Listener client

bool ListenerClient::start() {
  if (!ws_.connect(kPort, proto_name(P_LISTENER))) {
    soak_.error(P_LISTENER, "client " + std::to_string(index_) + " cannot connect: " + ws_.error());
    return false;
  }
  std::string sub = R"({"action":"notify","fields":[)";
  if (all_mode()) {
    sub += "\"ALL\"";
  } else {
    // The label L<j> comes back as the element's name, and check_field reads j from its single
    // digit, so kEventRegs must not exceed 10. The comma after the last label is the one the
    // status field needs.
    for (int j = 0; j < kEventRegs; ++j) sub += "\"L" + std::to_string(j) + "." + hex_name(kEventRegBase + 4 * j) + "\",";
    sub += "\"S." + hex_name(kStatusReg) + "\"";
  }
  if (!ws_.send_text(sub + "]}")) {
    soak_.error(P_LISTENER, "client " + std::to_string(index_) + " cannot subscribe: " + ws_.error());
    return false;
  }
  ++soak_.stats[P_LISTENER].clients;
  thread_ = std::thread([this] { run(); });
  return true;
}

void ListenerClient::join() {
  if (thread_.joinable()) thread_.join();
}

bool ListenerClient::fail(const std::string& text) {
  soak_.error(P_LISTENER, "client " + std::to_string(index_) + (all_mode() ? " (ALL): " : ": ") + text);
  return false;
}

void ListenerClient::run() {
  // The short timeout bounds how long a quiet connection can keep the thread from noticing
  // Soak::stop; running into it is no error.
  ws_.set_timeout(200ms);
  while (!soak_.stop.load()) {
    WsMessage m;
    const WsResult r = ws_.recv_message(m);
    if (r == WsResult::Timeout) continue;
    if (r != WsResult::Ok) {
      // Once the soak is stopping, a closed connection is expected and not reported.
      if (!soak_.stop.load()) fail(std::string("connection lost: ") + testsupport::to_string(r));
      return;
    }
    Fields fields;
    std::string why;
    if (m.opcode != testsupport::WS_TEXT || !parse_notification(m.data, fields, why)) {
      fail(why);
      return;
    }
    if (!check(fields)) return;
    // Counted only after every element has passed, so the totals hold verified notifications.
    ++soak_.stats[P_LISTENER].notifications;
    ++notifications_;
  }
}

bool ListenerClient::check(const Fields& fields) {
  for (const auto& [name, text] : fields) {
    uint32_t value = 0;
    if (!parse_u32(text, value)) return fail("value \"" + text + "\" of " + name + " is no number");
    if (!(all_mode() ? check_all(name, value) : check_field(name, value))) return false;
  }
  return true;
}

// Subscribed fields: each changing register's values rise with every
// notification (only the latest change is sent) and never pass what the
// camera set; the status register keeps its value.
bool ListenerClient::check_field(const std::string& name, uint32_t value) {
  if (name == "S") return value == fixed_.at(kStatusReg) || fail("status register reported as " + std::to_string(value));
  if (name.size() != 2 || name[0] != 'L' || name[1] < '0' || name[1] >= '0' + kEventRegs)
    return fail("a field that was not subscribed: " + name);
  const int j = name[1] - '0';
  auto& seen = seen_[static_cast<size_t>(j)];
  // Loaded after the notification has arrived, so it is at least as new as the value being judged.
  const uint32_t set = soak_.event_value[static_cast<size_t>(j)].load();
  // With 5 seen and 8 set, 6 to 8 pass, 5 is refused as a repeat and 9 as never set. Gaps are
  // allowed, because intermediate changes may be skipped.
  if (value <= seen.load() || value > set)
    return fail(name + " = " + std::to_string(value) + " after " + std::to_string(seen.load()) +
                ", the camera's latest " + std::to_string(set));
  seen.store(value);
  return true;
}

// ALL: every element is a register change as the camera made it.
bool ListenerClient::check_all(const std::string& name, uint32_t value) {
  if (name.rfind("0x", 0) != 0) return fail("element name " + name);
  const int reg = static_cast<int>(std::strtol(name.c_str() + 2, nullptr, 16));
  // Converting back catches what strtol lets through: "0xa0" parses as 160 but returns as "0xA0",
  // and trailing characters or leading zeros differ likewise.
  if (hex_name(reg) != name) return fail("element name " + name + " is not the register in hexadecimal");
  auto within = [&](uint32_t latest) {
    return (value >= 1 && value <= latest) ||
           fail(name + " = " + std::to_string(value) + ", the latest set " + std::to_string(latest));
  };
  if (reg >= kEventRegBase && reg < kEventRegBase + 4 * kEventRegs && reg % 4 == 0) {
    // Inverts kEventRegBase + 4 * j: an offset of 8 is register 2.
    const int j = (reg - kEventRegBase) / 4;
    if (!within(soak_.event_value[static_cast<size_t>(j)].load())) return false;
    uint32_t seen = seen_[static_cast<size_t>(j)].load();
    // Only the highest value is kept and no order is demanded, unlike in check_field. Separate
    // load and store are enough, as this listener's thread is the only writer.
    if (value > seen) seen_[static_cast<size_t>(j)].store(value);
    return true;
  }
  if (reg >= kMrpRegBase && reg < kMrpRegBase + 4 * soak_.cfg.mrp && reg % 4 == 0)
    return within(soak_.mrp_value[static_cast<size_t>((reg - kMrpRegBase) / 4)].load());
  if (auto it = fixed_.find(reg); it != fixed_.end())
    return value == it->second || fail(name + " = " + std::to_string(value) + ", the camera holds " +
                                               std::to_string(it->second));
  // Checks membership only, not the order in which the values follow one another.
  auto one_of = [&](std::initializer_list<uint32_t> allowed) {
    for (uint32_t a : allowed)
      if (value == a) return true;
    return fail(name + " = " + std::to_string(value) + " was never set");
  };
  switch (reg) {
    case GIGE_REG_CAMERA_STATE: return one_of({2, 8});
    case GIGE_REG_PART_STATE: return one_of({0, 3});
    case GIGE_REG_PB_CONTROL: return one_of({0, 1});
    case GIGE_REG_LOCALSTREAM_CONTROL: return one_of({0, 1, 2, 4});
    case cssim::CSSIM_REG_DOWNLOAD: return one_of({0, 1});
    // Unlisted registers count as failures, so a soak that makes the camera change another
    // register needs a case for it here.
    default: return fail("a change of register " + name + ", which the listeners never see or nobody changed");
  }
}

// ---------------------------------------------------------------------------
// The camera changing the watched registers

void EventDriver::start() {
  thread_ = std::thread([this] {
    for (uint64_t tick = 0; !stop_.load(); ++tick) {
      const int j = static_cast<int>(tick % kEventRegs);
      change(j);
      // Ticks 7, 15, 23 and so on change the same register twice with no pause between.
      if (tick % 8 == 7) change(j);
      std::this_thread::sleep_for(std::chrono::milliseconds(soak_.cfg.event_interval_ms));
    }
  });
}

void EventDriver::change(int j) {
  auto& v = soak_.event_value[static_cast<size_t>(j)];
  // Load and store instead of an atomic increment: this relies on the driver thread being the only
  // writer.
  const uint32_t next = v.load() + 1;
  v.store(next);  // before the change: a listener never sees a value above it
  soak_.sim.set_reg(kEventRegBase + 4 * j, next);
  ++changes_;
}

// May be called repeatedly or without start(), and can wait out one event interval. The flag is
// never reset, so a stopped driver cannot be started again. Being separate from Soak::stop, it
// lets the changes end while listeners still receive.
void EventDriver::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace soak
