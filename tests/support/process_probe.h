// Looking at a running mv_wss from outside, for the fault tests: its open
// descriptors and resident memory (from /proc/<pid>/), the image memory,
// and the image ring slots it holds (from the ring's control block, read under the ring's own
// lock as the producer and the program read it).
//
// Header-only; each call is a snapshot. The ring read needs the test to be
// in the same /dev/shm as the server (ServerSandbox gives both one).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "lssm.h"
#include "lssm_shared.h"

namespace testsupport {

// Number of open descriptors of process `pid`; -1 when /proc has no entry.
inline int open_fd_count(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// What each open descriptor of process `pid` refers to ("3 -> socket:[123]"),
// one a line, for failure messages.
inline std::string open_fd_targets(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::string out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    const std::string link = dir + "/" + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
    out += std::string(e->d_name) + " -> " + target + "\n";
  }
  closedir(d);
  return out;
}

// A figure in KiB of /proc/<pid>/status, by its key with the colon
// ("VmRSS:", "RssAnon:"); -1 when unknown.
inline long status_kib(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      long kib = -1;
      status >> kib;
      return kib;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

// Resident set size of process `pid` in KiB (VmRSS); -1 when unknown.
inline long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

// `size` image bytes at `address` of the image memory, read as the program
// reads them: the device file mapped at the address, rounded to pages, and
// copied; empty when it cannot be mapped.
inline std::vector<uint8_t> read_image_memory(uint64_t address, size_t size) {
  const int fd = open(lssm_mem_device_path().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return {};
  const size_t len = (size + 4095) / 4096 * 4096;
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(address));
  close(fd);
  if (p == MAP_FAILED) return {};
  std::vector<uint8_t> out(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + size);
  munmap(p, len);
  return out;
}

// Slots of the image ring (the program's default names, or those set with
// lssm_set_names) that process `pid` holds; -1 when there is no published
// ring to look at.
inline int ring_slots_held_by(pid_t pid) {
  namespace d = lssm_detail;
  const int fd = shm_open(lssm_get_names().control.c_str(), O_RDWR, 0);
  if (fd < 0) return -1;
  void* p = mmap(nullptr, d::control_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return -1;
  auto* ctl = static_cast<d::RingControl*>(p);
  int held = -1;
  if (d::control_is_valid(ctl) && d::lock_ring(ctl)) {
    held = 0;
    for (uint32_t i = 0; i < ctl->slot_count && i < static_cast<uint32_t>(d::RING_SLOTS); ++i)
      if (ctl->slots[i].state == d::SLOT_HELD && ctl->slots[i].holder_pid == pid) ++held;
    d::unlock_ring(ctl);
  }
  munmap(p, d::control_bytes());
  return held;
}

}  // namespace testsupport
