// The zandrel._batch extension module: the batched engine and the layout sampler.
// Arrays are checked here, at the boundary; the engine then runs without the
// interpreter lock.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "batch/batch_engine.hpp"
#include "bindings/common/array_pool.hpp"
#include "bindings/common/signal_stops.hpp"
#include "bindings/lane_testing.hpp"
#include "bindings/released_calls.hpp"
#include "core/zandrel_environment.hpp"
#include "task/approach.hpp"
#include "task/layout_sampler.hpp"
#include "task/task_config.hpp"

namespace py = pybind11;

namespace {

// Formats a shape as Python prints a tuple: {3} gives "(3,)" with the one-element comma, {2, 4}
// gives "(2, 4)" and an empty shape gives "()".
std::string shape_text(const std::vector<py::ssize_t>& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
  }
  return text + (shape.size() == 1 ? ",)" : ")");
}

// Copies the dimensions into a vector, so that == against the wanted shape also compares the
// number of dimensions.
std::vector<py::ssize_t> shape_of(const py::array& array) {
  return {array.shape(), array.shape() + array.ndim()};
}

// the byte order of a dtype whose bytes are swapped relative to this machine, or
// null when it is native
const char* swapped_byte_order(const py::dtype& dtype) {
  // numpy reports '=' for a native dtype and '<' or '>' only when the order differs from this
  // machine's.
  const char order = dtype.byteorder();
  if (order == '>') return "big-endian";
  if (order == '<') return "little-endian";
  return nullptr;  // '=' native, '|' order does not apply
}

// whether dtype is one of dtypes in the other byte order
bool byte_swapped_of(const py::dtype& dtype, const std::vector<py::dtype>& dtypes) {
  // A native dtype cannot be a swapped form of a wanted one, so it is reported as a plain
  // mismatch.
  if (swapped_byte_order(dtype) == nullptr) return false;
  // The same type in native order, compared with the wanted dtypes: '>f8' on a little-endian
  // machine becomes float64 and matches a float64 request.
  const auto native = dtype.attr("newbyteorder")("=").cast<py::dtype>();
  for (const py::dtype& wanted : dtypes) {
    if (native.equal(wanted)) return true;
  }
  return false;
}

