// Image ring names that no other test process uses, so ring tests run in
// parallel; both shared-memory objects are removed when the names go,
// whatever the test left behind.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>

#include "lssm.h"

namespace testsupport {

struct UniqueRingNames {
  lssm_names names;

  explicit UniqueRingNames(std::string_view tag) {
    static std::atomic<int> n{0};
    const std::string base =
        "/mvwss-" + std::string(tag) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    names.control = base + "-ring";
    names.data = base + "-data";
  }
  ~UniqueRingNames() {
    shm_unlink(names.control.c_str());
    shm_unlink(names.data.c_str());
  }
  UniqueRingNames(const UniqueRingNames&) = delete;
  UniqueRingNames& operator=(const UniqueRingNames&) = delete;
};

}  // namespace testsupport
