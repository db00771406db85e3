/*
 * Reads one frame as two WebSocket messages and checks it against the picture the simulated camera
 * must have produced. receive_frame() reads both messages, then has fragments_right() check how
 * the data was cut and content_right() check the image header and pixels. The size checks come
 * first because the later steps index into the data without testing its length again. The text in
 * why is set for Bad and Lost and left alone for Ok and None.
 */
#include "soak_frames.h"

#include <algorithm>

#include "sim_image.h"

namespace soak {

using testsupport::WsClient;
using testsupport::WsMessage;
using testsupport::WsResult;

namespace {

constexpr size_t kFragmentImageBytes = 65536;  // image bytes per fragment of the data message

// Most significant byte first: 00 01 00 10 gives 65552. The cast stops a negative char from
// spreading its sign bits over v. The caller must ensure that four bytes exist at the offset.
uint32_t be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// A timeout gets here only from the data message, since a missing header is returned as None
// before. The connection is then still open but the frame is incomplete, hence Bad and not Lost.
FrameResult lost(WsResult r, const WsClient& c, const char* what, std::string& why) {
  why = std::string(what) + ": " + testsupport::to_string(r) + (c.error().empty() ? "" : " " + c.error());
  return r == WsResult::Timeout ? FrameResult::Bad : FrameResult::Lost;
}

// Fragments: one per 65536 image bytes; the first holds the image header and up to
// 65536 image bytes, each later one up to 65536 image bytes.
bool fragments_right(const WsMessage& data, size_t pixels, std::string& why) {
  // Rounds up: 307200 image bytes need 5 fragments, four of 65536 and a last one of 45056. With no
  // image bytes, one fragment is still expected for the header.
  const size_t want = std::max<size_t>(1, (pixels + kFragmentImageBytes - 1) / kFragmentImageBytes);
  if (data.frames.size() != want) {
    why = std::to_string(data.frames.size()) + " fragments, expected " + std::to_string(want);
    return false;
  }
  size_t left = pixels;
  for (size_t i = 0; i < data.frames.size(); ++i) {
    const size_t image_bytes = std::min(left, kFragmentImageBytes);
    const size_t expected = image_bytes + (i == 0 ? cssim::SIM_IMAGE_HEADER_SIZE : 0);
    if (data.frames[i].payload.size() != expected) {
      why = "fragment " + std::to_string(i) + " has " + std::to_string(data.frames[i].payload.size()) +
            " bytes, expected " + std::to_string(expected);
      return false;
    }
    left -= image_bytes;
  }
  return true;
}

bool content_right(const std::string& bytes_text, uint32_t width, uint32_t height, FrameInfo& out,
                   std::string& why) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(bytes_text.data());
  cssim::SimImageHeader h;
  if (!cssim::decode_sim_header(bytes, bytes_text.size(), h) || h.width != width || h.height != height ||
      h.pixel_format != cssim::SIM_PIXEL_GREY8) {
    why = "bad image header in frame " + std::to_string(out.number);
    return false;
  }
  // Stored before the pixel check, so the caller has it even for a bad picture. It also selects
  // the pattern to compare with.
  out.sequence = h.sequence;
  const size_t pixels = cssim::sim_image_bytes(width, height);
  // The result is the index of a wrong pixel, or the pixel count when all match.
  const size_t bad = cssim::sim_pattern_mismatch(h.sequence, width, height, 0,
                                                 bytes + cssim::SIM_IMAGE_HEADER_SIZE, pixels);
  if (bad != pixels) {
    why = "frame " + std::to_string(out.number) + " (image " + std::to_string(h.sequence) + "): pixel " +
          std::to_string(bad) + " wrong";
    return false;
  }
  return true;
}

}  // namespace

FrameResult receive_frame(WsClient& c, uint32_t width, uint32_t height, std::chrono::milliseconds wait,
                          std::chrono::milliseconds data_wait, FrameInfo& out, std::string& why) {
  c.set_timeout(wait);
  WsMessage header;
  WsResult r = c.recv_message(header);
  if (r == WsResult::Timeout) return FrameResult::None;
  if (r != WsResult::Ok) return lost(r, c, "frame header", why);
  // Exactly 12 bytes in one fragment are required, which keeps the reads at offsets 4 and 8 in
  // range.
  if (header.opcode != testsupport::WS_BINARY || header.frames.size() != 1 || header.data.size() != 12 ||
      header.data.compare(0, 4, "MOvr") != 0) {
    why = "not a frame header: opcode " + std::to_string(header.opcode) + ", " +
          std::to_string(header.data.size()) + " bytes";
    return FrameResult::Bad;
  }
  const uint32_t length = be32(header.data, 4);
  out.number = be32(header.data, 8);
  const size_t pixels = cssim::sim_image_bytes(width, height);
  if (length != cssim::SIM_IMAGE_HEADER_SIZE + pixels) {
    why = "frame " + std::to_string(out.number) + ": length " + std::to_string(length);
    return FrameResult::Bad;
  }
  c.set_timeout(data_wait);
  WsMessage data;
  r = c.recv_message(data);
  if (r != WsResult::Ok) return lost(r, c, "frame data", why);
  // Equality with length, already checked against the image size, guarantees that content_right()
  // finds the header and all pixels present.
  if (data.opcode != testsupport::WS_BINARY || data.data.size() != length) {
    why = "frame " + std::to_string(out.number) + ": data message of " + std::to_string(data.data.size()) +
          " bytes, opcode " + std::to_string(data.opcode);
    return FrameResult::Bad;
  }
  if (!fragments_right(data, pixels, why)) {
    why = "frame " + std::to_string(out.number) + ": " + why;
    return FrameResult::Bad;
  }
  return content_right(data.data, width, height, out, why) ? FrameResult::Ok : FrameResult::Bad;
}

}  // namespace soak
