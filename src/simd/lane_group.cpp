/*
 * Picks a SIMD lane width from what the CPU runs and the ZANDREL_SIMD_WIDTH variable, binds that
 * width's kernels, and moves environment records into and out of lane-major arrays. A caller
 * checks serves() on task_of(record), builds a LaneGroup, calls load() once per lane and
 * repeat_first_lane() for unfilled lanes, then runs the kernels and calls store() per lane. Entity
 * e of lane j sits at e * width + j in every array, and flags hold 0 or -1 so the kernels can use
 * them as lane masks.
 */
#include "lane_group.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/broad_phase.hpp"

namespace {

constexpr const char* kWidthVariable = "ZANDREL_SIMD_WIDTH";

// __builtin_cpu_init must run before __builtin_cpu_supports; widths 1 and 2 need no check, 4 needs
// AVX2, 8 needs AVX-512F, and any other width is refused.
bool cpu_runs(int32_t width) {
#ifdef ZANDREL_X86_LANES
  __builtin_cpu_init();
  switch (width) {
    case 1:
    case 2:
      return true;  // SSE2 is part of x86-64
    case 4:
      return __builtin_cpu_supports("avx2");
    case 8:
      return __builtin_cpu_supports("avx512f");
    default:
      return false;
  }
#else
  return width == 1;  // the kernels are built for x86-64 only
#endif
}

// Joins the widths for error text, e.g. {1, 2, 4} becomes "1, 2, 4".
std::string width_list(const std::vector<int32_t>& widths) {
  std::string text;
  for (size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(widths[i]);
  }
  return text;
}

// Width 1 passes the CPU check but has no kernel table, so it reaches the final throw; an unlisted
// width such as 3 fails the CPU check first and gets the "does not run" message.
LaneKernels kernels_for(int32_t width) {
  if (!cpu_runs(width)) {
    throw std::invalid_argument("this CPU does not run " + std::to_string(width) + " SIMD lanes");
  }
#ifdef ZANDREL_X86_LANES
  switch (width) {
    case 2:
      return lane_kernels_w2();
    case 4:
      return lane_kernels_w4();
    case 8:
      return lane_kernels_w8();
  }
#endif
  throw std::invalid_argument("lane width must be 2, 4 or 8, got " + std::to_string(width));
}

}  // namespace

// Candidates are tried in ascending order, so the list is ascending.
std::vector<int32_t> supported_lane_widths() {
  std::vector<int32_t> widths;
  for (const int32_t width : {1, 2, 4, 8}) {
    if (cpu_runs(width)) widths.push_back(width);
  }
  return widths;
}

int32_t chosen_lane_width() {
  const std::vector<int32_t> widths = supported_lane_widths();
  const char* value = std::getenv(kWidthVariable);
  // 8 lanes are opt-in: on the machines measured, AVX-512 stepped the small teams
  // slower than AVX2 and the large ones no faster (benchmarks/README.md)
  if (value == nullptr || *value == '\0') return cpu_runs(4) ? 4 : cpu_runs(2) ? 2 : 1;
  const std::string text(value);
  // Only these exact strings are accepted, so " 4" or "04" is refused and std::stoi only ever sees
  // a valid number.
  const bool known = text == "1" || text == "2" || text == "4" || text == "8";
  const int32_t width = known ? std::stoi(text) : 0;
  // A known width the CPU cannot run, such as "8" without AVX-512F, throws and lists the widths it
  // can run.
  if (!known || !cpu_runs(width)) {
    throw std::invalid_argument(std::string(kWidthVariable) +
                                " must be one of the widths this CPU runs (" + width_list(widths) +
                                "; 1 is the scalar engine), got '" + text + "'");
  }
  return width;
}

