// Environments stepped W at a time, one per SIMD lane. The records of a group are
// copied into lane-major arrays (entity i of lane j at [i * W + j]), advanced by a
// kernel compiled for the lane width, and copied back. Each lane performs the
// scalar record's operations in the same order on the same values, so it yields
// the same bits; the kernels live in lane_kernel.cpp, compiled once per width.
#pragma once

#include <cstdint>
#include <vector>

// what every environment of a group shares: its counts, its goal mode and the
// record's physical constants
struct LaneTask {
  int32_t n_agents;  // every particle is an agent
  int32_t n_boulders;
  int32_t n_landmarks;
  bool sparse_rewards;
  bool visit_all;
  double sparse_weight;
  double contact_distance;
  double contact_distance_sq;
  double boulder_spacing;
  double boulder_spacing_sq;
};

// The lane-major arrays of one group. Goal flags are lane masks: all bits set for
// true, zero for false.
struct LaneBlock {
  double* action_x;  // n_agents: raw, then clipped and normalised in place
  double* action_y;
  double* particle_x;  // n_agents
  double* particle_y;
  double* target_x;  // n_agents
  double* target_y;
  double* boulder_x;  // n_boulders
  double* boulder_y;
  double* landmark_x;  // n_landmarks
  double* landmark_y;
  double* displacement_x;  // n_boulders, scratch of one sub-step
  double* displacement_y;
  int64_t* visited;        // n_landmarks * n_boulders, landmark-major
  int64_t* boulder_done;   // n_boulders
  double* shaping_reward;  // one per lane
  double* step_reward;
  int64_t* unvisited_count;
  int64_t* remaining_boulders;
};

// one width's kernels
struct LaneKernels {
  // clips and normalises the actions in place
  void (*normalise)(const LaneTask& task, const LaneBlock& block);
  // `count` sub-steps, adding each sub-step reward to step_reward
  void (*advance)(const LaneTask& task, const LaneBlock& block, int32_t count);
};

LaneKernels lane_kernels_w2();
LaneKernels lane_kernels_w4();  // only where the CPU has AVX2
LaneKernels lane_kernels_w8();  // only where the CPU has AVX-512F

// 1 (the scalar record) and the lane widths this CPU runs, ascending
std::vector<int32_t> supported_lane_widths();

// The width that the environment variable ZANDREL_SIMD_WIDTH asks for (1, 2, 4 or
// 8; 1 is the scalar record), else 4 where the CPU has AVX2, 2 on other x86-64
// CPUs and 1 on other processors.
// std::invalid_argument for another value or a width the CPU lacks.
int32_t chosen_lane_width();