// the array itself, when it is a C-contiguous, aligned array of one of the dtypes
// and of the shape; a ValueError naming the argument and what came otherwise
py::array checked(const py::handle& value, const char* name, const std::vector<py::dtype>& dtypes,
                  const std::vector<py::ssize_t>& shape, bool writable) {
  // Worked out first because it changes both texts: "native-byte-order" is added to what was
  // wanted, and the order is named in what came.
  const bool swapped = py::isinstance<py::array>(value) &&
                       byte_swapped_of(py::reinterpret_borrow<py::array>(value).dtype(), dtypes);
  // Built whole before any test, e.g. "a writable C-contiguous float64 array of shape (8,)";
  // several dtypes join with " or ".
  std::string wanted = std::string(writable ? "a writable " : "a ") + "C-contiguous " +
                       (swapped ? "native-byte-order " : "");
  for (size_t i = 0; i < dtypes.size(); ++i) {
    wanted += (i > 0 ? " or " : "") + dtypes[i].attr("name").cast<std::string>();
  }
  wanted += " array of shape " + shape_text(shape);
  // A list, None or any other non-array is refused with its type name; nothing is converted.
  if (!py::isinstance<py::array>(value)) {
    throw py::value_error(std::string(name) + " must be " + wanted + ", got " +
                          py::str(py::type::of(value).attr("__name__")).cast<std::string>());
  }
  auto array = py::reinterpret_borrow<py::array>(value);
  bool dtype_ok = false;
  for (const py::dtype& dtype : dtypes)
    dtype_ok = dtype_ok || array.dtype().is(dtype) || array.dtype().equal(dtype);
  // The flags are read from the numpy array struct itself.
  const int flags = py::detail::array_proxy(array.ptr())->flags;
  // Inputs need only be C-contiguous and aligned so the engine can read them as flat typed data;
  // outputs must also be writable.
  const bool layout_ok = (flags & py::array::c_style) != 0 &&
                         (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0 &&
                         (!writable || (flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_) != 0);
  if (!dtype_ok || !layout_ok || shape_of(array) != shape) {
    std::string got = array.dtype().attr("name").cast<std::string>() + " array of shape " +
                      shape_text(shape_of(array));
    // With dtype and shape right, the fault is the layout, tested in order: non-contiguous, then
    // read-only (outputs only), else unaligned.
    if (dtype_ok && shape_of(array) == shape) {
      got = (flags & py::array::c_style) == 0 ? "a non-contiguous " + got
            : writable && (flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_) == 0
                ? "a read-only " + got
                : "an unaligned " + got;
    } else if (swapped) {
      // E.g. a '>f8' array of the right shape reads "got a big-endian float64 array of shape
      // (4,)".
      got = std::string("a ") + swapped_byte_order(array.dtype()) + " " + got;
    } else {
      got = "a " + got;
    }
    throw py::value_error(std::string(name) + " must be " + wanted + ", got " + got);
  }
  // The same array object with a new reference, not a copy, so writes through it reach the
  // caller's array.
  return array;
}

// bytes [begin, end) of a checked array
struct Extent {
  const char* begin;
  const char* end;
  const char* name;
};

// For the C-contiguous arrays that checked() returns, the data lies exactly in [data, data +
// nbytes).
Extent extent_of(const py::array& array, const char* name) {
  const auto* data = static_cast<const char*>(array.data());
  return {data, data + array.nbytes(), name};
}

// outputs written from several threads must not share memory with each other or
// with the actions being read
void check_disjoint(const std::vector<Extent>& extents) {
  for (size_t i = 0; i < extents.size(); ++i) {
    for (size_t j = i + 1; j < extents.size(); ++j) {
      const Extent& a = extents[i];
      const Extent& b = extents[j];
      // The half-open overlap test: [0, 8) and [8, 16) touch but do not overlap, while [0, 8) and
      // [4, 12) do.
      if (a.begin < b.end && b.begin < a.end) {
        throw py::value_error(std::string(a.name) + " and " + b.name +
                              " share memory; every buffer must be an array of its own");
      }
    }
  }
}

// Only these three exact, case-sensitive names are accepted; any other raises a ValueError naming
// them.
AutoresetMode autoreset_mode(const std::string& name) {
  if (name == "next_step") return AutoresetMode::next_step;
  if (name == "same_step") return AutoresetMode::same_step;
  if (name == "disabled") return AutoresetMode::disabled;
  throw py::value_error("autoreset_mode must be 'next_step', 'same_step' or 'disabled', got '" +
                        name + "'");
}

// Reads four words; each caller passes a checked (4,) array or row env of a checked (num_envs, 4)
// array.
Xoshiro256::State state_from(const uint64_t* words) {
  return {words[0], words[1], words[2], words[3]};
}

// a task field from its Python value: numbers and flags as they are, the mode from
// its name, the neighbour counts from a sequence of three integers
template <typename Value>
Value task_value(const py::object& value) {
  // The conversion is chosen at compile time by the field's type; values the cast cannot take
  // raise cast_error, which task_config_from turns into a ValueError.
  if constexpr (std::is_same_v<Value, ObservationMode>) {
    return observation_mode_named(value.cast<std::string>());
  } else if constexpr (std::is_same_v<Value, ActionType>) {
    return action_type_named(value.cast<std::string>());
  } else if constexpr (std::is_same_v<Value, NeighbourCounts>) {
    // Casting to a three-element array refuses sequences of any other length.
    const auto counts = value.cast<std::array<int32_t, 3>>();
    return {counts[0], counts[1], counts[2]};
  } else {
    return value.cast<Value>();
  }
}

// every field of the task from the attribute of the same name; the package checks
// the values first, so a refusal here means a caller bypassed those checks
TaskConfig task_config_from(const py::handle& source) {
  TaskConfig config;
  // for_each_task_field hands the lambda each field's name and member pointer; config.*member is
  // an lvalue, so removing the reference gives the field's type.
  for_each_task_field([&](const char* name, auto member) {
    using Value = std::remove_reference_t<decltype(config.*member)>;
    // A missing attribute raises from here as Python's AttributeError, outside the try, unchanged.
    const py::object value = source.attr(name);
    try {
      config.*member = task_value<Value>(value);
    } catch (const py::cast_error&) {
      throw py::value_error(std::string("task.") + name + " does not fit its native field, got " +
                            py::repr(value).cast<std::string>());
    }
  });
  return config;
}

// the next start layout from a generator state, which advances in place
py::tuple draw_layout_from(const py::array& state, int32_t n_agents, int32_t n_boulders,
                           int32_t n_landmarks, double spawn_size) {
  // The state must be a writable uint64 array of shape (4,), because the advanced words are
  // written back into it.
  py::array words = checked(state, "state", {py::dtype::of<uint64_t>()}, {4}, true);
  auto* data = static_cast<uint64_t*>(words.mutable_data());
  Xoshiro256 random;
  // The draw runs on this local generator; the caller's words change only at the copy below.
  random.seed(state_from(data));
  StartLayout layout;
  const LayoutCounts counts{n_agents, n_boulders, n_landmarks, spawn_size};
  // A raising signal handler stops the draw and raises, so the copy back never runs and the
  // caller's state stays as it was.
  with_signal_stops([&] { draw_layout(random, counts, layout); });
  // Writing the advanced words back makes the next call continue the stream; the same four words
  // always give the same layout.
  std::copy(random.state().begin(), random.state().end(), data);
  // The flat values fill an (n, 2) array row by row, so six values become three rows.
  auto points = [](const std::vector<double>& flat) {
    py::array_t<double> array({static_cast<py::ssize_t>(flat.size() / 2), py::ssize_t{2}});
    std::copy(flat.begin(), flat.end(), array.mutable_data());
    return array;
  };
  return py::make_tuple(points(layout.particles), points(layout.boulders),
                        points(layout.landmarks));
}

// the approach term between two state vectors of the same counts
double approach_progress_of(const py::handle& before, const py::handle& after, int32_t n_agents,
                            int32_t n_boulders, int32_t n_landmarks, bool visit_all) {
  // Both vectors must be read-only-allowed float64 arrays of exactly this length, derived from the
  // counts and visit_all.
  const auto length =
      static_cast<py::ssize_t>(state_length_for(n_agents, n_boulders, n_landmarks, visit_all));
  const py::array start = checked(before, "before", {py::dtype::of<double>()}, {length}, false);
  const py::array end = checked(after, "after", {py::dtype::of<double>()}, {length}, false);
  const StateCounts counts{n_agents, n_boulders, n_landmarks, visit_all};
  return approach_progress(static_cast<const double*>(start.data()),
                           static_cast<const double*>(end.data()), counts);
}

// the integer types of discrete actions, in the order their dtypes are named
template <typename... Types>
struct TypeList {};
using IndexTypes =
    TypeList<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t>;

// One dtype per listed type, in list order; checked() also joins their names for its message
// ("int8 or int16 or ...").
template <typename... Types>
std::vector<py::dtype> dtypes_of(TypeList<Types...>) {
  return {py::dtype::of<Types>()...};
}

// step(pointer to the array's data as its integer type), for an array whose dtype
// is one of the types; the last one is taken without a test, as the caller checked
template <typename Index, typename... Rest, typename Step>
int64_t with_typed_data(const py::array& array, TypeList<Index, Rest...>, const Step& step) {
  // The pointer for the first type is formed before its test but used only when that type matches
  // or is the last left.
  const auto* data = static_cast<const Index*>(array.data());
  if constexpr (sizeof...(Rest) == 0) {
    // checked() accepted only the listed dtypes, so once the first seven fail the array must be
    // uint64; each branch instantiates step with its own pointer type, so step must be generic.
    return step(data);
  } else {
    if (array.dtype().equal(py::dtype::of<Index>())) return step(data);
    return with_typed_data(array, TypeList<Rest...>{}, step);
  }
}

py::array discrete_action_table() {
  // A kDiscreteActionCount x 2 float64 table copied row by row from kDiscreteActions.
  py::array_t<double> table({py::ssize_t{kDiscreteActionCount}, py::ssize_t{2}});
  double* values = table.mutable_data();
  for (const auto& row : kDiscreteActions) {
    *values++ = row[0];
    *values++ = row[1];
  }
  // Made read-only, so writes from Python into the module's table raise.
  table.attr("flags").attr("writeable") = false;
  return table;
}
// A bool mask's flags as 0 or 1. A bool array may hold other bytes (a view of
// uint8 data as bool), which no bool may hold in C++; any nonzero byte means true.
class MaskFlags {
 public:
  // None leaves flags_ null; otherwise array.size() raw bytes are read, so the caller must have
  // checked the mask as a contiguous bool array of num_envs.
  explicit MaskFlags(const py::object& mask) {
    if (mask.is_none()) return;
    const auto array = py::reinterpret_borrow<py::array>(mask);
    const auto* bytes = static_cast<const unsigned char*>(array.data());
    const auto count = static_cast<size_t>(array.size());
    // The engine receives a real bool array, each byte folded to 0 or 1.
    flags_ = std::make_unique<bool[]>(count);
    for (size_t i = 0; i < count; ++i) flags_[i] = bytes[i] != 0;
  }

  // null for None, meaning every environment
  const bool* data() const { return flags_.get(); }

 private:
  std::unique_ptr<bool[]> flags_;
};

// the engine with the shapes of its buffers
class PyBatchEngine {
 public:
  // num_envs_ and n_agents_ are declared after engine_ and set before the body, so
  // observation_shape() can be used here; only same_step mode allocates the final buffers, once,
  // for the engine's lifetime.
  PyBatchEngine(const BatchConfig& config, bool float_observations)
      : engine_(config, float_observations),
        num_envs_(config.num_envs),
        n_agents_(config.n_agents),
        float_observations_(float_observations),
        discrete_(config.action_type == ActionType::discrete) {
    if (engine_.same_step()) {
      final_observations_ = py::array(observation_dtype(), observation_shape());
      final_mask_ = py::array_t<bool>(num_envs_);
    }
  }

  int32_t observation_length() const { return engine_.observation_length(); }
  int32_t num_threads() const { return engine_.num_threads(); }
  int32_t simd_width() const { return engine_.lane_width(); }

  // Each public method holds a BatchEngine::Call for its whole body; close_if_idle reads a
  // runtime_error from making one as the engine being busy or closed.
  void seed(const py::handle& states, const py::handle& mask) {
    const BatchEngine::Call call(engine_, "seed");
    seed_selected(call, states, mask);
  }

  // Seeds the environments of seed_mask from states when states is given, then
  // starts new episodes in the environments of mask (all when None); returns every
  // environment's observations in a fresh array.
  py::array reset(const py::handle& mask, const py::handle& states, const py::handle& seed_mask) {
    // The mask is checked and copied first, and seed_selected checks states and seed_mask before
    // its loop, so bad arguments raise before any environment is seeded or reset.
    const MaskFlags selected(checked_mask(mask, "mask"));
    const BatchEngine::Call call(engine_, "reset");
    if (!states.is_none()) seed_selected(call, states, seed_mask);
    py::array obs;
    {
      // The fresh array is made while a ResultArrayScope over result_pool_ for result_bytes() is
      // alive; the scope ends before the engine runs.
      const ResultArrayScope pooled(result_pool_, result_bytes());
      obs = py::array(observation_dtype(), observation_shape());
    }
    // The pointer is taken here, with the interpreter lock held, for use inside the run.
    void* out = obs.mutable_data();
    handover_.run(reset_time_, [&](const StopCheck& stop) {
      engine_.reset(call, selected.data(), out, stop);
      // run returns an int64, which reset has no use for.
      return int64_t{0};
    });
    return obs;
  }

  // Steps every environment. Results go to `out` (observations, rewards,
  // terminations, truncations) when it is given, else to fresh arrays; returns the
  // four arrays and, when episodes ended with same_step autoreset, a copy of the
  // mask of ended environments and a list of their last observations (else None).
  py::tuple step(const py::handle& actions, const py::handle& out) {
    const std::vector<py::ssize_t> per_env = {num_envs_};
    // Discrete actions are (num_envs, n_agents) indices of any of the eight integer types;
    // continuous ones are float64 or float32 of shape (num_envs, n_agents, 2). A read-only array
    // is accepted.
    const py::array acts =
        discrete_
            ? checked(actions, "actions", dtypes_of(IndexTypes{}), {num_envs_, n_agents_}, false)
            : checked(actions, "actions", {py::dtype::of<double>(), py::dtype::of<float>()},
                      {num_envs_, n_agents_, 2}, false);
    py::array obs, rew, term, trunc;
    const BatchEngine::Call call(engine_, "step");
    // Without out, all four results are fresh arrays made inside one pool scope.
    if (out.is_none()) {
      const ResultArrayScope pooled(result_pool_, result_bytes());
      obs = py::array(observation_dtype(), observation_shape());
      rew = py::array_t<double>(per_env);
      term = py::array_t<bool>(per_env);
      trunc = py::array_t<bool>(per_env);
    } else {
      // checked_out guarantees a tuple of four, so the indices below exist; each buffer must then
      // be writable with its exact dtype and shape.
      const auto buffers = py::reinterpret_borrow<py::tuple>(checked_out(out));
      obs = observations_buffer(buffers[0], "out[0] (observations)");
      rew = checked(buffers[1], "out[1] (rewards)", {py::dtype::of<double>()}, per_env, true);
      term = checked(buffers[2], "out[2] (terminations)", {py::dtype::of<bool>()}, per_env, true);
      trunc = checked(buffers[3], "out[3] (truncations)", {py::dtype::of<bool>()}, per_env, true);
    }
    // Passing the same array as both terminations and truncations, or as both actions and an
    // output, raises "... share memory" before anything runs.
    check_disjoint({extent_of(acts, "actions"), extent_of(obs, "observations"),
                    extent_of(rew, "rewards"), extent_of(term, "terminations"),
                    extent_of(trunc, "truncations")});
    // Raw pointers are gathered here with the lock held; the final buffers are included only when
    // those arrays are set.
    const StepBuffers buffers{
        obs.mutable_data(),
        static_cast<double*>(rew.mutable_data()),
        static_cast<bool*>(term.mutable_data()),
        static_cast<bool*>(trunc.mutable_data()),
        final_observations_ ? final_observations_.mutable_data() : nullptr,
        final_mask_ ? static_cast<bool*>(final_mask_.mutable_data()) : nullptr};
    // Tells the engine whether the continuous actions are float32 rather than float64.
    const bool float_actions = acts.dtype().equal(py::dtype::of<float>());
    const void* action_data = acts.data();
    // The count from the run decides whether finals are built; discrete actions go through
    // with_typed_data to get a pointer of their own integer type.
    const int64_t ended =
        discrete_ ? with_typed_data(acts, IndexTypes{},
                                    [&](const auto* indices) {
                                      return handover_.run(step_time_, [&](const StopCheck& stop) {
                                        return engine_.step_discrete(call, indices, buffers, stop);
                                      });
                                    })
                  : handover_.run(step_time_, [&](const StopCheck& stop) {
                      return engine_.step(call, action_data, float_actions, buffers, stop);
                    });
    const py::object finals =
        ended > 0 && engine_.same_step() ? py::object(final_results()) : py::none();
    return py::make_tuple(obs, rew, term, trunc, finals);
  }

  // environment env's global state as a fresh float64 array, and its episode's steps
  py::tuple state(int32_t env) {
    const BatchEngine::Call call(engine_, "state");
    // A fresh float64 array of the engine's state length; env is passed to the engine as given.
    py::array_t<double> state(engine_.state_length());
    const int64_t steps = engine_.read_state(call, env, state.mutable_data());
    return py::make_tuple(state, steps);
  }

  void close() {
    const BatchEngine::Call call(engine_, "close");
    // The engine is closed on this thread first, then the handover is closed, then the pooled
    // memory is released.
    handover_.run_here([&] { engine_.close(call); });
    handover_.close();
    result_pool_.release();
  }

  // close() unless a call runs, as at interpreter exit while a daemon thread steps;
  // true when the engine is closed
  bool close_if_idle() {
    // Held in an optional because making the Call may throw, and the engine must be closed under
    // it only when it was made.
    std::optional<BatchEngine::Call> call;
    try {
      call.emplace(engine_, "close");
    } catch (const std::runtime_error&) {
      // A refused Call means another call runs (false) or the engine is already closed and idle
      // (true).
      return !engine_.in_call();
    }
    handover_.run_here([&] { engine_.close(*call); });
    handover_.close();
    result_pool_.release();
    return true;
  }

  void set_pool_generation_for_testing(uint64_t generation) {
    const BatchEngine::Call call(engine_, "set_pool_generation_for_testing");
    engine_.set_pool_generation_for_testing(call, generation);
  }

 private:
  void seed_selected(const BatchEngine::Call& call, const py::handle& states,
                     const py::handle& mask) {
    // States are a (num_envs, 4) uint64 array; environment i uses words 4i to 4i+3, so environment
    // 2 reads words 8 to 11.
    py::array words = checked(states, "states", {py::dtype::of<uint64_t>()}, {num_envs_, 4}, false);
    const auto* data = static_cast<const uint64_t*>(words.data());
    const MaskFlags selected(checked_mask(mask, "seed_mask"));
    for (int32_t env = 0; env < num_envs_; ++env) {
      // A null mask seeds every environment; environments outside the mask keep their generator
      // state.
      if (selected.data() == nullptr || selected.data()[env]) {
        engine_.seed(call, env, state_from(data + 4 * env));
      }
    }
  }

  // copies that outlive the next step, which overwrites the engine's buffers
  py::tuple final_results() const {
    const auto* mask = static_cast<const bool*>(final_mask_.data());
    // Bytes of one environment's rows: 8 environments of 3 agents with length 10 in float64 give
    // 1920 / 8 = 240 bytes each.
    const auto row_bytes = static_cast<size_t>(final_observations_.nbytes() / num_envs_);
    const auto* rows = static_cast<const char*>(final_observations_.data());
    const std::vector<py::ssize_t> shape = observation_shape();
    const std::vector<py::ssize_t> row_shape(shape.begin() + 1, shape.end());
    py::list observations;
    // Only ended environments get an observation, in environment order, so the list's i-th entry
    // belongs to the i-th true entry of the mask.
    for (py::ssize_t env = 0; env < num_envs_; ++env) {
      if (!mask[env]) continue;
      py::array row(observation_dtype(), row_shape);
      std::memcpy(row.mutable_data(), rows + env * row_bytes, row_bytes);
      observations.append(row);
    }
    // The mask is copied as well, since the next step overwrites final_mask_.
    py::array mask_copy = py::array_t<bool>(num_envs_);
    std::memcpy(mask_copy.mutable_data(), mask, static_cast<size_t>(num_envs_));
    return py::make_tuple(mask_copy, observations);
  }

  py::dtype observation_dtype() const {
    // float32 when the engine was made with float_observations, else float64.
    return float_observations_ ? py::dtype::of<float>() : py::dtype::of<double>();
  }

  // one row per agent, or one state per environment
  std::vector<py::ssize_t> observation_shape() const {
    // A state observation has no agent axis: (num_envs, length) against (num_envs, n_agents,
    // length).
    if (engine_.state_observations()) return {num_envs_, engine_.observation_length()};
    return {num_envs_, n_agents_, engine_.observation_length()};
  }

  // bytes of one call's fresh results
  size_t result_bytes() const {
    // Observations plus, per environment, one double reward and two one-byte flags: 8
    // environments, 3 rows, length 10 in float32 give 960 + 8 * 10 = 1040 bytes.
    const size_t values = static_cast<size_t>(num_envs_) *
                          static_cast<size_t>(engine_.observation_rows()) *
                          static_cast<size_t>(engine_.observation_length());
    return values * (float_observations_ ? sizeof(float) : sizeof(double)) +
           static_cast<size_t>(num_envs_) * (sizeof(double) + 2);
  }

  py::array observations_buffer(const py::handle& value, const char* name) const {
    // An out buffer must have exactly the dtype and shape the engine writes; nothing is converted.
    return checked(value, name, {observation_dtype()}, observation_shape(), true);
  }

  static py::handle checked_out(const py::handle& out) {
    // Only a tuple of exactly four is accepted, so a list is refused; its items are checked by the
    // caller.
    if (!py::isinstance<py::tuple>(out) || py::len(out) != 4) {
      throw py::value_error(
          "out must be a tuple of 4 arrays (observations, rewards, terminations, "
          "truncations), got " +
          py::repr(out).cast<std::string>());
    }
    return out;
  }

  py::object checked_mask(const py::handle& mask, const char* name) const {
    // None stays None, meaning every environment; otherwise a bool array of shape (num_envs,),
    // read-only allowed.
    if (mask.is_none()) return py::none();
    return checked(mask, name, {py::dtype::of<bool>()}, {num_envs_}, false);
  }

  BatchEngine engine_;
  ResultArrayPool result_pool_;
  py::ssize_t num_envs_;
  py::ssize_t n_agents_;
  bool float_observations_;
  bool discrete_;
  // where same_step autoreset leaves the last observations of ended episodes
  py::array final_observations_;
  // Which environments ended in the last same_step step, written by the engine next to
  // final_observations_.
  py::array final_mask_;
  // Runs the engine's work for reset and step; each kind passes its own duration member to run.
  LockHandover handover_;
  LockHandover::Duration step_time_{};
  LockHandover::Duration reset_time_{};
};

}  // namespace

