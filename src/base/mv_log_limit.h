// Repeated log lines from one client, summarised.
//
// A client can make the server log a line at will (a refused subscription,
// a connection closed without one, a bad origin). Each kind of such line
// is written at most `burst` times per peer address and interval; what
// comes beyond that is counted, and when the interval has ended one line
// "N more like this from ADDR: KIND" stands for them, written before the
// next line that goes through the limiter (of any kind or peer) or at the
// next flush. Once the table holds `entries` (kind, peer) pairs, further
// peers share one entry per kind, "other addresses", so the table and the
// log stay bounded whatever the number of addresses.
//
// Threads: any; `mutex_` is a leaf (taken under the listener mutex, say,
// but nothing is taken or logged while it is held). Summary lines are
// returned to the caller and written after it is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mv_log_levels.h"
#include "mvr_log.h"

class LogRepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    int burst = 10;                                      // lines of a kind per peer and interval
    Clock::duration interval = std::chrono::seconds(10);
    size_t entries = 64;                                 // (kind, peer) pairs before "other addresses"
  };

  explicit LogRepeatLimiter(Settings s) : settings_(s) {}
  LogRepeatLimiter() : LogRepeatLimiter(Settings{}) {}

  // A line of `kind` caused by `peer` is due at `now`: true when it is to
  // be written. `summaries` gets the summary lines that are due first.
  bool admit(std::string_view kind, std::string_view peer, Clock::time_point now,
             std::vector<std::string>& summaries) {
    std::lock_guard<std::mutex> lock(mutex_);
    expire_locked(now, summaries);
    Entry& e = entry_locked(kind, peer, now);
    if (e.written < settings_.burst) {
      ++e.written;
      return true;
    }
    ++e.held;
    return false;
  }

  // The summaries of every interval that has ended by `now`.
  void flush(Clock::time_point now, std::vector<std::string>& summaries) {
    std::lock_guard<std::mutex> lock(mutex_);
    expire_locked(now, summaries);
  }

 private:
  struct Entry {
    std::string kind;
    std::string peer;
    Clock::time_point start;
    int written = 0;
    uint64_t held = 0;
  };

  void expire_locked(Clock::time_point now, std::vector<std::string>& summaries) {
    for (size_t i = 0; i < entries_.size();) {
      Entry& e = entries_[i];
      if (now - e.start < settings_.interval) {
        ++i;
        continue;
      }
      if (e.held > 0)
        summaries.push_back(fmtToString("%llu more like this from %s: %s", static_cast<unsigned long long>(e.held),
                                        e.peer.c_str(), e.kind.c_str()));
      entries_[i] = std::move(entries_.back());
      entries_.pop_back();
    }
  }

  Entry& entry_locked(std::string_view kind, std::string_view peer, Clock::time_point now) {
    for (Entry& e : entries_)
      if (e.kind == kind && e.peer == peer) return e;
    std::string_view key = peer;
    if (entries_.size() >= settings_.entries) {
      key = "other addresses";
      for (Entry& e : entries_)
        if (e.kind == kind && e.peer == key) return e;
    }
    entries_.push_back(Entry{std::string(kind), std::string(key), now});
    return entries_.back();
  }

  const Settings settings_;
  std::mutex mutex_;
  std::vector<Entry> entries_;  // mutex_; at most `entries` + one "other addresses" entry per kind
};

namespace mv_log_client {

// The program's limiter for lines clients cause.
inline LogRepeatLimiter& limiter() {
  static LogRepeatLimiter* l = new LogRepeatLimiter;  // never destroyed: threads may log during exit
  return *l;
}

// Writes the summaries that are due, at notice level.
inline void write_summaries(const std::vector<std::string>& summaries) {
  for (const std::string& s : summaries) logMsg(mv_log::NOTICE, s);
}

// Whether the line(s) of one event of `kind` caused by `peer` are to be
// written now; writes the summaries that are due first. For an event of
// several lines, ask once and write them all or none.
inline bool admit(std::string_view kind, std::string_view peer) {
  std::vector<std::string> summaries;
  const bool write = limiter().admit(kind, peer, LogRepeatLimiter::Clock::now(), summaries);
  write_summaries(summaries);
  return write;
}

// One client-caused line: `text` at `level` unless `peer` has had its
// share of lines of `kind` in this interval. Client text in `text` must
// already be printable (mv_log_text.h).
inline void line(int level, std::string_view kind, std::string_view peer, const std::string& text) {
  if (admit(kind, peer)) logMsg(level, text);
}

// Writes the summaries of intervals that have ended (called now and then
// by whoever has a periodic moment, so a flood that stopped is still
// reported).
inline void flush() {
  std::vector<std::string> summaries;
  limiter().flush(LogRepeatLimiter::Clock::now(), summaries);
  write_summaries(summaries);
}

}  // namespace mv_log_client
