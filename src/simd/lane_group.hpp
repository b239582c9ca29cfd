// A group of environments, one per lane: their records copied into lane-major
// arrays, advanced together by the kernels of one width, and copied back.
#pragma once

#include <cstdint>
#include <vector>

#include "core/zandrel_environment.hpp"
#include "lanes.hpp"

class LaneGroup {
 public:
  // arrays for `width` lanes of the task's counts; the width must be one that
  // supported_lane_widths() lists, above 1
  LaneGroup(const LaneTask& task, int32_t width);

  int32_t width() const { return width_; }

  // lane `lane` takes the record's positions, flags and this step's raw actions
  // (n_agents x 2 values)
  template <typename Action>
  void load(int32_t lane, const ZandrelEnvironment& record, const Action* actions);
  // lanes from `used` on repeat lane 0, so that every lane computes real numbers
  void repeat_first_lane(int32_t used);
  void normalise_actions() { kernels_.normalise(task_, block_); }
  // `count` sub-steps of every lane
  void advance(int32_t count) { kernels_.advance(task_, block_, count); }
  double step_reward(int32_t lane) const { return step_reward_[lane]; }
  // the lane's positions, velocities, flags and counters back into the record,
  // as the record's own sub-steps would have left them
  void store(int32_t lane, ZandrelEnvironment& record) const;

  // a task the lanes can run: sub-steps to run, and no pass that would use a grid
  static bool serves(const LaneTask& task, int32_t n_physics_steps);
  static LaneTask task_of(const ZandrelEnvironment& record);

 private:
  LaneTask task_;
  int32_t width_;
  LaneKernels kernels_;
  std::vector<double> values_;
  std::vector<int64_t> flags_;
  std::vector<double> step_reward_;
  LaneBlock block_;
};
