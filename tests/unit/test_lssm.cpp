// The image ring: a real producer (LssmServer) and the real client calls of
// lssm.h over POSIX shared memory, in one process (threads) and across a
// fork()ed process. Every test uses ring names of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lssm.h"
#include "lssm_image.h"
#include "ring_names.h"
#include "lssm_server.h"
#include "mvr_log.h"
#include "process_probe.h"
#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

constexpr uint32_t MAX_IMAGE = 3 * 4096 + 100;  // several pages, not a page multiple

struct UniqueNames : testsupport::UniqueRingNames {
  UniqueNames() : UniqueRingNames("test") {}
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return v;
}

std::vector<uint8_t> header_for(int frame) {
  std::string text = "header of frame " + std::to_string(frame);
  return {text.begin(), text.end()};
}

class RingTest : public ::testing::Test {
 protected:
  UniqueNames unique;
  testsupport::LogCapture logs;
  std::unique_ptr<LssmServer> server;
  lssm_client* client = nullptr;

  void SetUp() override { lssm_set_names(unique.names); }

  void TearDown() override {
    lssm_client_destroy(client);
    server.reset();
    lssm_set_names(lssm_names{});
  }

  void start_server(uint32_t max_image = MAX_IMAGE) {
    server = LssmServer::create({unique.names, max_image, false});
    ASSERT_TRUE(server);
  }

  void attach() { ASSERT_EQ(lssm_client_init(&client, nullptr, nullptr), 0); }

  // Runs `fn` with the ring lock held, as the program does.
  template <typename Fn>
  auto locked(Fn fn) {
    lssm_lock(client);
    auto result = fn();
    lssm_unlock(client);
    return result;
  }

  int take_newest() {
    return locked([&] { return lssm_get_newest_l(client); });
  }
  int take_oldest() {
    return locked([&] { return lssm_get_oldest_l(client); });
  }
  void release(int slot) {
    locked([&] {
      lssm_release_buffer_l(client, slot);
      lssm_server_signal_l(client);
      return 0;
    });
  }
  int wait_us(uint32_t us) {
    return locked([&] { return lssm_client_wait_l(client, us); });
  }
  void signal_client() {
    locked([&] {
      lssm_client_signal_l(client);
      return 0;
    });
  }

  void put(int frame, size_t size, LssmWhenFull when = LssmWhenFull::WAIT) {
    ASSERT_EQ(server->put_image(header_for(frame), pattern(size, static_cast<uint8_t>(frame)), frame, when),
              LssmPut::STORED)
        << "frame " << frame;
  }

  // What a client gets for a slot it holds: size, frame, header and bytes.
  void expect_image(int slot, int frame, size_t size) {
    ASSERT_GE(slot, 0);
    EXPECT_EQ(lssm_get_frame_num(client, slot), frame);
    EXPECT_EQ(lssm_get_processed_size(client, slot), size);
    const uint64_t address = lssm_get_image_address(client, slot);
    EXPECT_EQ(address % 4096, 0u);
    const std::vector<uint8_t> want_header = header_for(frame);
    ASSERT_EQ(lssm_get_image_header_size(client), want_header.size());
    std::vector<uint8_t> got_header(want_header.size() + 8, 0xEE);
    EXPECT_EQ(lssm_copyin_image_header(client, got_header.data(), static_cast<uint32_t>(got_header.size())),
              static_cast<int>(want_header.size()));
    EXPECT_TRUE(std::equal(want_header.begin(), want_header.end(), got_header.begin()));
    EXPECT_EQ(got_header.back(), 0xEE) << "copied past the header";
    EXPECT_EQ(testsupport::read_image_memory(address, size), pattern(size, static_cast<uint8_t>(frame)));
  }
};

// ---- images in and out ---------------------------------------------------

