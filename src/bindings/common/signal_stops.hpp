// The core's stop points answered by the interpreter's pending signals, for
// operations that run with the interpreter lock held: a signal handler that
// raises, as Ctrl-C's does, stops the operation, which then raises the handler's
// exception. Handlers run only on the main thread; elsewhere nothing stops.
#pragma once

#include <pybind11/pybind11.h>

#include "core/interruption.hpp"

class PendingSignalPoll final : public StopPoll {
 public:
  bool stop_requested() override { return PyErr_CheckSignals() != 0; }
};

template <typename Operation>
auto with_signal_stops(const Operation& operation) {
  PendingSignalPoll poll;
  const StopPollScope scope(&poll);
  try {
    return operation();
  } catch (const OperationStopped&) {
    throw pybind11::error_already_set();
  }
}
