// A small blocking client of an MJPEG stream (multipart/x-mixed-replace)
// over plain HTTP/1.1, for the tests of /stream.mjpeg: it sends the
// request, reads the response head, and then the parts one by one as they
// stand on the wire, and can stop reading altogether (a client that
// stalls), with a receive buffer as small as the test wants.
//
// Also: decoding a JPEG to grey pixels (TurboJPEG), and how far a decoded
// image is from the simulator's test pattern.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// One part as it came.
struct MjpegPart {
  std::string head;                            // from the boundary line to the blank line, both included
  std::map<std::string, std::string> headers;  // names in lower case
  std::string jpeg;                            // the Content-Length bytes after the head
};

class MjpegClient {
 public:
  MjpegClient() = default;
  ~MjpegClient();
  MjpegClient(const MjpegClient&) = delete;
  MjpegClient& operator=(const MjpegClient&) = delete;

  // Sets SO_RCVBUF before connecting (0: the system's).
  void set_receive_buffer(int bytes) { rcvbuf_ = bytes; }
  // Connects to 127.0.0.1:port and sends "GET target HTTP/1.1" with a Host
  // header and `headers` ("Name: value"); then reads the response head.
  // False with error() on failure; status() and header() tell the rest.
  bool open(int port, const std::string& target, const std::vector<std::string>& headers = {},
            std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int status() const { return status_; }
  std::string header(const std::string& lower_case_name) const;
  const std::string& response_head() const { return head_; }

  // The next part: the boundary line "--<boundary>\r\n", header lines, the
  // blank line, Content-Length bytes and the "\r\n" after them. False with
  // error() when it does not come whole within `timeout` or is malformed.
  bool next(MjpegPart& part, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Whether the server has ended the connection; reads and drops what it
  // sent before. Bounded by `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }
  void close();
  const std::string& error() const { return error_; }

 private:
  // Reads until `buf_` holds at least `n` bytes; false at the deadline or end.
  bool fill(size_t n, std::chrono::steady_clock::time_point deadline);
  bool fill_until(const std::string& marker, size_t& at, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int rcvbuf_ = 0;
  int status_ = 0;
  std::string head_;
  std::map<std::string, std::string> headers_;
  std::string boundary_;
  std::string buf_;
  std::string error_;
};

// Header lines "Name: value" of a head into `out` (names in lower case).
void parse_header_lines(const std::string& head, std::map<std::string, std::string>& out);

// A decoded grey image.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height
};
// Decodes `jpeg` to 8-bit grey; false when TurboJPEG cannot.
bool decode_jpeg_grey(const std::string& jpeg, GreyImage& out, std::string& error);

// The simulator's test pattern of image `seq` at `width` x `height`, each
// side divided by `scale` with a box average (partial blocks at the right
// and bottom average the pixels they have), rounded.
GreyImage scaled_pattern(uint32_t seq, uint32_t width, uint32_t height, int scale);

// The mean absolute difference of two images of one size (-1 for sizes
// that differ).
double mean_abs_error(const GreyImage& a, const GreyImage& b);

// The image number (mod 256, where the pattern repeats) whose pattern is
// nearest to `decoded`, and its mean absolute error.
struct PatternMatch {
  uint32_t seq = 0;
  double error = -1;
};
PatternMatch nearest_pattern(const GreyImage& decoded, uint32_t width, uint32_t height, int scale);

}  // namespace testsupport
