// A test-only door into the SIMD lanes: crafted scenes, one per lane, stepped by
// the lane kernels of one width, so that tests compare every lane with the single
// environment on layouts the batch's sampler never draws.
#pragma once

#include <pybind11/pybind11.h>

void register_lane_testing(pybind11::module_& module);