TEST_F(RingTest, NewestImageArrivesWithHeaderFrameAndExactBytes) {
  start_server();
  attach();
  server->set_mode(LSSM_MODE_LIVE);
  EXPECT_EQ(lssm_get_mode(client), LSSM_MODE_LIVE);
  put(7, 100);
  put(8, MAX_IMAGE);  // the largest image fills its slot to the last byte
  put(9, 4096);
  const int slot = take_newest();
  expect_image(slot, 9, 4096);
  EXPECT_EQ(take_newest(), -1) << "older images are stale once the newest was taken";
  release(slot);
  EXPECT_TRUE(server->wait_signal(5s));
  EXPECT_EQ(server->released_count(), 1u);
  EXPECT_EQ(server->counts().free, LssmServer::slot_count());
}

TEST_F(RingTest, OldestFirstTakesEveryImageInOrder) {
  start_server();
  attach();
  server->set_mode(LSSM_MODE_DOWNLOAD);
  for (int f = 1; f <= 5; ++f) put(100 + f, static_cast<size_t>(f) * 1000);
  for (int f = 1; f <= 5; ++f) {
    const int slot = take_oldest();
    expect_image(slot, 100 + f, static_cast<size_t>(f) * 1000);
    release(slot);
  }
  EXPECT_EQ(take_oldest(), -1);
  EXPECT_EQ(server->released_count(), 5u);
}

TEST_F(RingTest, ImagesWithoutHeaderOrBytes) {
  start_server();
  attach();
  ASSERT_EQ(server->put_image({}, pattern(10, 1), 1, LssmWhenFull::WAIT), LssmPut::STORED);
  ASSERT_EQ(server->put_image(header_for(2), {}, 2, LssmWhenFull::WAIT), LssmPut::STORED);
  const int first = take_oldest();
  EXPECT_EQ(lssm_get_image_header_size(client), 0u);
  EXPECT_EQ(lssm_get_processed_size(client, first), 10u);
  uint8_t dst[4] = {1, 2, 3, 4};
  EXPECT_EQ(lssm_copyin_image_header(client, dst, sizeof dst), 0);
  EXPECT_EQ(dst[0], 1);
  const int second = take_oldest();
  EXPECT_EQ(lssm_get_processed_size(client, second), 0u);
  EXPECT_EQ(lssm_get_image_header_size(client), header_for(2).size());
}

// ---- newest-wins and waiting for a slot ------------------------------------

TEST_F(RingTest, NewestWinsNeverOverwritesAHeldSlot) {
  start_server();
  attach();
  server->set_mode(LSSM_MODE_LIVE);
  put(1, 5000, LssmWhenFull::OVERWRITE_OLDEST);
  const int held = take_newest();
  ASSERT_GE(held, 0);
  for (int f = 2; f < 2 + 4 * LssmServer::slot_count(); ++f) put(f, 5000, LssmWhenFull::OVERWRITE_OLDEST);
  EXPECT_GT(server->overwritten_count(), 0u);
  expect_image(held, 1, 5000);  // still frame 1, byte for byte
  const LssmSlotCounts c = server->counts();
  EXPECT_EQ(c.held, 1);
  EXPECT_EQ(c.filled, LssmServer::slot_count() - 1);
  const int newest = take_newest();
  EXPECT_EQ(lssm_get_frame_num(client, newest), 1 + 4 * LssmServer::slot_count());
}

