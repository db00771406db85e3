/*
 * Reads a multipart JPEG stream from a blocking loopback socket and measures decoded images
 * against the simulator's pattern. open() sends the request, cuts the response head off the front
 * of buf_ and keeps the boundary; next() then cuts one part at a time off the same buffer, so
 * bytes received beyond the current item wait there for the next call. Each of these calls turns
 * its timeout into one deadline that all its reads share. The image functions stand apart from the
 * socket: decode_jpeg_grey() yields the pixels that nearest_pattern() matches to an image number.
 */
#include "mjpeg_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sim_image.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  // The inner cast matters: std::tolower is undefined for the negative values a signed char gives
  // for bytes above 0x7F.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll() takes a negative timeout as "wait forever".
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

void parse_header_lines(const std::string& head, std::map<std::string, std::string>& out) {
  size_t at = 0;
  while (at < head.size()) {
    size_t eol = head.find("\r\n", at);
    // A last line without CRLF still counts; at then lands past the end and the loop stops.
    if (eol == std::string::npos) eol = head.size();
    const std::string line = head.substr(at, eol - at);
    at = eol + 2;
    const size_t colon = line.find(':');
    // Skips the blank line and anything else without a colon. When a name repeats, the later value
    // replaces the earlier one.
    if (colon == std::string::npos) continue;
    const size_t v = line.find_first_not_of(' ', colon + 1);
    out[lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
  }
}

MjpegClient::~MjpegClient() { close(); }

void MjpegClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close() harmless, such as the destructor's after an explicit one.
  fd_ = -1;
}

// `n` is the total wanted in buf_, not an amount to add: with enough buffered already, the socket
// is not touched. One recv() may bring more than asked for, and the surplus stays.
bool MjpegClient::fill(size_t n, Clock::time_point deadline) {
  while (buf_.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      error_ = "timed out after " + std::to_string(buf_.size()) + " of " + std::to_string(n) + " bytes";
      return false;
    }
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error_ = "the server closed the connection";
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

// On success `at` is the marker's offset in buf_, and nothing has been removed yet.
bool MjpegClient::fill_until(const std::string& marker, size_t& at, Clock::time_point deadline) {
  for (;;) {
    at = buf_.find(marker);
    if (at != std::string::npos) return true;
    if (buf_.size() > 65536) {
      error_ = "no \"" + marker + "\" in the first 64 KiB";
      return false;
    }
    // One byte more than now means "wait for any new data", after which the search runs again.
    if (!fill(buf_.size() + 1, deadline)) return false;
  }
}

bool MjpegClient::open(int port, const std::string& target, const std::vector<std::string>& headers,
                       std::chrono::milliseconds timeout) {
  close();
  // Leftover bytes of an earlier connection would otherwise be read as this response's head.
  buf_.clear();
  const auto deadline = Clock::now() + timeout;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return error_ = "socket", false;
  // Has to come before connect(), since TCP settles its window scaling in the handshake.
  if (rcvbuf_ > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf_, sizeof rcvbuf_);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return error_ = "connect", false;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  req += "\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process. A short send counts as failure too.
  if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    return error_ = "send", false;
  size_t end = 0;
  if (!fill_until("\r\n\r\n", end, deadline)) return false;
  head_ = buf_.substr(0, end + 4);
  buf_.erase(0, end + 4);
  if (head_.rfind("HTTP/1.1 ", 0) != 0) return error_ = "no status line: " + head_, false;
  // Skips the 9 characters of "HTTP/1.1 "; atoi stops at the next blank, so "HTTP/1.1 404 Not
  // Found" gives 404. Such a status is still a successful open().
  status_ = std::atoi(head_.c_str() + 9);
  headers_.clear();
  parse_header_lines(head_.substr(head_.find("\r\n") + 2), headers_);
  const std::string type = header("content-type");
  const size_t b = type.find("boundary=");
  boundary_ = b == std::string::npos ? "" : type.substr(b + 9);
  return true;
}

std::string MjpegClient::header(const std::string& lower_case_name) const {
  const auto it = headers_.find(lower_case_name);
  return it == headers_.end() ? "" : it->second;
}

bool MjpegClient::next(MjpegPart& part, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string start = "--" + boundary_ + "\r\n";
  if (boundary_.empty()) return error_ = "the response names no boundary", false;
  if (!fill(start.size(), deadline)) return false;
  if (buf_.compare(0, start.size(), start) != 0) return error_ = "a part does not start with " + start, false;
  size_t end = 0;
  if (!fill_until("\r\n\r\n", end, deadline)) return false;
  part.head = buf_.substr(0, end + 4);
  part.headers.clear();
  // The boundary line is left out, as a colon in it would make it look like a header.
  parse_header_lines(part.head.substr(start.size()), part.headers);
  const std::string length = part.headers["content-length"];
  char* stop = nullptr;
  const unsigned long n = std::strtoul(length.c_str(), &stop, 10);
  // The empty check is needed besides *stop, because strtoul on "" also stops at the terminating
  // zero.
  if (length.empty() || *stop != '\0') return error_ = "no Content-Length in " + part.head, false;
  // For "--b\r\nContent-Length: 3\r\n\r\n" end is 22, so the JPEG starts at 26, its CRLF at 29,
  // and total is 31.
  const size_t total = end + 4 + n + 2;
  if (!fill(total, deadline)) return false;
  if (buf_.compare(end + 4 + n, 2, "\r\n") != 0) return error_ = "a part's JPEG is not followed by CRLF", false;
  part.jpeg = buf_.substr(end + 4, n);
  // Only a whole, well-formed part is removed, so after a timeout another call starts again at the
  // same part.
  buf_.erase(0, total);
  return true;
}

// What it reads bypasses buf_ and is lost to next(), so call it when no further parts are wanted.
bool MjpegClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // A connection error such as a reset counts as closed, like an orderly end.
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

bool decode_jpeg_grey(const std::string& jpeg, GreyImage& out, std::string& error) {
  tjhandle h = tjInitDecompress();
  if (h == nullptr) return error = "tjInitDecompress", false;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  int w = 0, hgt = 0, sub = 0, space = 0;
  bool ok = tjDecompressHeader3(h, data, size, &w, &hgt, &sub, &space) == 0;
  if (ok) {
    out.width = w;
    out.height = hgt;
    out.pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(hgt), 0);
    // The pitch equals the width, so rows lie without padding, as GreyImage expects.
    ok = tjDecompress2(h, data, size, out.pixels.data(), w, w, hgt, TJPF_GRAY, 0) == 0;
  }
  // Fetch the message before tjDestroy(), which frees the handle it belongs to.
  if (!ok) error = tjGetErrorStr2(h);
  tjDestroy(h);
  return ok;
}

