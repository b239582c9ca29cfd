// Engine calls run without the interpreter lock, stopped by Ctrl-C.
//
// Giving the lock back to Python while the engine works lets other Python threads
// run meanwhile, but taking it back is not free when one of them is busy: the
// interpreter asks the lock's holder to let go only after the caller has waited
// its switch interval (5 ms by default), once per call. Once a call has waited so,
// the next few run their work on a runner thread and ask for the lock that long
// before the work is expected to end (as long as the last call of its kind
// worked), so that the wait overlaps the work instead of following it. The other
// threads then wait for the rest of the call instead, about a millisecond; a work
// that runs on beyond its expected end gives the lock back meanwhile. Results
// never depend on which thread ran the work.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "batch/batch_engine.hpp"
#include "batch/call_runner.hpp"

// the thread that runs signal handlers, read from the threading module at import
void remember_main_thread(unsigned long ident);

class LockHandover {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Work = std::function<int64_t(const StopCheck& stop)>;

  // runs work(stop) without the interpreter lock and returns what it returned;
  // `work_time` is how long the last call of this kind worked, and is updated. An
  // interrupted call raises the exception that the signal handler raised,
  // KeyboardInterrupt for Ctrl-C.
  int64_t run(Duration& work_time, const Work& work);
  // the same for a call whose length does not matter, on the calling thread
  void run_here(const std::function<void()>& work);
  // joins the runner thread, if one started
  void close() { runner_.join(); }

 private:
  int64_t run_here(Duration& work_time, const Work& work);
  int64_t run_beside(Duration& work_time, const Work& work);
  void note_wait(Duration wait);
  void wait_released(std::chrono::steady_clock::time_point until, const StopCheck& check,
                     std::atomic<bool>& stop_asked);
  bool wait_held(std::chrono::steady_clock::time_point until, std::atomic<bool>& stop_asked);

  CallRunner runner_;
  Duration contended_wait_{};  // the last wait for the lock that another thread caused
  int beside_calls_left_ = 0;
};
