// Receiving and checking one streamed frame: the 12-byte header message,
// then the data message with the image header and every pixel of the
// simulated camera's test pattern, cut into fragments of 65536 image bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ws_client.h"

namespace soak {

struct FrameInfo {
  uint32_t number = 0;    // frame header
  uint32_t sequence = 0;  // image header
};

enum class FrameResult {
  Ok,
  None,  // no header within the wait: the stream is still in step
  Bad,   // received but wrong; `why` says what
  Lost,  // connection closed or failed; `why` says how
};

// Waits up to `wait` for a frame header, then up to `data_wait` for the
// data, and checks both against a camera making width x height images.
FrameResult receive_frame(testsupport::WsClient& c, uint32_t width, uint32_t height,
                          std::chrono::milliseconds wait, std::chrono::milliseconds data_wait, FrameInfo& out,
                          std::string& why);

}  // namespace soak