PYBIND11_MODULE(_batch, module) {
  // Records the interpreter's main-thread id as the module loads, before any engine exists.
  remember_main_thread(
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());
  module.doc() = "Native batched stepping and start layouts for the zandrel package";

  module.def("draw_layout", &draw_layout_from,
             "Draws a start layout from a generator state of four uint64 words, which advances "
             "in place; returns (particles, boulders, landmarks) as (n, 2) float64 arrays.",
             py::arg("state"), py::arg("n_agents"), py::arg("n_boulders"), py::arg("n_landmarks"),
             py::arg("spawn_size"));

  module.def("approach_progress", &approach_progress_of,
             "How much closer the particles came to their nearest open boulders between two "
             "state vectors; the approach term before its weight.",
             py::arg("before"), py::arg("after"), py::arg("n_agents"), py::arg("n_boulders"),
             py::arg("n_landmarks"), py::arg("visit_all"));

  // Plain module attributes set once at import; discrete_actions is the read-only table above.
  module.attr("environment_bytes") = BatchEngine::environment_bytes();
  module.attr("discrete_actions") = discrete_action_table();
  register_lane_testing(module);
  module.def("simd_widths", &supported_lane_widths,
             "The SIMD lane widths this CPU runs, ascending; 1 is the scalar engine. "
             "ZANDREL_SIMD_WIDTH, read when an engine is created, picks one.");

  py::class_<PyBatchEngine>(module, "BatchEngine")
      .def(py::init([](const py::handle& task, int32_t num_envs, const std::string& mode,
                       int32_t num_threads, bool float_observations) {
             BatchConfig config;
             // The task fields fill the TaskConfig part of BatchConfig, then the batch fields are
             // set.
             static_cast<TaskConfig&>(config) = task_config_from(task);
             config.num_envs = num_envs;
             // A bad autoreset name raises here, before any engine is built.
             config.autoreset_mode = autoreset_mode(mode);
             config.num_threads = num_threads;
             // pybind11 takes ownership of the returned pointer.
             return new PyBatchEngine(config, float_observations);
           }),
           "The engine of num_envs environments of one task, read by keyword name from task "
           "(the package's EnvConfig).",
           py::arg("task"), py::arg("num_envs"), py::arg("autoreset_mode"), py::arg("num_threads"),
           py::arg("float_observations"))
      .def_property_readonly("observation_length", &PyBatchEngine::observation_length)
      .def_property_readonly("num_threads", &PyBatchEngine::num_threads)
      .def_property_readonly("simd_width", &PyBatchEngine::simd_width,
                             "Environments stepped together in SIMD lanes; 1 when each steps "
                             "on its own.")
      .def("seed", &PyBatchEngine::seed,
           "Sets the generator state (num_envs, 4) uint64 of every environment in mask "
           "(all when None).",
           py::arg("states"), py::arg("mask") = py::none())
      .def("reset", &PyBatchEngine::reset,
           "Seeds the environments in seed_mask (all when None) from states when states is "
           "given, then starts a new episode in every environment in mask (all when None); "
           "returns every environment's observations.",
           py::arg("mask"), py::arg("states") = py::none(), py::arg("seed_mask") = py::none())
      .def("step", &PyBatchEngine::step,
           "Steps every environment; returns (observations, rewards, terminations, "
           "truncations, finals), in out when it is given; finals is None or, when same_step "
           "autoreset ended episodes, (mask of ended environments, their last observations). "
           "With discrete actions, actions holds (num_envs, n_agents) integer indices.",
           py::arg("actions"), py::arg("out"))
      .def("state", &PyBatchEngine::state,
           "Environment env's global state (particle 0's observation, float64) and the steps "
           "of its current episode.",
           py::arg("env"))
      .def("close", &PyBatchEngine::close,
           "Joins the worker threads and releases the pooled result memory; later calls raise.")
      .def("close_if_idle", &PyBatchEngine::close_if_idle,
           "close() unless another thread's call runs; True when the engine is closed.")
      .def("_set_pool_generation_for_testing", &PyBatchEngine::set_pool_generation_for_testing,
           "Sets the thread pool's call counter, to test its wrap-around.", py::arg("generation"));
}
