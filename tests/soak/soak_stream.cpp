#include "soak_stream.h"

#include "cs_sim_camera.h"
#include "lssm.h"
#include "soak_frames.h"
#include "test_support.h"

namespace soak {

using namespace std::chrono_literals;
using testsupport::WsClient;

bool StreamClient::start() {
  const char* protocol = proto_name(proto_);
  if (!ws_.connect(kPort, protocol)) {
    soak_.error(proto_, "client " + std::to_string(index_) + " cannot connect: " + ws_.error());
    return false;
  }
  if (proto_ == P_LIVE && !ws_.send_text(R"({"liveview":"ON"})")) {
    soak_.error(proto_, "client " + std::to_string(index_) + " cannot ask for live view: " + ws_.error());
    return false;
  }
  ++soak_.stats[proto_].clients;
  thread_ = std::thread([this] { run(); });
  return true;
}

void StreamClient::join() {
  if (thread_.joinable()) thread_.join();
}

void StreamClient::run() {
  ProtoStats& st = soak_.stats[proto_];
  const std::string who = "client " + std::to_string(index_) + ": ";
  while (!soak_.stop.load()) {
    const uint32_t epoch = soak_.epoch.load();
    FrameInfo f;
    std::string why;
    const FrameResult r =
        receive_frame(ws_, soak_.cfg.width, soak_.cfg.height, 200ms, soak_.bound(10000), f, why);
    if (r == FrameResult::None) continue;
    if (r == FrameResult::Ok) ++st.frames;
    if (r == FrameResult::Lost && soak_.stop.load()) return;
    if (r != FrameResult::Ok) {
      if (r == FrameResult::Bad) ++st.frames;
      soak_.error(proto_, who + why);
      return;
    }
    if (!in_order(f, epoch)) return;
    ++st.verified;
    ++frames_;
  }
}

// Live view: frame numbers rising while the camera stays in live view (a
// client that falls behind skips to the newest frame; a mode change may end
// a frame's transfer), image numbers always rising.
// Playback: recorded images, numbered as the ring numbers them.
bool StreamClient::in_order(const FrameInfo& f, uint32_t epoch) {
  const std::string who = "client " + std::to_string(index_) + ": ";
  if (proto_ == P_LIVE) {
    if (last_number_ != 0 && epoch == last_epoch_ && f.number <= last_number_) {
      soak_.error(proto_, who + "frame " + std::to_string(f.number) + " after " + std::to_string(last_number_));
      return false;
    }
    if (f.sequence <= last_sequence_) {
      soak_.error(proto_, who + "image " + std::to_string(f.sequence) + " after " + std::to_string(last_sequence_));
      return false;
    }
  } else {
    const auto first = static_cast<uint32_t>(soak_.cfg.first_frame);
    if (f.number != f.sequence || f.number < first || f.number >= first + soak_.cfg.recording) {
      soak_.error(proto_, who + "frame " + std::to_string(f.number) + " holds image " +
                              std::to_string(f.sequence) + ", not a recorded one");
      return false;
    }
  }
  last_number_ = f.number;
  last_sequence_ = f.sequence;
  last_epoch_ = epoch;
  return true;
}

namespace {

bool download_images(Soak& soak, WsClient& c) {
  ProtoStats& st = soak.stats[P_DOWNLOAD];
  const auto first = static_cast<uint32_t>(soak.cfg.first_frame);
  for (uint32_t i = 0; i < soak.cfg.recording; ++i) {
    FrameInfo f;
    std::string why;
    const FrameResult r =
        receive_frame(c, soak.cfg.width, soak.cfg.height, soak.bound(10000), soak.bound(10000), f, why);
    if (r == FrameResult::None) why = "no image within the bound";
    if (r != FrameResult::None && r != FrameResult::Lost) ++st.frames;
    if (r != FrameResult::Ok) {
      soak.error(P_DOWNLOAD, "image " + std::to_string(i) + " of the recording: " + why);
      return false;
    }
    if (f.number != first + i || f.sequence != first + i) {
      soak.error(P_DOWNLOAD, "image " + std::to_string(i) + " of the recording arrived as frame " +
                                 std::to_string(f.number) + " holding image " + std::to_string(f.sequence));
      return false;
    }
    ++st.verified;
  }
  // The recording once, nothing after it.
  FrameInfo extra;
  std::string why;
  if (receive_frame(c, soak.cfg.width, soak.cfg.height, soak.bound(300), soak.bound(10000), extra, why) !=
      FrameResult::None) {
    soak.error(P_DOWNLOAD, "more than the recording arrived");
    return false;
  }
  return true;
}

}  // namespace

bool run_download_session(Soak& soak) {
  WsClient c;
  // The previous session's client may still be closing on the server.
  if (!testsupport::wait_until([&] { return c.connect(kPort, proto_name(P_DOWNLOAD)); }, soak.bound(10000))) {
    soak.error(P_DOWNLOAD, "download client refused for 10 s: " + c.error());
    return false;
  }
  // A second client is turned away: refused at the upgrade, or upgraded
  // and closed at once with a reason.
  WsClient second;
  if (second.connect(kPort, proto_name(P_DOWNLOAD)) && !second.turned_away(soak.bound(5000))) {
    soak.error(P_DOWNLOAD, "a second download client was accepted");
    return false;
  }
  soak.sim.set_reg(cssim::CSSIM_REG_DOWNLOAD, 1);
  const bool ok = download_images(soak, c);
  // Leaving download mode makes the next download start from the first
  // image. The camera follows the register's level, not its changes: the
  // next session may set it again only once the camera has seen it cleared.
  soak.sim.set_reg(cssim::CSSIM_REG_DOWNLOAD, 0);
  if (!testsupport::wait_until([&] { return soak.sim.camera()->ring_mode() != LSSM_MODE_DOWNLOAD; },
                               soak.bound(5000))) {
    soak.error(P_DOWNLOAD, "the camera stayed in download mode for 5 s");
    return false;
  }
  c.set_timeout(soak.bound(5000));
  if (ok && !c.close()) {
    soak.error(P_DOWNLOAD, "closing the download client: " + c.error());
    return false;
  }
  if (ok) ++soak.stats[P_DOWNLOAD].clients;
  return ok;
}

}  // namespace soak
