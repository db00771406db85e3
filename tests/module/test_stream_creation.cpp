// Creating the streaming handlers: a handler whose own lock cannot be made
// is never created (its constructor throws, which the protocol set counts
// as failed creation), and says why.
#include <gtest/gtest.h>
#include <libwebsockets.h>

#include <cerrno>
#include <system_error>

#include "mv_playback_protocol.h"
#include "test_support.h"

namespace {

int failing_mutex_init(pthread_mutex_t* /*m*/, const pthread_mutexattr_t* /*a*/) { return EAGAIN; }

struct MutexInitHook {
  explicit MutexInitHook(mvWSSPlaybackProtocol::mutex_init_fn fn) { mvWSSPlaybackProtocol::set_mutex_init_hook(fn); }
  ~MutexInitHook() { mvWSSPlaybackProtocol::set_mutex_init_hook(nullptr); }
};

TEST(StreamCreation, APlaybackHandlerWhoseMutexCannotBeMadeIsNotCreated) {
  testsupport::LogCapture logs;
  lws_protocols entry{};
  {
    MutexInitHook hook(&failing_mutex_init);
    try {
      mvWSSPlaybackProtocol playback(&entry);
      FAIL() << "constructed with a broken mutex";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EAGAIN);
    }
  }
  EXPECT_EQ(logs.count_containing("mvWSSPlaybackProtocol::mvWSSPlaybackProtocol(lws_protocols*): "
                                  "pthread_mutex_init failed.",
                                  3),
            1);
  // With a working mutex the same entry makes a handler.
  mvWSSPlaybackProtocol playback(&entry);
  EXPECT_STREQ(entry.name, mvWSSPlaybackProtocol::NAME);
}

}  // namespace
