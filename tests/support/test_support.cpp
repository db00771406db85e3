#include "test_support.h"

#include <crypt.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "mvr_log.h"

namespace testsupport {

TempDir::TempDir() {
  char templ[] = "/tmp/mvwss-XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() {
  loggerSetTestHook([this](int level, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, std::string(text)});
  });
}

LogCapture::~LogCapture() { loggerSetTestHook(nullptr); }

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int LogCapture::count(std::string_view text, int level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& l : lines_)
    if (l.text == text && (level < 0 || l.level == level)) ++n;
  return n;
}

int LogCapture::count_containing(std::string_view part, int level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& l : lines_)
    if (l.text.find(part) != std::string::npos && (level < 0 || l.level == level)) ++n;
  return n;
}

bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return count(text) > 0; }, timeout);
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string cheap_password_hash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 1, nullptr, 0, setting, sizeof setting) == nullptr) return {};
  crypt_data data{};
  const char* h = crypt_rn(password.c_str(), setting, &data, sizeof data);
  return h != nullptr ? h : "";
}

bool write_text_file(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(f.flush());
}

}  // namespace testsupport
