// The sub-step of a group of environments, one per lane, compiled once per lane
// width (ZANDREL_LANE_WIDTH = 2, 4 or 8, with the matching instruction set).
//
// Each lane repeats the scalar record's arithmetic exactly: every operation is a
// separately rounded double operation in the same order and grouping, and sums
// run in ascending index order. Where the scalar code branches, a lane mask picks
// either the new or the old value, so a lane without contact keeps its sum
// untouched rather than adding a zero to it. Contact tests stay strict and
// coincident centres push nothing. Nothing here may come from an inline function
// that other translation units also instantiate: a copy built for a wider
// instruction set could be linked in their place.
#include <immintrin.h>

#include <cstdint>

#include "lanes.hpp"

#ifndef ZANDREL_LANE_WIDTH
#error "ZANDREL_LANE_WIDTH must be defined as 2, 4 or 8"
#endif

namespace {

constexpr int kWidth = ZANDREL_LANE_WIDTH;
// the scalar record's constants (actions.cpp, physics.cpp, goals.cpp), repeated here
// for the reason above; the lane tests compare every lane with the record
constexpr double kActionBound = 1.0;
constexpr double kActionScale = 0.1;
constexpr double kParticlePushShare = 0.2;
constexpr double kBoulderPairShare = 0.5;
constexpr double kLandmarkSearchCeiling = 1e7;
constexpr double kArrivalReward = 1.0;

typedef double Real __attribute__((vector_size(kWidth * sizeof(double))));
typedef int64_t Mask __attribute__((vector_size(kWidth * sizeof(int64_t))));

Real splat(double value) {
  Real lanes;
  for (int j = 0; j < kWidth; ++j) lanes[j] = value;
  return lanes;
}

Mask splat_count(int64_t value) {
  Mask lanes;
  for (int j = 0; j < kWidth; ++j) lanes[j] = value;
  return lanes;
}

Real load(const double* values, int64_t entity) {
  Real lanes;
  __builtin_memcpy(&lanes, values + entity * kWidth, sizeof lanes);
  return lanes;
}

void store(double* values, int64_t entity, Real lanes) {
  __builtin_memcpy(values + entity * kWidth, &lanes, sizeof lanes);
}

Mask load_mask(const int64_t* values, int64_t entity) {
  Mask lanes;
  __builtin_memcpy(&lanes, values + entity * kWidth, sizeof lanes);
  return lanes;
}

void store_mask(int64_t* values, int64_t entity, Mask lanes) {
  __builtin_memcpy(values + entity * kWidth, &lanes, sizeof lanes);
}

// whether any lane is set: the sign bits of the lanes, gathered in one instruction
bool any(Mask lanes) {
#if ZANDREL_LANE_WIDTH == 2
  return _mm_movemask_pd((__m128d)lanes) != 0;
#elif ZANDREL_LANE_WIDTH == 4
  return _mm256_movemask_pd((__m256d)lanes) != 0;
#else
  return _mm512_test_epi64_mask((__m512i)lanes, (__m512i)lanes) != 0;
#endif
}

// correctly rounded in every lane, as the scalar square root
Real root(Real lanes) {
#if ZANDREL_LANE_WIDTH == 2
  return (Real)_mm_sqrt_pd((__m128d)lanes);
#elif ZANDREL_LANE_WIDTH == 4
  return (Real)_mm256_sqrt_pd((__m256d)lanes);
#elif ZANDREL_LANE_WIDTH == 8
  return (Real)_mm512_sqrt_pd((__m512d)lanes);
#else
#error "ZANDREL_LANE_WIDTH must be 2, 4 or 8"
#endif
}

// a pair in contact: strictly closer than the limit, and with distinct centres,
// since coincident centres have no direction
Mask touching(Real squared, Real limit_sq) { return (squared < limit_sq) & (squared != 0.0); }

class SubStep {
 public:
  SubStep(const LaneTask& task, const LaneBlock& block) : task_(task), block_(block) {}

  void run() {
    aim_particles();
    push_boulders();
    separate_boulders();
    if (!task_.sparse_rewards) measure_shaping();
    move_boulders();
    push_out_and_place_particles();
    Real reward = task_.visit_all ? record_visits() : record_arrivals();
    if (!task_.sparse_rewards) reward = reward + load(block_.shaping_reward, 0);
    store(block_.step_reward, 0, load(block_.step_reward, 0) + reward);
  }

 private:
  // every agent's target lies its scaled action away from its position
  void aim_particles() {
    const Real scale = splat(kActionScale);
    for (int32_t p = 0; p < task_.n_agents; ++p) {
      const Real ox = load(block_.action_x, p) * scale;
      const Real oy = load(block_.action_y, p) * scale;
      store(block_.target_x, p, load(block_.particle_x, p) + ox);
      store(block_.target_y, p, load(block_.particle_y, p) + oy);
    }
  }

