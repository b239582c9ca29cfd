/*
 * Runs one work at a time on a single background thread. start() hands the work over under the
 * mutex and wakes serve(), which runs it with the mutex released, stores any exception and the end
 * time, clears pending_ and signals done. The caller may poll with wait_until(), then must end
 * each work with finish(), which rethrows what the work threw. owner_ records the process that
 * started the thread, so a forked child, seeing a different pid, abandons the inherited thread and
 * wait queues instead of joining them.
 */
#include "call_runner.hpp"

#include <unistd.h>

#include <utility>

#if defined(__linux__)
#include <pthread.h>
#endif

CallRunner::~CallRunner() { join(); }

void CallRunner::join() {
  if (owner_ == 0) return;
  if (owner_ == getpid()) {
    {
      std::lock_guard<std::mutex> lock(signals_->mutex);
      stopping_ = true;
    }
    signals_->wake.notify_one();
    thread_.join();
    // Cleared so that a later prepare() starts a thread whose serve() does not return at once.
    stopping_ = false;
  } else {
    adopt_after_fork();
  }
  owner_ = 0;
}

// in a forked child: keeps the parent's thread handle and wait queues for good
// (destroying a joinable handle would abort), and starts from a clean slate
void CallRunner::adopt_after_fork() {
  // The moved handle is leaked so that a joinable std::thread is never destroyed, which would call
  // std::terminate.
  static_cast<void>(new std::thread(std::move(thread_)));
  static_cast<void>(signals_.release());
  signals_ = std::make_unique<Signals>();
  work_ = nullptr;
  pending_ = false;
  error_ = nullptr;
}

void CallRunner::prepare() {
  if (owner_ == getpid()) return;
  if (owner_ != 0) adopt_after_fork();
  owner_ = 0;  // until the thread runs: a thread the system refuses leaves nothing to join
  thread_ = std::thread([this] { serve(); });
  owner_ = getpid();
#if defined(__linux__)
  pthread_setname_np(thread_.native_handle(), "zandrel-call");
#endif
}

void CallRunner::start(std::function<void()> work) {
  prepare();
  {
    std::lock_guard<std::mutex> lock(signals_->mutex);
    work_ = std::move(work);
    error_ = nullptr;
    pending_ = true;
  }
  signals_->wake.notify_one();
}

bool CallRunner::wait_until(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(signals_->mutex);
  return signals_->done.wait_until(lock, deadline, [this] { return !pending_; });
}

void CallRunner::finish() {
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(signals_->mutex);
    signals_->done.wait(lock, [this] { return !pending_; });
    error = std::exchange(error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

void CallRunner::serve() {
  std::unique_lock<std::mutex> lock(signals_->mutex);
  for (;;) {
    signals_->wake.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) return;
    // Taken out under the lock so the work runs unlocked, letting wait_until() and finish() take
    // the mutex meanwhile.
    const std::function<void()> work = std::move(work_);
    lock.unlock();
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    error_ = error;
    ended_at_ = Clock::now();
    pending_ = false;
    signals_->done.notify_one();
  }
}
