#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

// When a destination that failed to connect is tried again, and when its tries end. The first
// try again waits FirstRetry, each later one twice as long as the last, up to LastRetry; tries
// go on while the next one would start within the reconnect window, counted from the first
// failure, and before `latest` (the end of the stop grace once stopping). A plain value, one
// per destination, used by the send thread; it reads no clock and touches no socket.
namespace MsgPassingCommunication::Sending {

class Backoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds FirstRetry{50};
  static constexpr std::chrono::milliseconds LastRetry{1000};

  // A connect failed at `now`: true, with retryAt() set, when it is to be tried again; false
  // when the window (0: none) or `latest` has passed, and its messages are to be reported.
  bool failed(Clock::time_point now, std::chrono::milliseconds window,
              Clock::time_point latest = Clock::time_point::max()) {
    if (window.count() <= 0) return false;
    if (!trying()) {
      firstFailure_ = now;
      until_ = now + window;
      pause_ = FirstRetry;
    }
    if (now + pause_ >= std::min(until_, latest)) return false;
    retryAt_ = now + pause_;
    pause_ = std::min<Clock::duration>(2 * pause_, LastRetry);
    return true;
  }

  // Whether tries are under way, since a first failure.
  bool trying() const { return until_ != Clock::time_point(); }
  // The earliest the next try may start; the epoch when none waits.
  Clock::time_point retryAt() const { return retryAt_; }

  // Ends the tries (connected, or given up): how long they went on, or nothing if there were
  // none. The next failure starts afresh.
  std::optional<Clock::duration> end(Clock::time_point now) {
    if (!trying()) return std::nullopt;
    const Clock::duration tried = now - firstFailure_;
    until_ = retryAt_ = Clock::time_point();
    return tried;
  }

 private:
  Clock::time_point firstFailure_{};
  Clock::time_point until_{};
  Clock::time_point retryAt_{};
  Clock::duration pause_{};
};

}  // namespace MsgPassingCommunication::Sending