  void push_boulders() {
    const Real limit_sq = splat(task_.contact_distance_sq);
    const Real limit = splat(task_.contact_distance);
    const Real share = splat(kParticlePushShare);
    const Real zero = splat(0.0);
    for (int32_t b = 0; b < task_.n_boulders; ++b) {
      const Real bx = load(block_.boulder_x, b);
      const Real by = load(block_.boulder_y, b);
      Real sx = zero;
      Real sy = zero;
      for (int32_t p = 0; p < task_.n_agents; ++p) {
        const Real dx = bx - load(block_.target_x, p);
        const Real dy = by - load(block_.target_y, p);
        const Real s = dx * dx + dy * dy;
        const Mask hit = touching(s, limit_sq);
        if (!any(hit)) continue;
        const Real r = root(s);
        const Real m = (limit - r) * share;
        sx = hit ? sx + ((dx / r) * m) : sx;
        sy = hit ? sy + ((dy / r) * m) : sy;
      }
      store(block_.displacement_x, b, sx + zero);
      store(block_.displacement_y, b, sy + zero);
    }
  }

  // pairs (j, k), k > j, in order, at the positions from before any push
  void separate_boulders() {
    const Real limit_sq = splat(task_.boulder_spacing_sq);
    const Real limit = splat(task_.boulder_spacing);
    const Real share = splat(kBoulderPairShare);
    for (int32_t j = 0; j < task_.n_boulders; ++j) {
      const Real jx = load(block_.boulder_x, j);
      const Real jy = load(block_.boulder_y, j);
      for (int32_t k = j + 1; k < task_.n_boulders; ++k) {
        const Real dx = load(block_.boulder_x, k) - jx;
        const Real dy = load(block_.boulder_y, k) - jy;
        const Real s = dx * dx + dy * dy;
        const Mask hit = touching(s, limit_sq);
        if (!any(hit)) continue;
        const Real r = root(s);
        const Real m = (limit - r) * share;
        const Real ux = (dx / r) * m;
        const Real uy = (dy / r) * m;
        const Real djx = load(block_.displacement_x, j);
        const Real djy = load(block_.displacement_y, j);
        const Real dkx = load(block_.displacement_x, k);
        const Real dky = load(block_.displacement_y, k);
        store(block_.displacement_x, j, hit ? djx - ux : djx);
        store(block_.displacement_y, j, hit ? djy - uy : djy);
        store(block_.displacement_x, k, hit ? dkx + ux : dkx);
        store(block_.displacement_y, k, hit ? dky + uy : dky);
      }
    }
  }

  // The decrease of each open boulder's distance to its nearest eligible landmark,
  // chosen before the move (ties to the lower index); the distance after it is the
  // old difference plus the displacement.
  void measure_shaping() {
    Real shaping = splat(0.0);
    const Real ceiling = splat(kLandmarkSearchCeiling);
    for (int32_t b = 0; b < task_.n_boulders; ++b) {
      const Real bx = load(block_.boulder_x, b);
      const Real by = load(block_.boulder_y, b);
      Real best_s = ceiling;
      Real best_x = splat(0.0);
      Real best_y = splat(0.0);
      Mask found = splat_count(0);
      for (int32_t l = 0; l < task_.n_landmarks; ++l) {
        const Real ex = bx - load(block_.landmark_x, l);
        const Real ey = by - load(block_.landmark_y, l);
        const Real s = ex * ex + ey * ey;
        const int64_t pair = static_cast<int64_t>(l) * task_.n_boulders + b;
        const Mask closer = (s < best_s) & ~load_mask(block_.visited, pair);
        best_s = closer ? s : best_s;
        best_x = closer ? ex : best_x;
        best_y = closer ? ey : best_y;
        found |= closer;
      }
      const Mask counted = found & ~load_mask(block_.boulder_done, b);
      if (!any(counted)) continue;
      const Real fx = best_x + load(block_.displacement_x, b);
      const Real fy = best_y + load(block_.displacement_y, b);
      const Real new_distance = root(fx * fx + fy * fy);
      const Real old_distance = root(best_s);
      shaping = counted ? shaping - (new_distance - old_distance) : shaping;
    }
    store(block_.shaping_reward, 0, shaping);
  }

  void move_boulders() {
    for (int32_t b = 0; b < task_.n_boulders; ++b) {
      store(block_.boulder_x, b, load(block_.displacement_x, b) + load(block_.boulder_x, b));
      store(block_.boulder_y, b, load(block_.displacement_y, b) + load(block_.boulder_y, b));
    }
  }