// A client may hold several newest images at once (one per frame its
// viewers are still writing): each stays byte for byte while the camera
// goes on in the slots left, and each goes back on its own.
TEST_F(RingTest, SeveralHeldNewestImagesStayIntactWhileTheCameraGoesOn) {
  start_server();
  attach();
  server->set_mode(LSSM_MODE_LIVE);
  constexpr int HELD = 6;  // the most a stream holds; the ring has two more
  ASSERT_LT(HELD, LssmServer::slot_count());
  std::vector<int> held;
  int frame = 1;
  for (int i = 0; i < HELD; ++i) {
    put(frame, 5000 + i, LssmWhenFull::OVERWRITE_OLDEST);
    held.push_back(take_newest());
    ASSERT_GE(held.back(), 0);
    for (int k = 0; k < 3; ++k) put(++frame, 5000, LssmWhenFull::OVERWRITE_OLDEST);
    ++frame;
  }
  for (int i = 0; i < HELD; ++i) {
    const int slot = held[static_cast<size_t>(i)];
    const size_t size = 5000 + static_cast<size_t>(i);
    EXPECT_EQ(lssm_get_frame_num(client, slot), 1 + 4 * i);
    EXPECT_EQ(lssm_get_processed_size(client, slot), size);
    EXPECT_EQ(testsupport::read_image_memory(lssm_get_image_address(client, slot), size),
              pattern(size, static_cast<uint8_t>(1 + 4 * i)));
  }
  EXPECT_EQ(server->counts().held, HELD);
  const int newest = take_newest();
  EXPECT_EQ(lssm_get_frame_num(client, newest), frame - 1) << "the camera went on in the slots left";
  for (int slot : held) release(slot);
  EXPECT_EQ(server->counts().held, 1);
}

TEST_F(RingTest, FullRingReportsFullUntilASlotIsReleased) {
  start_server();
  attach();
  for (int f = 1; f <= LssmServer::slot_count(); ++f) put(f, 10);
  std::vector<int> held;
  for (int i = 0; i < LssmServer::slot_count(); ++i) held.push_back(take_oldest());
  for (auto when : {LssmWhenFull::OVERWRITE_OLDEST, LssmWhenFull::WAIT})
    EXPECT_EQ(server->put_image({}, pattern(10, 0), 99, when, 1ms), LssmPut::FULL);
  release(held[3]);
  put(100, 10, LssmWhenFull::OVERWRITE_OLDEST);
  EXPECT_EQ(take_oldest(), held[3]) << "the released slot took the new image";
}

TEST_F(RingTest, WaitingProducerGoesOnWhenTheClientReleases) {
  start_server();
  attach();
  for (int f = 1; f <= LssmServer::slot_count(); ++f) put(f, 10);
  EXPECT_EQ(server->put_image({}, pattern(10, 0), 0, LssmWhenFull::WAIT, 20ms), LssmPut::FULL);
  std::atomic<int> result{-1};
  std::thread producer([&] {
    result = static_cast<int>(server->put_image({}, pattern(10, 0), 50, LssmWhenFull::WAIT, 10s));
  });
  const int slot = take_oldest();
  release(slot);
  producer.join();
  EXPECT_EQ(result.load(), static_cast<int>(LssmPut::STORED));
}

// ---- the client's wait -----------------------------------------------------

TEST_F(RingTest, WaitReturnsOnEveryKindOfWakeUp) {
  start_server();
  attach();
  struct Case {
    const char* what;
    std::function<void()> wake;
  };
  const Case cases[] = {
      {"image put", [&] { put(1, 10, LssmWhenFull::OVERWRITE_OLDEST); }},
      {"mode change", [&] { server->set_mode(LSSM_MODE_PLAYBACK_1); }},
      {"server fault", [&] { server->set_fault(); }},
      {"own signal", [&] { signal_client(); }},
  };
  for (const auto& c : cases) {
    std::atomic<bool> waiting{false};
    std::atomic<int> result{-1};
    std::thread waiter([&] {
      lssm_lock(client);
      waiting = true;
      result = lssm_client_wait_l(client, 20'000'000);
      lssm_unlock(client);
    });
    ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
    const auto start = std::chrono::steady_clock::now();
    c.wake();
    waiter.join();
    EXPECT_EQ(result.load(), 0) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
  }
}

TEST_F(RingTest, SignalWhileNotWaitingIsNotLost) {
  start_server();
  attach();
  signal_client();
  EXPECT_EQ(wait_us(20'000'000), 0);
  put(1, 10);
  EXPECT_EQ(wait_us(20'000'000), 0);
  EXPECT_EQ(wait_us(1000), 1) << "each wake-up ends one wait";
}