// The LaneTask takes n_agents as the particle count, along with the reward flags and the contact
// constants.
LaneTask LaneGroup::task_of(const ZandrelEnvironment& record) {
  return {record.n_agents,          record.n_boulders,          record.n_landmarks,
          record.sparse_rewards,    record.visit_all,           record.sparse_weight,
          record.contact_distance,  record.contact_distance_sq, record.boulder_spacing,
          record.boulder_spacing_sq};
}

// Counts the pairs each pass would test, in 64 bits so the products cannot overflow. For example,
// 3 agents, 4 boulders and 2 landmarks give 12, 6 and 8 pairs. Lanes serve the task only when
// broad_phase_pays wants a grid for none of them and at least one sub-step runs.
bool LaneGroup::serves(const LaneTask& task, int32_t n_physics_steps) {
  const int64_t contact_pairs = int64_t{task.n_agents} * task.n_boulders;
  const int64_t boulder_pairs = int64_t{task.n_boulders} * (task.n_boulders - 1) / 2;
  const int64_t landmark_pairs = int64_t{task.n_landmarks} * task.n_boulders;
  return n_physics_steps > 0 && !broad_phase_pays(contact_pairs) &&
         !broad_phase_pays(boulder_pairs) && !broad_phase_pays(landmark_pairs);
}

// Each agent gets six value slots (action, particle and target, x and y), each boulder four
// (position and displacement), and each landmark two. The flags hold one per landmark-boulder
// pair, one per boulder and the two counters. block_ points into these vectors, so they are sized
// here once and never resized.
LaneGroup::LaneGroup(const LaneTask& task, int32_t width)
    : task_(task), width_(width), kernels_(kernels_for(width)) {
  const int64_t agents = task.n_agents;
  const int64_t boulders = task.n_boulders;
  const int64_t landmarks = task.n_landmarks;
  values_.resize(static_cast<size_t>((6 * agents + 4 * boulders + 2 * landmarks + 2) * width));
  flags_.resize(static_cast<size_t>((landmarks * boulders + boulders + 2) * width));
  step_reward_.resize(static_cast<size_t>(width));
  // Each call to take or take_flags hands out the next entities * width slots.
  double* next = values_.data();
  const auto take = [&](int64_t entities) {
    double* start = next;
    next += entities * width;
    return start;
  };
  int64_t* next_flag = flags_.data();
  const auto take_flags = [&](int64_t entities) {
    int64_t* start = next_flag;
    next_flag += entities * width;
    return start;
  };
  block_.action_x = take(agents);
  block_.action_y = take(agents);
  block_.particle_x = take(agents);
  block_.particle_y = take(agents);
  block_.target_x = take(agents);
  block_.target_y = take(agents);
  block_.boulder_x = take(boulders);
  block_.boulder_y = take(boulders);
  block_.landmark_x = take(landmarks);
  block_.landmark_y = take(landmarks);
  block_.displacement_x = take(boulders);
  block_.displacement_y = take(boulders);
  block_.shaping_reward = take(1);
  block_.step_reward = step_reward_.data();
  block_.visited = take_flags(landmarks * boulders);
  block_.boulder_done = take_flags(boulders);
  block_.unvisited_count = take_flags(1);
  block_.remaining_boulders = take_flags(1);
}

// Actions arrive raw as interleaved x, y per agent and are normalised later by normalise_actions.
// Targets are not loaded because the first sub-step computes them. The step reward starts at 0.0,
// as in advance().
template <typename Action>
void LaneGroup::load(int32_t lane, const ZandrelEnvironment& record, const Action* actions) {
  const int64_t w = width_;
  for (int64_t a = 0; a < task_.n_agents; ++a) {
    block_.action_x[a * w + lane] = static_cast<double>(actions[2 * a]);
    block_.action_y[a * w + lane] = static_cast<double>(actions[2 * a + 1]);
    block_.particle_x[a * w + lane] = record.particle_positions[2 * a];
    block_.particle_y[a * w + lane] = record.particle_positions[2 * a + 1];
  }
  for (int64_t b = 0; b < task_.n_boulders; ++b) {
    block_.boulder_x[b * w + lane] = record.boulder_positions[2 * b];
    block_.boulder_y[b * w + lane] = record.boulder_positions[2 * b + 1];
    block_.boulder_done[b * w + lane] = record.boulder_done[b] ? -1 : 0;
  }
  for (int64_t l = 0; l < task_.n_landmarks; ++l) {
    block_.landmark_x[l * w + lane] = record.landmark_positions[2 * l];
    block_.landmark_y[l * w + lane] = record.landmark_positions[2 * l + 1];
  }
  const int64_t pairs = int64_t{task_.n_landmarks} * task_.n_boulders;
  for (int64_t i = 0; i < pairs; ++i) block_.visited[i * w + lane] = record.visited[i] ? -1 : 0;
  step_reward_[lane] = 0.0;
}

