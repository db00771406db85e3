/*
 * Opens short connections to the server one after another on a background thread, picks the kind
 * of each from a running counter and checks what comes back. The WebSocket kinds connect, do a
 * small exchange and finish in end(), which closes or drops the socket and counts the connection.
 * A failed check goes to soak_.error() and leaves early, so that connection misses the churn
 * count. Counters, phase and epoch live in the shared Soak object; the phase can change during a
 * wait, and a changed epoch is what excuses a missing frame.
 */
#include "soak_churn.h"

#include "soak_frames.h"
#include "soak_replies.h"
#include "test_support.h"

namespace soak {

namespace {
// Keeps the bytes before the first NUL: 'A', 'B', 0, 0 gives "AB". Without a NUL, find() returns
// npos and the whole block is kept.
std::string block_text(const std::vector<uint8_t>& bytes) {
  std::string s(bytes.begin(), bytes.end());
  return s.substr(0, s.find('\0'));
}
}  // namespace

using namespace std::chrono_literals;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

// With churn_ms at zero or below no thread is made, and stop() then has nothing to join. stop_ is
// never reset, so a start() after stop() would run no connection.
void Churn::start() {
  if (soak_.cfg.churn_ms > 0) thread_ = std::thread([this] { run(); });
}

// Waits for the connection under way and the sleep after it, since run() reads the flag only
// between connections. A second call, such as the destructor's, finds the thread no longer
// joinable.
void Churn::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void Churn::run() {
  for (uint64_t n = 0; !stop_.load(); ++n) {
    one(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(soak_.cfg.churn_ms));
  }
}

void Churn::one(uint64_t n) {
  // The tens digit flips the flag: n = 3 gives listener(true, false), n = 13 gives listener(true,
  // true), and n = 23 is back to false.
  const bool odd = (n / 10) % 2 == 1;  // every kind both ways
  switch (n % 10) {
    case 0: return live(odd);
    case 1: return mrp();
    case 2: return playback(odd);
    case 3: return listener(true, odd);
    case 4: return http();
    case 5: return live(!odd);
    case 6: return download();
    case 7: return live_pause();
    case 8: return listener(true, !odd);
    default: return listener(false, odd);
  }
}

// Reports its own failure, so callers just return when it is false.
bool Churn::connect(WsClient& c, Proto p) {
  c.set_timeout(soak_.bound(5000));
  if (c.connect(kPort, proto_name(p))) return true;
  soak_.error(p, "short connection refused: " + c.error());
  return false;
}

void Churn::end(WsClient& c, Proto p, bool drop) {
  if (drop) {
    c.drop();
  } else {
    // receive_frame() leaves its last wait set on the client, as short as 200 ms after download(),
    // so the handshake gets its own limit.
    c.set_timeout(soak_.bound(5000));
    // libwebsockets ends a connection without answering its close frame
    // when the frame arrives while part of an earlier write is still
    // buffered in the library, as happens to a streaming client in
    // mid-frame. Counted, not an error: the program cannot answer there.
    const bool streaming = p == P_LIVE || p == P_PLAYBACK;
    if (!c.close()) {
      if (streaming && c.error() == "closed without a close frame")
        ++soak_.unanswered_closes;
      else
        soak_.error(p, "short connection: close handshake failed: " + c.error());
    }
  }
  ++soak_.stats[p].churn;
}

// In the live view phase a new client receives a whole frame soon after
// "ON"; after "OFF" the frames stop (those already under way arrive whole).
void Churn::live(bool drop) {
  WsClient c;
  if (!connect(c, P_LIVE)) return;
  // Read before waiting for the frame: if none comes and the epoch has moved meanwhile, the phase
  // change explains it and the connection still ends normally.
  const uint32_t epoch = soak_.epoch.load();
  if (!c.send_text(R"({"liveview":"ON"})")) return soak_.error(P_LIVE, "short connection: cannot send ON");
  ProtoStats& st = soak_.stats[P_LIVE];
  if (soak_.current_phase() == Phase::LIVE) {
    FrameInfo f;
    std::string why;
    const FrameResult r = receive_frame(c, soak_.cfg.width, soak_.cfg.height, soak_.bound(5000),
                                        soak_.bound(10000), f, why);
    if (r == FrameResult::Ok) {
      ++st.frames;
      ++st.verified;
    } else if (r != FrameResult::None || soak_.epoch.load() == epoch) {
      // receive_frame() leaves why empty for None, so that case gets its text here. Bad and Lost
      // are errors even when the epoch has moved.
      return soak_.error(P_LIVE, "short connection: " + (r == FrameResult::None ? "no frame within 5 s" : why));
    }
  }
  if (!drop) {
    if (!c.send_text(R"({"liveview":"OFF"})")) return soak_.error(P_LIVE, "short connection: cannot send OFF");
    // Ends at the first 500 ms without a frame header. Up to three whole frames may still arrive
    // after "OFF"; a fourth, at i == 3, is an error.
    for (int i = 0;; ++i) {
      FrameInfo f;
      std::string why;
      const FrameResult r = receive_frame(c, soak_.cfg.width, soak_.cfg.height, soak_.bound(500),
                                          soak_.bound(10000), f, why);
      if (r == FrameResult::None) break;
      if (r != FrameResult::Ok) return soak_.error(P_LIVE, "short connection after OFF: " + why);
      ++st.frames;
      ++st.verified;
      if (i == 3) return soak_.error(P_LIVE, "short connection: frames go on after OFF");
    }
  }
  end(c, P_LIVE, drop);
}

// "OFF" and "ON" at once: the client goes on receiving whole frames, in
// order, whether the server saw it between frames or in mid-frame.
void Churn::live_pause() {
  if (soak_.current_phase() != Phase::LIVE) return;
  WsClient c;
  if (!connect(c, P_LIVE)) return;
  const uint32_t epoch = soak_.epoch.load();
  ProtoStats& st = soak_.stats[P_LIVE];
  if (!c.send_text(R"({"liveview":"ON"})")) return soak_.error(P_LIVE, "short connection: cannot send ON");
  // Numbers must rise strictly but may skip: 5 then 9 passes, 5 then 5 fails. Starting from 0 also
  // rejects a first frame numbered 0.
  uint32_t last = 0;
  for (int i = 0; i < 3; ++i) {
    FrameInfo f;
    std::string why;
    const FrameResult r = receive_frame(c, soak_.cfg.width, soak_.cfg.height, soak_.bound(5000),
                                        soak_.bound(10000), f, why);
    if (r == FrameResult::None && soak_.epoch.load() != epoch) break;  // the camera left live view
    if (r != FrameResult::Ok)
      return soak_.error(P_LIVE, "short connection, OFF and ON: " + (r == FrameResult::None ? "no frame within 5 s" : why));
    if (f.number <= last)
      return soak_.error(P_LIVE, "short connection, OFF and ON: frame " + std::to_string(f.number) + " after " +
                                     std::to_string(last));
    last = f.number;
    ++st.frames;
    ++st.verified;
    // Sent once, after the first frame, so the two frames that follow show that the stream
    // survived the pair.
    if (i == 0 && (!c.send_text(R"({"liveview":"OFF"})") || !c.send_text(R"({"liveview":"ON"})")))
      return soak_.error(P_LIVE, "short connection: cannot send OFF and ON");
  }
  end(c, P_LIVE, false);
}

// Sends no request: during the playback phase, connecting alone must bring a frame.
void Churn::playback(bool drop) {
  WsClient c;
  if (!connect(c, P_PLAYBACK)) return;
  const uint32_t epoch = soak_.epoch.load();
  if (soak_.current_phase() == Phase::PLAYBACK) {
    FrameInfo f;
    std::string why;
    const FrameResult r = receive_frame(c, soak_.cfg.width, soak_.cfg.height, soak_.bound(5000),
                                        soak_.bound(10000), f, why);
    const auto first = static_cast<uint32_t>(soak_.cfg.first_frame);
    // A recorded image carries the same number in the frame header and the image header, within a
    // half-open range: with first_frame 1 and recording 20, numbers 1 to 20 pass and 21 fails.
    if (r == FrameResult::Ok && (f.number != f.sequence || f.number < first || f.number >= first + soak_.cfg.recording))
      return soak_.error(P_PLAYBACK, "short connection: frame " + std::to_string(f.number) + " is no recorded image");
    if (r == FrameResult::Ok) {
      ++soak_.stats[P_PLAYBACK].frames;
      ++soak_.stats[P_PLAYBACK].verified;
    } else if (r != FrameResult::None || soak_.epoch.load() == epoch) {
      return soak_.error(P_PLAYBACK, "short connection: " + (r == FrameResult::None ? "no frame within 5 s" : why));
    }
  }
  end(c, P_PLAYBACK, drop);
}

// Two loads sent together: both are answered, in either order (the server
// answers waiting requests in its slot order).
void Churn::mrp() {
  WsClient c;
  if (!connect(c, P_MRP)) return;
  // The expected values come from the simulator's own memory, so the replies are compared with
  // what the camera holds.
  const std::string serial = block_text(soak_.sim.block(0xD8));
  const std::string model = block_text(soak_.sim.block(0x68));
  if (!c.send_text(R"({"action":"load","fields":["SERIAL.0xD8"]})") ||
      !c.send_text(R"({"action":"load","fields":["MODEL.0x68"]})"))
    return soak_.error(P_MRP, "short connection: send");
  bool got_serial = false, got_model = false;
  for (int i = 0; i < 2; ++i) {
    WsMessage m;
    unsigned sn = 0;
    if (c.recv_message(m) != WsResult::Ok || !reply_sn(m.data, "load", sn))
      return soak_.error(P_MRP, "short connection: reply " + m.data);
    // sn is taken from the reply itself and put into the expected text, so its value is not
    // checked here, while everything else must match exactly.
    const bool serial_reply = m.data == load_reply(sn, pkginfo(1, "Complete"), {{"SERIAL", serial}});
    const bool model_reply = m.data == load_reply(sn, pkginfo(1, "Complete"), {{"MODEL", model}});
    // Each reply is accepted once. A second SERIAL reply fails because got_serial is already set
    // and it is no MODEL reply, so two passes through the loop mean both loads were answered.
    if ((!serial_reply || got_serial) && (!model_reply || got_model))
      return soak_.error(P_MRP, "short connection: reply " + m.data);
    got_serial = got_serial || serial_reply;
    got_model = got_model || model_reply;
    ++soak_.stats[P_MRP].requests;
  }
  end(c, P_MRP, false);
}

// The camera changes a watched register every event interval, so a new
// ALL subscriber hears of something soon. A second subscription on the same
// connection replaces the first: after the first notification in the new
// form, none in the old one.
void Churn::listener(bool subscribe, bool resubscribe) {
  // Without subscribe the client only connects and drops the socket, and resubscribe has no
  // effect; subscribers end with a close handshake.
  WsClient c;
  if (!connect(c, P_LISTENER)) return;
  if (subscribe) {
    if (!c.send_text(R"({"action":"notify","fields":["ALL"]})"))
      return soak_.error(P_LISTENER, "short connection: send");
    Fields fields;
    std::string why;
    if (!notification(c, fields, why)) return soak_.error(P_LISTENER, "short connection: " + why);
    if (resubscribe && !replace_subscription(c)) return;
  }
  end(c, P_LISTENER, !subscribe);
}

// Reports nothing itself: it fills why, and the caller adds its own prefix. The timeout is set on
// every call, so each notification gets the full wait.
bool Churn::notification(WsClient& c, Fields& fields, std::string& why) {
  WsMessage m;
  c.set_timeout(soak_.bound(5000));
  if (c.recv_message(m) != WsResult::Ok) {
    why = "no notification within 5 s";
    return false;
  }
  if (!parse_notification(m.data, fields, why)) return false;
  ++soak_.stats[P_LISTENER].notifications;
  return true;
}

bool Churn::replace_subscription(WsClient& c) {
  if (!c.send_text(R"({"action":"notify","fields":["F.0xB100"]})")) {
    soak_.error(P_LISTENER, "short connection: send");
    return false;
  }
  bool replaced = false;
  // Old-form notifications may come until the first new one. Old, new, new passes; new, old fails
  // at once; three old ones fail after the loop.
  for (int i = 0; i < 3; ++i) {
    Fields fields;
    std::string why;
    if (!notification(c, fields, why)) {
      soak_.error(P_LISTENER, "short connection, second subscription: " + why);
      return false;
    }
    // ALL was asked for first and a single F register second, so exactly one field named F marks
    // the new subscription.
    const bool new_form = fields.size() == 1 && fields[0].first == "F";
    if (replaced && !new_form) {
      soak_.error(P_LISTENER, "short connection: the first subscription still sends after the second");
      return false;
    }
    replaced = replaced || new_form;
  }
  if (!replaced) soak_.error(P_LISTENER, "short connection: the second subscription never took effect");
  return replaced;
}

// Does not pass through end(), so it raises the churn count itself, and only for a correct answer.
void Churn::http() {
  const testsupport::HttpResponse r = testsupport::http_get(kPort, "/index.html", soak_.bound(5000));
  if (r.status != 200 || r.body != kIndexHtml)
    return soak_.error(P_HTTP, "GET /index.html: status " + std::to_string(r.status) + " " + r.error);
  ++soak_.stats[P_HTTP].requests;
  ++soak_.stats[P_HTTP].churn;
}

// Outside the download phase a download client is accepted (the previous
// one may still be closing on the server) and receives nothing.
void Churn::download() {
  // Run::download_phase() holds this mutex for its whole phase, so a failed try_lock skips the
  // turn instead of stalling the churn. Holding it here keeps that phase from starting until this
  // connection has ended. The phase is tested as well because it stays DOWNLOAD after the mutex is
  // released, until the next change.
  std::unique_lock<std::mutex> lock(soak_.download_mutex, std::try_to_lock);
  if (!lock.owns_lock() || soak_.current_phase() == Phase::DOWNLOAD) return;
  WsClient c;
  if (!testsupport::wait_until([&] { return c.connect(kPort, proto_name(P_DOWNLOAD)); }, soak_.bound(10000)))
    return soak_.error(P_DOWNLOAD, "short connection refused for 10 s: " + c.error());
  FrameInfo f;
  std::string why;
  // Silence for 200 ms is the wanted result; even a correct frame is an error here.
  if (receive_frame(c, soak_.cfg.width, soak_.cfg.height, soak_.bound(200), soak_.bound(10000), f, why) !=
      FrameResult::None)
    return soak_.error(P_DOWNLOAD, "short connection received something outside download mode");
  end(c, P_DOWNLOAD, false);
}

}  // namespace soak