TEST_F(RingTest, WaitTimesOutInMicroseconds) {
  start_server();
  attach();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_us(50'000), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 5s);
}

// ---- faults ----------------------------------------------------------------

TEST_F(RingTest, FaultsAreSeenByTheOtherSide) {
  start_server();
  attach();
  EXPECT_EQ(locked([&] { return lssm_get_server_fault_l(client); }), 0);
  server->set_fault();
  EXPECT_NE(locked([&] { return lssm_get_server_fault_l(client); }), 0);
  server->clear_fault();
  EXPECT_EQ(locked([&] { return lssm_get_server_fault_l(client); }), 0);

  EXPECT_FALSE(server->client_fault());
  locked([&] {
    lssm_client_set_fault_l(client);
    return 0;
  });
  EXPECT_TRUE(server->client_fault());
  EXPECT_TRUE(server->wait_signal(5s)) << "a client fault wakes the producer";
  locked([&] {
    lssm_client_clear_fault_l(client);
    return 0;
  });
  EXPECT_FALSE(server->client_fault());
}

// ---- giving slots back -----------------------------------------------------

TEST_F(RingTest, CleanupGivesHeldImagesBackToTheRing) {
  start_server();
  attach();
  for (int f = 1; f <= 3; ++f) put(f, 100);
  take_oldest();
  take_oldest();
  EXPECT_EQ(server->counts().held, 2);
  locked([&] {
    lssm_client_cleanup_l(client);
    return 0;
  });
  EXPECT_EQ(server->counts().held, 0);
  EXPECT_EQ(server->counts().filled, 3);
  EXPECT_EQ(lssm_get_image_header_size(client), 0u);
  const int slot = take_oldest();
  expect_image(slot, 1, 100);  // the abandoned image is still there, first in line
}

TEST_F(RingTest, DestroyingTheClientGivesHeldImagesBack) {
  start_server();
  attach();
  put(1, 100);
  take_oldest();
  lssm_client_destroy(client);
  client = nullptr;
  EXPECT_EQ(server->counts().filled, 1);
}

TEST_F(RingTest, ModeChangeDropsUntakenImagesOnly) {
  start_server();
  attach();
  server->set_mode(LSSM_MODE_LIVE);
  for (int f = 1; f <= 3; ++f) put(f, 100);
  const int held = take_oldest();
  server->set_mode(LSSM_MODE_LIVE);  // same mode: nothing happens
  EXPECT_EQ(server->counts().filled, 2);
  server->set_mode(LSSM_MODE_DOWNLOAD);
  EXPECT_EQ(lssm_get_mode(client), LSSM_MODE_DOWNLOAD);
  EXPECT_EQ(server->counts().filled, 0);
  EXPECT_EQ(server->counts().held, 1);
  expect_image(held, 1, 100);
  release(held);
  EXPECT_EQ(server->counts().free, LssmServer::slot_count());
}

// ---- bad calls -------------------------------------------------------------

TEST_F(RingTest, BadCallsGetAClearAnswer) {
  start_server();
  attach();
  put(1, 100);
  for (int bad : {-1, LssmServer::slot_count(), 1000}) {
    EXPECT_EQ(lssm_get_processed_size(client, bad), 0u);
    EXPECT_EQ(lssm_get_image_address(client, bad), 0u);
    EXPECT_EQ(lssm_get_frame_num(client, bad), -1);
    locked([&] {
      lssm_release_buffer_l(client, bad);
      return 0;
    });
  }
  EXPECT_GE(logs.count_containing("no image ring slot"), 12);
  // A slot the client does not hold stays as it is.
  ASSERT_EQ(server->counts().filled, 1);
  for (int s = 0; s < LssmServer::slot_count(); ++s)
    locked([&] {
      lssm_release_buffer_l(client, s);
      return 0;
    });
  EXPECT_EQ(server->counts().filled, 1);
  EXPECT_EQ(server->released_count(), 0u);
  EXPECT_GE(logs.count_containing("is not held by this client", 4), 1);

  EXPECT_EQ(server->put_image({}, pattern(MAX_IMAGE + 4096, 0), 2, LssmWhenFull::WAIT), LssmPut::TOO_BIG);
  EXPECT_EQ(server->put_image(std::vector<uint8_t>(LssmServer::max_header_bytes() + 1), pattern(1, 0), 2,
                              LssmWhenFull::WAIT),
            LssmPut::TOO_BIG);
  EXPECT_EQ(server->commit({3, nullptr, 0}, {}, 0, 0), LssmPut::BAD_SLOT);
  auto slot = server->acquire(LssmWhenFull::WAIT);
  ASSERT_TRUE(slot);
  EXPECT_EQ(server->commit(*slot, {}, static_cast<uint32_t>(slot->capacity + 1), 0), LssmPut::TOO_BIG);
  EXPECT_EQ(server->counts().writing, 0) << "a refused commit gives the slot back";
  EXPECT_EQ(lssm_copyin_image_header(client, nullptr, 4), -1);

  // A null handle answers "no ring" instead of crashing.
  EXPECT_EQ(lssm_get_mode(nullptr), LSSM_MODE_NONE);
  EXPECT_EQ(lssm_get_newest_l(nullptr), -1);
  EXPECT_EQ(lssm_client_init(nullptr, nullptr, nullptr), -1);
  EXPECT_FALSE(LssmServer::create({unique.names, 0, false}));
}

// A 32-bit and a 64-bit process lay out the ring's process-shared lock and
// conditions, and so everything after them, differently. A camera of one
// word size and a server of the other must not read each other's block:
// the head of the block, which both read alike, says which layout follows.
TEST_F(RingTest, RingLaidOutByAProcessOfAnotherWordSizeIsRefused) {
  start_server();
  const int fd = shm_open(unique.names.control.c_str(), O_RDWR | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  void* head = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(head, MAP_FAILED);
  // Bytes 36-39 of the head: the size of the producer's control block. A
  // producer of the other word size has a lock of another size.
  constexpr size_t SIZE_AT = 36;
  uint32_t size = 0;
  std::memcpy(&size, static_cast<uint8_t*>(head) + SIZE_AT, sizeof size);
  size = sizeof(void*) == 8 ? size - 16 : size + 16;
  std::memcpy(static_cast<uint8_t*>(head) + SIZE_AT, &size, sizeof size);
  munmap(head, 4096);

  EXPECT_NE(lssm_client_init(&client, nullptr, nullptr), 0);
  EXPECT_EQ(logs.count_containing("laid out by a process of another word size"), 1);
  EXPECT_EQ(lssm_get_mode(client), LSSM_MODE_NONE);
  EXPECT_EQ(take_newest(), -1);
}

// ---- no ring, a late ring, a restarted producer ----------------------------

TEST_F(RingTest, ClientWithoutRingWaitsAndAttachesWhenItAppears) {
  EXPECT_NE(lssm_client_init(&client, nullptr, nullptr), 0);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(logs.count_containing("lssm_client_init: no image ring at", 3), 1);
  EXPECT_EQ(lssm_get_mode(client), LSSM_MODE_NONE);
  EXPECT_EQ(take_newest(), -1);
  EXPECT_EQ(wait_us(1000), 1);
  EXPECT_EQ(access(lssm_mem_device_path().c_str(), R_OK | W_OK), 0) << "the device file exists from the start";

  start_server();
  server->set_mode(LSSM_MODE_LIVE);
  put(5, 300);
  ASSERT_TRUE(wait_until([&] {
    wait_us(100'000);
    return lssm_get_mode(client) == LSSM_MODE_LIVE;
  }));
  expect_image(take_newest(), 5, 300);
}

TEST_F(RingTest, RestartedProducerReplacesTheRing) {
  start_server();
  attach();
  server->set_mode(LSSM_MODE_LIVE);
  put(1, 100);
  const int old_slot = take_newest();
  ASSERT_GE(old_slot, 0);

  // Another thread keeps locking and signalling, as the program's main
  // thread does, while the client moves to the new ring.
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) signal_client();
  });
  auto next = LssmServer::create({unique.names, MAX_IMAGE, false});
  ASSERT_TRUE(next);
  EXPECT_EQ(lssm_get_mode(client), LSSM_MODE_NONE) << "the old ring was closed";
  next->set_mode(LSSM_MODE_DOWNLOAD);
  ASSERT_EQ(next->put_image(header_for(2), pattern(200, 2), 2, LssmWhenFull::WAIT), LssmPut::STORED);
  EXPECT_TRUE(wait_until([&] {
    wait_us(100'000);
    return lssm_get_mode(client) == LSSM_MODE_DOWNLOAD;
  }));
  done = true;
  other.join();
  // The slot held in the old ring is not this ring's to release.
  locked([&] {
    lssm_release_buffer_l(client, old_slot);
    return 0;
  });
  expect_image(take_oldest(), 2, 200);
  server.reset();  // the old producer goes; the new ring stays
  EXPECT_EQ(lssm_get_mode(client), LSSM_MODE_DOWNLOAD);
  EXPECT_EQ(access(("/dev/shm" + unique.names.control).c_str(), F_OK), 0);
  next.reset();
  EXPECT_NE(access(("/dev/shm" + unique.names.control).c_str(), F_OK), 0);
  EXPECT_NE(access(("/dev/shm" + unique.names.data).c_str(), F_OK), 0);
}

TEST_F(RingTest, KeptDataObjectOutlivesTheProducer) {
  server = LssmServer::create({unique.names, MAX_IMAGE, true});
  ASSERT_TRUE(server);
  server.reset();
  EXPECT_NE(access(("/dev/shm" + unique.names.control).c_str(), F_OK), 0);
  EXPECT_EQ(access(("/dev/shm" + unique.names.data).c_str(), F_OK), 0);
}

// ---- across processes -------------------------------------------------------

// Runs `body` in a forked child; its return value is the child's exit
// status. The child leaves with _exit, running no test machinery.
pid_t fork_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int child_status(pid_t pid) {
  int status = 0;
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The producer in another process: five images in download order, each put
// when a slot is free; then a fault for the client, then it waits for the
// client's fault before leaving.
TEST_F(RingTest, ProducerInAnotherProcess) {
  const pid_t pid = fork_child([&] {
    auto s = LssmServer::create({unique.names, MAX_IMAGE, false});
    if (!s) return 10;
    s->set_mode(LSSM_MODE_DOWNLOAD);
    for (int f = 1; f <= 5; ++f)
      if (s->put_image(header_for(f), pattern(4000 + static_cast<size_t>(f), static_cast<uint8_t>(f)), f,
                       LssmWhenFull::WAIT, 10s) != LssmPut::STORED)
        return 11;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (s->released_count() < 5)
      if (!s->wait_signal(1s) && std::chrono::steady_clock::now() > deadline) return 12;
    s->set_fault();
    while (!s->client_fault())
      if (!s->wait_signal(1s) && std::chrono::steady_clock::now() > deadline) return 13;
    return 0;
  });
  ASSERT_GT(pid, 0);
  lssm_client_init(&client, nullptr, nullptr);  // may well come before the ring
  int taken = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        if (wait_us(100'000) != 0 && lssm_get_mode(client) != LSSM_MODE_DOWNLOAD) return false;
        for (int slot = take_oldest(); slot >= 0; slot = take_oldest()) {
          ++taken;
          expect_image(slot, taken, 4000 + static_cast<size_t>(taken));
          release(slot);
        }
        return taken == 5;
      },
      15s));
  ASSERT_TRUE(wait_until([&] {
    wait_us(100'000);
    return locked([&] { return lssm_get_server_fault_l(client); }) != 0;
  }));
  locked([&] {
    lssm_client_set_fault_l(client);
    return 0;
  });
  EXPECT_EQ(child_status(pid), 0);
  EXPECT_TRUE(wait_until([&] {
    wait_us(100'000);
    return lssm_get_mode(client) == LSSM_MODE_NONE;
  })) << "the producer closed the ring on its way out";
}

// A client process that dies holding a slot, and the ring lock, does not
// cost the producer the slot or the lock.
TEST_F(RingTest, ClientDyingWithSlotAndLockIsRecovered) {
  start_server();
  for (int f = 1; f <= LssmServer::slot_count(); ++f) put(f, 100);
  const pid_t pid = fork_child([&] {
    lssm_client* c = nullptr;
    if (lssm_client_init(&c, nullptr, nullptr) != 0) return 10;
    lssm_lock(c);
    return lssm_get_oldest_l(c) >= 0 ? 0 : 11;  // leaves holding the slot and the lock
  });
  ASSERT_GT(pid, 0);
  ASSERT_EQ(child_status(pid), 0);
  EXPECT_EQ(server->counts().held, 1);
  EXPECT_GE(logs.count_containing("died holding the image ring lock"), 1);
  EXPECT_EQ(server->put_image({}, pattern(1, 0), 99, LssmWhenFull::WAIT, 1ms), LssmPut::FULL);
  EXPECT_EQ(server->counts().held, 0) << "the dead client's slot is back";
  attach();
  expect_image(take_oldest(), 1, 100);
}

}  // namespace

// What a consumer learns of the pixels from the image header: the only place
// that reads the platform's layout.
TEST(LssmImageGeometry, FromTheHeaderOrRefused) {
  struct Case {
    const char* what;
    lssm_image_header header;
    size_t len;
    bool ok;
    lssm_pixel_format format;
    uint32_t stride;
  };
  const Case cases[] = {
      {"grey", {1920, 1080, LSSM_PIXEL_CODE_GREY8, 7, 1}, LSSM_IMAGE_HEADER_SIZE, true, lssm_pixel_format::GREY8, 1920},
      {"longer buffer", {3, 2, LSSM_PIXEL_CODE_GREY8, 0, 0}, 64, true, lssm_pixel_format::GREY8, 3},
      {"unknown format", {640, 480, 17, 1, 1}, LSSM_IMAGE_HEADER_SIZE, true, lssm_pixel_format::UNKNOWN, 0},
      {"no width", {0, 480, LSSM_PIXEL_CODE_GREY8, 1, 1}, LSSM_IMAGE_HEADER_SIZE, false, {}, 0},
      {"no height", {640, 0, LSSM_PIXEL_CODE_GREY8, 1, 1}, LSSM_IMAGE_HEADER_SIZE, false, {}, 0},
      {"short", {640, 480, LSSM_PIXEL_CODE_GREY8, 1, 1}, LSSM_IMAGE_HEADER_SIZE - 1, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t bytes[64] = {};
    lssm_encode_image_header(c.header, bytes);
    lssm_image_geometry g;
    ASSERT_EQ(lssm_image_geometry_of(bytes, c.len, g), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(g.width, c.header.width);
    EXPECT_EQ(g.height, c.header.height);
    EXPECT_EQ(g.format, c.format);
    EXPECT_EQ(g.stride, c.stride);
    EXPECT_EQ(g.pixel_bytes(), uint64_t{c.stride} * c.header.height);
  }
  uint8_t bytes[LSSM_IMAGE_HEADER_SIZE];
  lssm_encode_image_header({8, 8, LSSM_PIXEL_CODE_GREY8, 1, 1}, bytes);
  for (size_t at : {0u, 4u, 6u}) {
    uint8_t bad[sizeof bytes];
    std::memcpy(bad, bytes, sizeof bytes);
    bad[at] ^= 0x40;
    lssm_image_geometry g;
    EXPECT_FALSE(lssm_image_geometry_of(bad, sizeof bad, g)) << "byte " << at;
  }
  lssm_image_geometry g;
  EXPECT_FALSE(lssm_image_geometry_of(nullptr, 32, g));
}