// The template body lives only in this file, so both action types are instantiated here.
template void LaneGroup::load(int32_t, const ZandrelEnvironment&, const double*);
template void LaneGroup::load(int32_t, const ZandrelEnvironment&, const float*);

// Copies lane 0 into every lane from `used` up, slot by slot. For example, with width 4 and used
// 3, lane 3 repeats lane 0. Nothing happens once all lanes are used.
void LaneGroup::repeat_first_lane(int32_t used) {
  const int64_t w = width_;
  if (used >= w) return;
  for (size_t start = 0; start < values_.size(); start += w) {
    for (int64_t lane = used; lane < w; ++lane) values_[start + lane] = values_[start];
  }
  for (size_t start = 0; start < flags_.size(); start += w) {
    for (int64_t lane = used; lane < w; ++lane) flags_[start + lane] = flags_[start];
  }
  for (int64_t lane = used; lane < w; ++lane) step_reward_[lane] = step_reward_[0];
}

// Velocities take the lane's action arrays, which normalise_actions rewrote in place, and targets
// equal the placed positions, as the kernel's last sub-step leaves them.
void LaneGroup::store(int32_t lane, ZandrelEnvironment& record) const {
  const int64_t w = width_;
  for (int64_t a = 0; a < task_.n_agents; ++a) {
    const double x = block_.particle_x[a * w + lane];
    const double y = block_.particle_y[a * w + lane];
    record.particle_positions[2 * a] = x;
    record.particle_positions[2 * a + 1] = y;
    record.target_particle_positions[2 * a] = x;
    record.target_particle_positions[2 * a + 1] = y;
    record.particle_velocities[2 * a] = block_.action_x[a * w + lane];
    record.particle_velocities[2 * a + 1] = block_.action_y[a * w + lane];
  }
  for (int64_t b = 0; b < task_.n_boulders; ++b) {
    record.boulder_positions[2 * b] = block_.boulder_x[b * w + lane];
    record.boulder_positions[2 * b + 1] = block_.boulder_y[b * w + lane];
    record.boulder_done[b] = block_.boulder_done[b * w + lane] != 0 ? 1 : 0;
  }
  const int64_t pairs = int64_t{task_.n_landmarks} * task_.n_boulders;
  // Recounted from the copied flags, so visited_count_ agrees with visited.
  int64_t visited = 0;
  for (int64_t i = 0; i < pairs; ++i) {
    const bool set = block_.visited[i * w + lane] != 0;
    record.visited[i] = set ? 1 : 0;
    visited += set ? 1 : 0;
  }
  record.visited_count_ = visited;
  // The kernel writes the shaping sum only for dense rewards, so with sparse rewards the record
  // keeps its own value.
  if (!task_.sparse_rewards) record.shaping_reward = block_.shaping_reward[lane];
  // The kernels keep the counters as 64-bit mask lanes; they are narrowed back to the record's
  // 32-bit counts here.
  record.unvisited_count = static_cast<int32_t>(block_.unvisited_count[lane]);
  record.remaining_boulders = static_cast<int32_t>(block_.remaining_boulders[lane]);
}
