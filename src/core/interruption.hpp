// Stop points in long operations. A very large team takes long enough over one
// sub-step, one set of observations or one start layout that a caller who wants
// to stop (Ctrl-C) should not wait for the whole operation. Such operations ask
// the calling thread's stop poll between chunks of work and, when it says stop,
// unwind with OperationStopped, leaving their record part-way for the caller to
// start afresh. Without a poll, the default, nothing stops. The numbers of an
// operation that runs to its end never depend on the poll.
#pragma once

#include <cstdint>
#include <stdexcept>

class StopPoll {
 public:
  // true once the current operation is to stop
  virtual bool stop_requested() = 0;

 protected:
  ~StopPoll() = default;
};

class OperationStopped : public std::runtime_error {
 public:
  OperationStopped() : std::runtime_error("the operation was stopped part-way") {}
};

// the poll of this thread, or null; inline, so that reading it costs one thread-local load
inline thread_local StopPoll* thread_stop_poll = nullptr;

// `poll` answers this thread's stop points while the scope lives
class StopPollScope {
 public:
  explicit StopPollScope(StopPoll* poll) : previous_(thread_stop_poll) { thread_stop_poll = poll; }
  ~StopPollScope() { thread_stop_poll = previous_; }
  StopPollScope(const StopPollScope&) = delete;
  StopPollScope& operator=(const StopPollScope&) = delete;

 private:
  StopPoll* previous_;
};

// throws OperationStopped when this thread's poll asks to stop
inline void stop_point() {
  StopPoll* poll = thread_stop_poll;
  if (poll != nullptr && poll->stop_requested()) throw OperationStopped();
}

// particles of a loop between two stop points: a few thousand take well under a
// millisecond
constexpr int64_t kParticlesPerStopPoint = 4096;

// a stop point before every kParticlesPerStopPoint-th particle of a loop
inline void stop_point_at(int64_t particle) {
  if (particle % kParticlesPerStopPoint == kParticlesPerStopPoint - 1) stop_point();
}

// Stop points by the amount of work done, for loops whose items differ in size
// (sub-steps of a few or of many particles, observation rows of a few or of many
// values): one after every kWorkPerStopPoint units, a unit being about one
// particle's share of a sub-step or one value written.
class StopPointsByWork {
 public:
  void done(int64_t units) {
    work_ += units;
    if (work_ < kWorkPerStopPoint) return;
    work_ = 0;
    stop_point();
  }

 private:
  static constexpr int64_t kWorkPerStopPoint = int64_t{1} << 16;
  int64_t work_ = 0;
};
