#include "bindings/released_calls.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

// Python 3.13 made the finalisation test public under another name
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// the thread that runs signal handlers, read from the threading module at import
unsigned long main_thread_ident = 0;

// A daemon thread that comes back from the engine while the interpreter exits
// must not take the interpreter lock: Python would end the thread by unwinding
// frames that cannot be unwound, which aborts the process. It waits for the exit.
[[noreturn]] void wait_for_exit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// the interpreter lock released for a scope, as pybind11's gil_scoped_release,
// but never taken back while the interpreter exits; retake() and release() take it
// back and give it away again within the scope
class InterpreterReleased {
 public:
  InterpreterReleased() { release(); }
  ~InterpreterReleased() { retake(); }
  InterpreterReleased(const InterpreterReleased&) = delete;
  InterpreterReleased& operator=(const InterpreterReleased&) = delete;

  void release() { state_ = PyEval_SaveThread(); }

  void retake() {
    if (state_ == nullptr) return;
    if (interpreter_finalizing()) wait_for_exit();
    try {
      PyEval_RestoreThread(std::exchange(state_, nullptr));
    } catch (...) {
      // the exit began while this thread waited for the lock, and Python ends such a
      // thread by unwinding it (a forced unwind, the one thing that leaves the restore;
      // caught untyped, since it is no C++ object to bind a reference to); the frames
      // above hold Python objects that cannot be released without the lock, so the
      // thread waits for the exit here instead
      wait_for_exit();
    }
  }

 private:
  PyThreadState* state_ = nullptr;
};

// Ctrl-C noticed without the interpreter lock. While a call from the main thread
// runs, SIGINT goes first to a handler of ours that notes it and then runs the
// handler it replaced (the interpreter's, which records the signal for Python as
// always); the call's stop check takes the lock only when a signal was noted, so
// that it does not wait behind other Python threads every few milliseconds. The
// replaced handler is put back when the call ends, unless someone replaced ours
// meanwhile. The record of the replaced handler is only written before ours is
// installed, and a forked child that inherits ours still reaches the same one.
struct InterruptChain {
  struct sigaction replaced{};
  std::atomic<bool> noted{false};  // lock-free, so a signal handler may set it
};
InterruptChain interrupt_chain;

extern "C" void note_interrupt(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  interrupt_chain.noted.store(true, std::memory_order_relaxed);
  const struct sigaction& replaced = interrupt_chain.replaced;
  if ((replaced.sa_flags & SA_SIGINFO) != 0) {
    replaced.sa_sigaction(signal_number, info, context);
  } else {
    replaced.sa_handler(signal_number);
  }
  errno = saved_errno;
}

bool notes_interrupts(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == note_interrupt;
}

