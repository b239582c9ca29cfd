/*
 * Steps crafted scenes through the SIMD lane kernels of one width so tests can compare each lane
 * with a single environment. step_lanes builds one ZandrelEnvironment per scene, then checks that
 * all scenes share their counts and that the actions fit them. For each step it loads every record
 * into its lane of one LaneGroup, advances the group and stores each lane back into its record.
 * The reward, termination flag and rebuilt state vector are then read per lane.
 * register_lane_testing exposes this on the module it is given.
 */
#include "lane_testing.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/zandrel_environment.hpp"
#include "simd/lane_group.hpp"

namespace py = pybind11;

namespace {

using Scene = std::vector<std::vector<double>>;  // particles, boulders, landmarks

// Steps scene s in lane s with actions[step, s] (float64, steps x scenes x agents x
// 2); returns the step rewards, terminations and state vectors, one row per step.
py::tuple step_lanes(int32_t width, const std::vector<Scene>& scenes,
                     const py::array_t<double, py::array::c_style>& actions,
                     int32_t n_physics_steps, bool sparse_rewards, bool visit_all,
                     double sparse_weight) {
  // There must be 1 to width scenes: width 4 with 5 scenes raises, as does an empty list.
  const auto lanes = static_cast<int32_t>(scenes.size());
  if (lanes < 1 || lanes > width) {
    throw std::invalid_argument("scenes must hold 1 to width (" + std::to_string(width) +
                                ") scenes, got " + std::to_string(lanes));
  }
  std::vector<ZandrelEnvironment> records;
  records.reserve(scenes.size());
  for (const Scene& scene : scenes) {
    if (scene.size() != 3)
      throw std::invalid_argument("a scene is (particles, boulders, landmarks)");
    // Each record is built without the construction line, then initialised from its scene and
    // restarted before any lane reads it.
    records.emplace_back(WithoutBanner{});
    records.back().init(scene[0], scene[1], scene[2], n_physics_steps, sparse_rewards, visit_all,
                        sparse_weight);
    records.back().restart();
  }
  // The lane task comes from the first record; the others are compared only on their three counts,
  // so scenes with different counts raise before the group is built.
  const LaneTask task = LaneGroup::task_of(records.front());
  for (const ZandrelEnvironment& record : records) {
    const LaneTask other = LaneGroup::task_of(record);
    if (other.n_agents != task.n_agents || other.n_boulders != task.n_boulders ||
        other.n_landmarks != task.n_landmarks) {
      throw std::invalid_argument("every scene must have the same counts");
    }
  }
  const int64_t agents = task.n_agents;
  // actions must be (steps, lanes, agents, 2); e.g. 2 scenes of 3 agents over 5 steps need (5, 2,
  // 3, 2). Zero steps is accepted and gives empty results.
  if (actions.ndim() != 4 || actions.shape(1) != lanes || actions.shape(2) != agents ||
      actions.shape(3) != 2) {
    throw std::invalid_argument("actions must have shape (steps, " + std::to_string(lanes) + ", " +
                                std::to_string(agents) + ", 2)");
  }
  // An n_physics_steps below 1 raises here, before any lane is stepped.
  if (n_physics_steps < 1) throw std::invalid_argument("n_physics_steps must be >= 1");
  LaneGroup group(task, width);
  const py::ssize_t steps = actions.shape(0);
  const int32_t state_length = records.front().state_length();
  py::array_t<double> rewards({steps, static_cast<py::ssize_t>(lanes)});
  py::array_t<bool> terminations({steps, static_cast<py::ssize_t>(lanes)});
  py::array_t<double> states(
      {steps, static_cast<py::ssize_t>(lanes), static_cast<py::ssize_t>(state_length)});
  // The records carry the state between steps: every lane is loaded from its record and given its
  // action row at each step, then stored back.
  for (py::ssize_t step = 0; step < steps; ++step) {
    for (int32_t lane = 0; lane < lanes; ++lane) {
      group.load(lane, records[lane], actions.data(step, lane, 0, 0));
    }
    // Called with the count of filled lanes, before the actions are normalised and the physics
    // advanced.
    group.repeat_first_lane(lanes);
    group.normalise_actions();
    group.advance(n_physics_steps);
    for (int32_t lane = 0; lane < lanes; ++lane) {
      ZandrelEnvironment& record = records[lane];
      // The lane is stored into its record first, and the state vector is rebuilt from it, so
      // last_state holds this step's positions when it is copied.
      group.store(lane, record);
      record.build_state_vector();
      // The reward is the group's for the lane, while the termination flag is read from the record
      // after the store.
      rewards.mutable_at(step, lane) = group.step_reward(lane);
      terminations.mutable_at(step, lane) = record.terminated();
      std::copy(record.last_state.begin(), record.last_state.end(),
                states.mutable_data(step, lane, 0));
    }
  }
  return py::make_tuple(rewards, terminations, states);
}

}  // namespace

void register_lane_testing(py::module_& module) {
  module.def("_step_lanes_for_testing", &step_lanes,
             "Test only: steps each scene in its own lane of the given width; returns the "
             "step rewards, terminations and states.",
             py::arg("width"), py::arg("scenes"), py::arg("actions"), py::arg("n_physics_steps"),
             py::arg("sparse_rewards"), py::arg("visit_all"), py::arg("sparse_weight"));
}
