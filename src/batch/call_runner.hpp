// One thread that runs a call's work while the calling thread waits for it, so
// that the caller can do something else meanwhile: the batched binding uses it to
// wait for the interpreter lock while the engine still works, instead of after.
//
// The thread starts with the first work and sleeps between works. A child process
// that fork() made inherits the runner's memory but not its thread: the runner
// notices the new process on its next use and starts a thread of its own, leaving
// the inherited handle and wait queue untouched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class CallRunner {
 public:
  using Clock = std::chrono::steady_clock;

  CallRunner() = default;
  ~CallRunner();
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;

  // starts the thread unless it runs; std::system_error when the system refuses it
  void prepare();
  // runs work on the runner thread; one work at a time, each ended by finish()
  void start(std::function<void()> work);
  // waits until the work has ended or the deadline has passed; true once it ended
  bool wait_until(Clock::time_point deadline);
  // waits for the work to end and rethrows what it threw
  void finish();
  // stops and joins the thread; a later start() starts another
  void join();
  // when the last work ended
  Clock::time_point ended_at() const { return ended_at_; }

 private:
  // what the thread waits on; replaced, never destroyed, in a forked child
  struct Signals {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
  };
  void adopt_after_fork();
  void serve();

  pid_t owner_ = 0;
  std::thread thread_;
  std::unique_ptr<Signals> signals_ = std::make_unique<Signals>();
  // guarded by signals_->mutex
  std::function<void()> work_;
  bool pending_ = false;
  bool stopping_ = false;
  std::exception_ptr error_;
  Clock::time_point ended_at_{};
};