// our handler in front of SIGINT's from the first stop check of a call on the main
// thread to the call's end; calls too short for a stop check pay nothing
class InterruptWatch {
 public:
  InterruptWatch() = default;
  // without the interpreter lock, which sigaction does not need
  void begin() {
    if (begun_) return;
    begun_ = true;
    struct sigaction current{};
    if (sigaction(SIGINT, nullptr, &current) != 0) return;
    // an outer call on this thread (from a Python signal handler) already watches
    watching_ = notes_interrupts(current);
    const bool has_function = (current.sa_flags & SA_SIGINFO) != 0 ||
                              (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    // with the default or ignored disposition there is no Python handler to run
    if (watching_ || !has_function) return;
    interrupt_chain.replaced = current;
    interrupt_chain.noted.store(false, std::memory_order_relaxed);
    struct sigaction ours = current;
    ours.sa_sigaction = note_interrupt;
    ours.sa_flags = current.sa_flags | SA_SIGINFO;
    installed_ = sigaction(SIGINT, &ours, nullptr) == 0;
    watching_ = installed_;
  }
  ~InterruptWatch() {
    if (!installed_) return;
    struct sigaction found{};
    sigaction(SIGINT, &interrupt_chain.replaced, &found);
    if (!notes_interrupts(found)) sigaction(SIGINT, &found, nullptr);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // whether SIGINT is noted for the stop check
  bool watching() const { return watching_; }

 private:
  bool begun_ = false;
  bool installed_ = false;
  bool watching_ = false;
};

// how often the stop check also looks for other signals whose Python handlers may
// raise (a timer's, SIGTERM's), taking the interpreter lock to do so
constexpr std::chrono::milliseconds kOtherSignalsInterval{100};

// Asked while the engine runs without the interpreter lock: runs the handlers of
// pending signals (Ctrl-C), and stops the call when one raised. Only the main
// thread handles signals, so calls from other threads are never stopped. The lock
// is taken when Ctrl-C was noted, and for other signals (and a Ctrl-C that came
// before the watch began) every kOtherSignalsInterval.
StopCheck signal_check(InterruptWatch& watch) {
  if (PyThread_get_thread_ident() != main_thread_ident) return {};
  auto next_look = std::chrono::steady_clock::now() + kOtherSignalsInterval;
  return [&watch, next_look]() mutable {
    if (interpreter_finalizing()) wait_for_exit();
    watch.begin();
    const auto now = std::chrono::steady_clock::now();
    const bool noted = watch.watching() && interrupt_chain.noted.exchange(false);
    if (!noted && now < next_look) return false;
    next_look = now + kOtherSignalsInterval;
    py::gil_scoped_acquire acquire;
    return PyErr_CheckSignals() != 0;
  };
}

// a wait for the lock longer than this means another thread held it
constexpr std::chrono::microseconds kContendedWait{500};
// calls that run beside after the last one that waited: a call may find the lock
// free by chance while another thread runs on, just as that thread is handed it
constexpr int kBesideCallsAfterWait = 4;
// the lock is asked for the last wait and this much before the work's expected end:
// a work may end sooner than the last one did, and a wait that ends after the work
// costs the caller time
constexpr std::chrono::microseconds kReclaimMargin{1500};
// The longest the lock is held for a work that has not ended. The thread it was
// taken from asks for it back after its own switch interval, and the caller would
// lose it at its next line of Python for as long again; so the work's rest and the
// caller's Python until its next call must fit in one interval.
constexpr std::chrono::microseconds kLongestHold{3500};
// The lock is asked for no sooner than this after it was given away: the thread that
// waited for it needs a moment to take it, and a caller that took it back first
// would hold it until that thread asks for it back, which loses it for a whole
// interval at the caller's next line of Python.
constexpr std::chrono::microseconds kFirstReclaim{500};
// how often a caller waiting for the runner asks whether to stop, as the engine does
constexpr std::chrono::milliseconds kWaitCheckInterval{5};

}  // namespace

void remember_main_thread(unsigned long ident) { main_thread_ident = ident; }

int64_t LockHandover::run(Duration& work_time, const Work& work) {
  // a kind of call not yet timed has no expected end to ask for the lock ahead of
  if (beside_calls_left_ == 0 || work_time == Duration::zero()) return run_here(work_time, work);
  try {
    runner_.prepare();
  } catch (const std::system_error&) {
    return run_here(work_time, work);  // no thread to spare: the call runs as before
  }
  return run_beside(work_time, work);
}

void LockHandover::run_here(const std::function<void()>& work) {
  Duration unused{};
  run_here(unused, [&](const StopCheck&) {
    work();
    return int64_t{0};
  });
}

int64_t LockHandover::run_here(Duration& work_time, const Work& work) {
  InterruptWatch watch;
  const StopCheck stop = signal_check(watch);
  const auto start = Clock::now();
  Clock::time_point ended;
  int64_t result = 0;
  try {
    const InterpreterReleased released;
    result = work(stop);
    ended = Clock::now();
  } catch (const Interrupted&) {
    throw py::error_already_set();
  }
  work_time = ended - start;
  note_wait(Clock::now() - ended);
  return result;
}

int64_t LockHandover::run_beside(Duration& work_time, const Work& work) {
  InterruptWatch watch;
  const StopCheck check = signal_check(watch);
  std::atomic<bool> stop_asked{false};
  const StopCheck stop = [&stop_asked] { return stop_asked.load(std::memory_order_relaxed); };
  int64_t result = 0;
  const auto start = Clock::now();
  const auto lead = std::min<Duration>(work_time, contended_wait_ + kReclaimMargin);
  auto reclaim_at = std::max(start + work_time - lead, start + kFirstReclaim);
  InterpreterReleased released;
  runner_.start([&] { result = work(stop); });
  for (;;) {
    // no look at signals that takes the lock in the last stretch: it would wait
    // behind the other thread as long as the reclaim itself, and make that late
    wait_released(reclaim_at - lead, check, stop_asked);
    wait_released(reclaim_at, {}, stop_asked);
    const auto asked = Clock::now();
    released.retake();
    note_wait(Clock::now() - asked);
    if (wait_held(Clock::now() + kLongestHold, stop_asked)) break;
    // the work runs on beyond its expected end: the lock goes back to the other
    // threads, and is asked for again after a moment
    released.release();
    reclaim_at = Clock::now() + kFirstReclaim;
  }
  work_time = runner_.ended_at() - start;
  try {
    runner_.finish();
  } catch (const Interrupted&) {
    throw py::error_already_set();
  }
  // a signal handler raised after the work had ended: the call is complete, and the
  // exception goes to the caller as it would have right after the call
  if (PyErr_Occurred() != nullptr) throw py::error_already_set();
  return result;
}

void LockHandover::note_wait(Duration wait) {
  if (wait > kContendedWait) {
    contended_wait_ = wait;
    beside_calls_left_ = kBesideCallsAfterWait;
  } else if (beside_calls_left_ > 0) {
    --beside_calls_left_;
  }
}

// until the work ends or `until`, signals looked for as on the engine's calling thread
void LockHandover::wait_released(Clock::time_point until, const StopCheck& check,
                                 std::atomic<bool>& stop_asked) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= until || runner_.wait_until(std::min(until, now + kWaitCheckInterval))) return;
    // a handler that raised has set its exception: no handler runs after it
    if (!stop_asked && check && check()) stop_asked = true;
  }
}

// the same with the lock held, where Python's own look at pending signals costs next
// to nothing (and finds none on other threads than the main one); true once it ended
bool LockHandover::wait_held(Clock::time_point until, std::atomic<bool>& stop_asked) {
  for (;;) {
    const auto now = Clock::now();
    if (runner_.wait_until(std::min(until, now + kWaitCheckInterval))) return true;
    if (!stop_asked && PyErr_CheckSignals() != 0) stop_asked = true;
    if (Clock::now() >= until) return false;
  }
}
