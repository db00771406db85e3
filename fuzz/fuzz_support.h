// Shared pieces of the fuzz targets: a private directory for socket files,
// quiet logging, and a reader over the fuzz input.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mvr_log.h"

namespace fuzzsupport {

// The program logs every refused request; at fuzzing speed that would flood
// syslog. Lines go to standard output instead, which is discarded unless
// MVWSS_FUZZ_LOG is set (useful when replaying one crashing input).
inline void quiet_logs() {
  loggerUseStdout(1);
  if (std::getenv("MVWSS_FUZZ_LOG") == nullptr) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      close(fd);
    }
  }
}

// A directory of this process's own, removed at exit. Socket paths must stay
// short (sun_path), so it lives directly under /tmp.
inline const std::string& private_dir() {
  // Never destroyed: the exit handler below reads it after static
  // destruction has begun.
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/mvwss-fuzz-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    auto* s = new std::string(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(private_dir(), ec);
    });
    return s;
  }();
  return *dir;
}

// Reads the fuzz input front to back; past its end every read gives zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>((u8() << 8) | u8()); }
  uint32_t u32() { return (uint32_t{u16()} << 16) | u16(); }
  // Up to n bytes (fewer at the end of the input).
  std::string bytes(size_t n) {
    size_t k = std::min(n, size_ - pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), k);
    pos_ += k;
    return s;
  }
  // The bytes up to the next NUL (consumed) or to the end of the input.
  std::string text() {
    std::string s;
    while (pos_ < size_ && data_[pos_] != 0) s += static_cast<char>(data_[pos_++]);
    if (pos_ < size_) ++pos_;
    return s;
  }
  std::string rest() { return bytes(size_ - pos_); }
  size_t left() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace fuzzsupport