  // the moved boulders push each target out by the full overlap, the corrections
  // summed from the same target; the particle lands there and aims from there next
  void push_out_and_place_particles() {
    const Real limit_sq = splat(task_.contact_distance_sq);
    const Real limit = splat(task_.contact_distance);
    for (int32_t p = 0; p < task_.n_agents; ++p) {
      const Real tx = load(block_.target_x, p);
      const Real ty = load(block_.target_y, p);
      Real px = splat(0.0);
      Real py = splat(0.0);
      for (int32_t b = 0; b < task_.n_boulders; ++b) {
        const Real dx = tx - load(block_.boulder_x, b);
        const Real dy = ty - load(block_.boulder_y, b);
        const Real s = dx * dx + dy * dy;
        const Mask hit = touching(s, limit_sq);
        if (!any(hit)) continue;
        const Real r = root(s);
        const Real m = limit - r;
        px = hit ? ((dx / r) * m) + px : px;
        py = hit ? ((dy / r) * m) + py : py;
      }
      const Real x = px + tx;
      const Real y = py + ty;
      store(block_.particle_x, p, x);
      store(block_.particle_y, p, y);
      store(block_.target_x, p, x);
      store(block_.target_y, p, y);
    }
  }

  Mask arrived(int32_t b, int32_t l) const {
    const Real ex = load(block_.boulder_x, b) - load(block_.landmark_x, l);
    const Real ey = load(block_.boulder_y, b) - load(block_.landmark_y, l);
    return ex * ex + ey * ey < splat(task_.contact_distance_sq);
  }

  // every new (landmark, boulder) pair pays sparse_weight; open pairs are counted
  Real record_visits() {
    const Real weight = splat(task_.sparse_weight);
    Real reward = splat(0.0);
    Mask unvisited = splat_count(0);
    for (int32_t l = 0; l < task_.n_landmarks; ++l) {
      for (int32_t b = 0; b < task_.n_boulders; ++b) {
        const int64_t pair = static_cast<int64_t>(l) * task_.n_boulders + b;
        const Mask visited = load_mask(block_.visited, pair);
        const Mask arrival = ~visited & arrived(b, l);
        store_mask(block_.visited, pair, visited | arrival);
        reward = arrival ? reward + weight : reward;
        unvisited -= ~visited & ~arrival;  // a set mask is -1
      }
    }
    store_mask(block_.unvisited_count, 0, unvisited);
    store_mask(block_.remaining_boulders, 0, splat_count(1));
    return reward;
  }

  // each boulder's first arrival pays 1.0 at the lowest-indexed landmark in reach
  Real record_arrivals() {
    const Real pay = splat(kArrivalReward);
    Real reward = splat(0.0);
    Mask remaining = splat_count(task_.n_boulders);
    for (int32_t b = 0; b < task_.n_boulders; ++b) {
      Mask done = load_mask(block_.boulder_done, b);
      remaining += done;  // a set mask is -1
      Mask pending = ~done;
      for (int32_t l = 0; l < task_.n_landmarks && any(pending); ++l) {
        const Mask arrival = pending & arrived(b, l);
        const int64_t pair = static_cast<int64_t>(l) * task_.n_boulders + b;
        store_mask(block_.visited, pair, load_mask(block_.visited, pair) | arrival);
        done |= arrival;
        reward = arrival ? reward + pay : reward;
        remaining += arrival;
        pending &= ~arrival;
      }
      store_mask(block_.boulder_done, b, done);
    }
    store_mask(block_.remaining_boulders, 0, remaining);
    store_mask(block_.unvisited_count, 0, splat_count(1));
    return reward;
  }

  // copies, not references: the stores into the lane arrays then cannot change
  // them, so the compiler keeps them in registers
  const LaneTask task_;
  const LaneBlock block_;
};

// clipped to [-1, 1] per component (NaN stays), then scaled onto the unit circle
// when longer; a NaN length gives a NaN divisor
void normalise(const LaneTask& task, const LaneBlock& block) {
  const Real bound = splat(kActionBound);
  const Real low = splat(-kActionBound);
  const Real one = splat(1.0);
  for (int32_t a = 0; a < task.n_agents; ++a) {
    Real x = load(block.action_x, a);
    Real y = load(block.action_y, a);
    x = x > bound ? bound : x;
    x = x < low ? low : x;
    y = y > bound ? bound : y;
    y = y < low ? low : y;
    const Real norm = root(x * x + y * y);
    const Real divisor = norm < one ? one : norm;
    store(block.action_x, a, x / divisor);
    store(block.action_y, a, y / divisor);
  }
}

void advance(const LaneTask& task, const LaneBlock& block, int32_t count) {
  for (int32_t substep = 0; substep < count; ++substep) SubStep(task, block).run();
}

}  // namespace

#define ZANDREL_KERNELS_NAME(width) lane_kernels_w##width
#define ZANDREL_KERNELS(width) ZANDREL_KERNELS_NAME(width)

LaneKernels ZANDREL_KERNELS(ZANDREL_LANE_WIDTH)() { return {normalise, advance}; }
