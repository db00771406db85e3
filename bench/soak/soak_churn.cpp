/*
 * Runs a background thread that keeps making brief connections to the server, one after another,
 * and checks what each one gets. A round number picks the kind of connection and, for some kinds,
 * whether it ends with a close handshake or an abrupt drop. Each round reports failures through
 * soak_.error and adds its counts to soak_.stats. The shared phase decides whether frames are
 * expected, and the shared epoch excuses a missing frame if it changed during the wait.
 */
#include "soak_churn.h"

#include "soak_frames.h"
#include "soak_replies.h"
#include "test_support.h"

namespace soak {

using namespace std::chrono_literals;
using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

void Churn::start() {
  if (soak_.cfg.churn_ms > 0) thread_ = std::thread([this] { run(); });
}

// The flag is read only between rounds, so the join waits out the exchange in progress and its
// pause. With churn_ms at 0 no thread was started, and joinable() skips the join.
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
  // Rounds 0 to 7 give false, 8 to 15 true. Case 5 inverts it, so each group of eight has one live
  // client that closes and one that drops: round 0 closes, round 5 drops.
  const bool drop = (n / 8) % 2 == 1;  // every kind both ways
  switch (n % 8) {
    case 0: return live(drop);
    case 1: return mrp();
    case 2: return playback(drop);
    case 3: return listener(true);
    case 4: return http();
    case 5: return live(!drop);
    case 6: return download();
    default: return listener(false);
  }
}

// Reports a refusal itself, so callers just return. The timeout also covers the later recv_message
// calls in mrp and listener, which set none.
bool Churn::connect(WsClient& c, Proto p) {
  c.set_timeout(soak_.bound(5000));
  if (c.connect(kPort, proto_name(p))) return true;
  soak_.error(p, "short connection refused: " + c.error());
  return false;
}

// A failed handshake still counts as churn; a round that returned early on an error never gets
// here.
void Churn::end(WsClient& c, Proto p, bool drop) {
  if (drop) {
    c.drop();
  } else {
    c.set_timeout(soak_.bound(5000));
    if (!c.close()) soak_.error(p, "short connection: close handshake failed: " + c.error());
  }
  ++soak_.stats[p].churn;
}

// In the live view phase a new client receives a whole frame soon after
// "ON"; after "OFF" the frames stop (those already under way arrive whole).
void Churn::live(bool drop) {
  WsClient c;
  if (!connect(c, P_LIVE)) return;
  // Taken before ON is sent, so a change at any point of the wait below is noticed.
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
      // A bad frame is an error whatever the epoch. No frame with a changed epoch falls through to
      // the normal ending.
      return soak_.error(P_LIVE, "short connection: " + (r == FrameResult::None ? "no frame within 5 s" : why));
    }
  }
  if (!drop) {
    if (!c.send_text(R"({"liveview":"OFF"})")) return soak_.error(P_LIVE, "short connection: cannot send OFF");
    for (int i = 0;; ++i) {
      FrameInfo f;
      std::string why;
      const FrameResult r = receive_frame(c, soak_.cfg.width, soak_.cfg.height, soak_.bound(500),
                                          soak_.bound(10000), f, why);
      if (r == FrameResult::None) break;
      if (r != FrameResult::Ok) return soak_.error(P_LIVE, "short connection after OFF: " + why);
      ++st.frames;
      ++st.verified;
      // Three late frames (i = 0 to 2) are tolerated; the fourth is an error, though already
      // counted.
      if (i == 3) return soak_.error(P_LIVE, "short connection: frames go on after OFF");
    }
  }
  end(c, P_LIVE, drop);
}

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
    // With first_frame 10 and recording 5, numbers 10 to 14 pass and 15 fails.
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

void Churn::mrp() {
  WsClient c;
  if (!connect(c, P_MRP)) return;
  std::vector<uint8_t> serial = soak_.sim.block(0xD8);
  std::string text(serial.begin(), serial.end());
  // Cuts the padding at the first NUL; without one, find gives npos and the whole block stays.
  text = text.substr(0, text.find('\0'));
  if (!c.send_text(R"({"action":"load","fields":["SERIAL.0xD8"]})")) return soak_.error(P_MRP, "short connection: send");
  WsMessage m;
  unsigned sn = 0;
  // The order matters: reply_sn must fill sn before load_reply builds the expected text from it.
  if (c.recv_message(m) != WsResult::Ok || !reply_sn(m.data, "load", sn) ||
      m.data != load_reply(sn, pkginfo(1, "Complete"), {{"SERIAL", text}}))
    return soak_.error(P_MRP, "short connection: reply " + m.data);
  ++soak_.stats[P_MRP].requests;
  end(c, P_MRP, false);
}

// The camera changes a watched register every event interval, so a new
// ALL subscriber hears of something soon.
void Churn::listener(bool subscribe) {
  WsClient c;
  if (!connect(c, P_LISTENER)) return;
  if (subscribe) {
    if (!c.send_text(R"({"action":"notify","fields":["ALL"]})"))
      return soak_.error(P_LISTENER, "short connection: send");
    WsMessage m;
    Fields fields;
    // Stands when receiving fails; parse_notification can replace it.
    std::string why = "no notification within 5 s";
    if (c.recv_message(m) != WsResult::Ok || !parse_notification(m.data, fields, why))
      return soak_.error(P_LISTENER, "short connection: " + why);
    ++soak_.stats[P_LISTENER].notifications;
  }
  end(c, P_LISTENER, !subscribe);
}

// Uses neither connect nor end, so it counts its own churn.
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
  // Skips the round rather than stall all churn on a held mutex. Declared before the client, the
  // lock outlives it.
  std::unique_lock<std::mutex> lock(soak_.download_mutex, std::try_to_lock);
  if (!lock.owns_lock() || soak_.current_phase() == Phase::DOWNLOAD) return;
  WsClient c;
  // Avoids Churn::connect, which would report the first refusal as an error.
  if (!testsupport::wait_until([&] { return c.connect(kPort, proto_name(P_DOWNLOAD)); }, soak_.bound(10000)))
    return soak_.error(P_DOWNLOAD, "short connection refused for 10 s: " + c.error());
  FrameInfo f;
  std::string why;
  if (receive_frame(c, soak_.cfg.width, soak_.cfg.height, soak_.bound(200), soak_.bound(10000), f, why) !=
      FrameResult::None)
    return soak_.error(P_DOWNLOAD, "short connection received something outside download mode");
  end(c, P_DOWNLOAD, false);
}

}  // namespace soak
