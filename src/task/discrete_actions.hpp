// Discrete actions: each index stands for one row of this table, the two numbers
// that the continuous intake then receives, so a discrete episode is the continuous
// episode under the rows of its indices, bit for bit. The order is the particle
// environments' convention (stay, -x, +x, -y, +y), then the four diagonals.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

enum class ActionType : int32_t {
  continuous,  // two numbers per agent
  discrete,    // one index into kDiscreteActions per agent
};

// The nearest double to 1/sqrt(2): its computed length is exactly 1.0, so the
// intake's normalisation leaves a diagonal unchanged, in every sub-step alike.
constexpr double kDiagonal = 0.7071067811865476;

constexpr int32_t kDiscreteActionCount = 9;

constexpr std::array<std::array<double, 2>, kDiscreteActionCount> kDiscreteActions = {{
    {0.0, 0.0},                // 0: stay
    {-1.0, 0.0},               // 1: -x
    {1.0, 0.0},                // 2: +x
    {0.0, -1.0},               // 3: -y
    {0.0, 1.0},                // 4: +y
    {-kDiagonal, -kDiagonal},  // 5: -x -y
    {kDiagonal, -kDiagonal},   // 6: +x -y
    {-kDiagonal, kDiagonal},   // 7: -x +y
    {kDiagonal, kDiagonal},    // 8: +x +y
}};

inline ActionType action_type_named(const std::string& name) {
  if (name == "continuous") return ActionType::continuous;
  if (name == "discrete") return ActionType::discrete;
  throw std::invalid_argument("action_type must be 'continuous' or 'discrete', got '" + name + "'");
}