GreyImage scaled_pattern(uint32_t seq, uint32_t width, uint32_t height, int scale) {
  const auto s = static_cast<uint32_t>(scale);
  GreyImage g;
  // Rounds up: width 10 at scale 4 gives 3 columns, the last averaging just 2 source columns.
  // `scale` must be at least 1.
  g.width = static_cast<int>((width + s - 1) / s);
  g.height = static_cast<int>((height + s - 1) / s);
  g.pixels.resize(static_cast<size_t>(g.width) * static_cast<size_t>(g.height));
  for (uint32_t oy = 0; oy < static_cast<uint32_t>(g.height); ++oy)
    for (uint32_t ox = 0; ox < static_cast<uint32_t>(g.width); ++ox) {
      uint32_t sum = 0, n = 0;
      for (uint32_t y = oy * s; y < std::min(height, oy * s + s); ++y)
        for (uint32_t x = ox * s; x < std::min(width, ox * s + s); ++x, ++n) sum += cssim::sim_pixel(seq, x, y);
      // Adding n / 2 rounds to nearest: a sum of 7 over 4 pixels gives (7 + 2) / 4 = 2, not 1.
      g.pixels[oy * static_cast<uint32_t>(g.width) + ox] = static_cast<uint8_t>((sum + n / 2) / n);
    }
  return g;
}

double mean_abs_error(const GreyImage& a, const GreyImage& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.empty()) return -1;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
  return sum / static_cast<double>(a.pixels.size());
}

PatternMatch nearest_pattern(const GreyImage& decoded, uint32_t width, uint32_t height, int scale) {
  // A few sample points pick the likely image numbers; the whole image
  // then decides among them.
  const auto s = static_cast<uint32_t>(scale);
  // One output pixel computed as scaled_pattern() does it; the two must stay in step, or the rough
  // ranking misleads.
  auto expected_at = [&](uint32_t seq, uint32_t ox, uint32_t oy) {
    uint32_t sum = 0, n = 0;
    for (uint32_t y = oy * s; y < std::min(height, oy * s + s); ++y)
      for (uint32_t x = ox * s; x < std::min(width, ox * s + s); ++x, ++n) sum += cssim::sim_pixel(seq, x, y);
    return static_cast<int>((sum + n / 2) / n);
  };
  if (decoded.width <= 0 || decoded.height <= 0) return {};
  std::vector<std::pair<long, uint32_t>> rough;
  for (uint32_t seq = 0; seq < 256; ++seq) {
    long e = 0;
    for (uint32_t i = 1; i <= 8; ++i)
      for (uint32_t j = 1; j <= 8; ++j) {
        // Ninths keep the 8 x 8 samples off the borders: at width 90 they fall on columns 10, 20
        // up to 80.
        const uint32_t ox = static_cast<uint32_t>(decoded.width) * i / 9;
        const uint32_t oy = static_cast<uint32_t>(decoded.height) * j / 9;
        e += std::abs(expected_at(seq, ox, oy) - decoded.pixels[oy * static_cast<uint32_t>(decoded.width) + ox]);
      }
    rough.emplace_back(e, seq);
  }
  // Orders by rough error, then by image number on a tie.
  std::sort(rough.begin(), rough.end());
  PatternMatch best;
  for (size_t k = 0; k < 3; ++k) {
    const double e = mean_abs_error(decoded, scaled_pattern(rough[k].second, width, height, scale));
    if (e < 0) return {};
    // The negative start value lets the first candidate in; later ones must be strictly better.
    if (best.error < 0 || e < best.error) best = {rough[k].second, e};
  }
  return best;
}

}  // namespace testsupport
