"""What an environment will hold in memory, estimated from its configuration alone.

The environments compare these estimates with `max_memory_bytes` before they allocate
anything, so that a batch too large for the machine is refused up front instead of
dying of MemoryError or the OOM killer half-way through its first step.
"""

from __future__ import annotations

import math
import sys

from zandrel import _batch
from zandrel.options import (
    FLOAT64_BYTES,
    MAX_MEMORY_BYTES_VARIABLE,
    ConfigError,
    EnvConfig,
    bytes_text,
)

# glibc's malloc: an 8-byte header per chunk, chunks in steps of 16 bytes, at least 32
MALLOC_HEADER_BYTES = 8
MALLOC_STEP_BYTES = 16
MALLOC_MIN_BYTES = 32
INT32_BYTES = 4
FLAG_BYTES = 1  # a NumPy bool
ARRAY_OBJECT_BYTES = 96  # a NumPy array object without its data ...
ARRAY_AXIS_BYTES = 16  # ... and its shape and strides, per axis
POINTER_BYTES = 8  # one slot of an object array
ACTION_VALUE_BYTES = 4  # the action space is float32
LIVE_RESULT_SETS = 2  # the caller's last results and the new ones, or one kept for reuse
SEED_STATE_BYTES = 4 * 8  # four uint64 generator words per environment, while seeding
# the native grids: the broad phase bins boulders and landmarks (a 16-byte cell, a bucket
# and a slot per point, and up to four buckets of two counters per point) once the pairs
# of a pass reach BROAD_PHASE_MIN_PAIRS; local observations bin every kind (a cell, a slot
# and the position per point, and a cell of two counters per two points, plus the rim)
BROAD_PHASE_MIN_PAIRS = 6000
POINT_GRID_BYTES_PER_POINT = 16 + 4 + 4 + 4 * 2 * INT32_BYTES
NEIGHBOUR_GRID_MIN_POINTS = 48
NEIGHBOUR_GRID_BYTES_PER_POINT = 4 + 4 + 2 * FLOAT64_BYTES + INT32_BYTES
NEIGHBOUR_BYTES = 16  # a (squared distance, index) candidate
NORMALISED_ACTION_BYTES = 16  # an action as the engine applies it
# Python objects per agent of a single environment, measured with tracemalloc on
# gymnasium 1.x: the observation and action Box objects with their attribute dicts and
# small arrays, and each step's reward, flags, info dict and dict entries; Python 3.13's
# objects take about 700 bytes less per agent's spaces (3.12 is counted as 3.11, erring high)
SPACE_OBJECTS_BYTES = 1400 if sys.version_info >= (3, 13) else 2100
RESULT_OBJECTS_BYTES = 1200
# gymnasium's Box keeps a text form of its bounds, about 8 characters a value for both,
# up to the 1,000 values beyond which NumPy summarises an array's text
BOUNDS_TEXT_BYTES_PER_VALUE = 8
BOUNDS_TEXT_MAX_VALUES = 1000


def heap_bytes(size: int) -> int:
    """What malloc takes for a block of `size` bytes; nothing for an empty vector."""
    if size == 0:
        return 0
    chunk = -(-(size + MALLOC_HEADER_BYTES) // MALLOC_STEP_BYTES) * MALLOC_STEP_BYTES
    return max(chunk, MALLOC_MIN_BYTES)


def record_bytes(config: EnvConfig) -> int:
    """The heap vectors of one simulation record: positions, velocities, flags, scratch."""
    particles = 2 * config.n_agents * FLOAT64_BYTES
    boulders = 2 * config.n_boulders * FLOAT64_BYTES
    landmarks = 2 * config.n_landmarks * FLOAT64_BYTES
    widest = max(config.n_agents, config.n_boulders, config.n_landmarks)
    vectors = [
        config.state_length * FLOAT64_BYTES,
        # start, current and target positions, velocities
        *[particles] * 4,
        # start and current positions, displacement scratch
        *[boulders] * 3,
        *[landmarks] * 2,
        # goal flags, one byte each
        config.n_landmarks * config.n_boulders,
        config.n_boulders,
        widest * FLOAT64_BYTES,
        widest * INT32_BYTES,
        *grid_vectors(config),
    ]
    return sum(heap_bytes(size) for size in vectors)


def grid_vectors(config: EnvConfig) -> list[int]:
    """The record's grids and neighbour-search scratch, where its passes use them."""
    particles, boulders, landmarks = config.n_agents, config.n_boulders, config.n_landmarks
    vectors = []
    if max(particles * boulders, landmarks * boulders) >= BROAD_PHASE_MIN_PAIRS:
        # boulders at the start and after moving, landmarks
        for count in (boulders, boulders, landmarks):
            vectors.append(count * POINT_GRID_BYTES_PER_POINT)
    if config.observation == "local":
        for count in (particles, boulders, landmarks):
            if count >= NEIGHBOUR_GRID_MIN_POINTS:
                rim = 4 * math.isqrt(count) + 4
                vectors.append(count * NEIGHBOUR_GRID_BYTES_PER_POINT + rim * 2 * INT32_BYTES)
        # candidates of a scan, or the nearest kept from the grid; the boulders' done flags
        scanned = max(
            count if count < NEIGHBOUR_GRID_MIN_POINTS else wanted
            for count, wanted in zip(
                (particles, boulders, landmarks), config.n_neighbours, strict=True
            )
        )
        vectors += [scanned * NEIGHBOUR_BYTES, boulders * FLOAT64_BYTES]
    return vectors


def observation_values(config: EnvConfig) -> int:
    """Values of one environment's observations: one row per agent, one with "state"."""
    return config.observation_rows * config.observation_length


def batch_bytes_per_env(config: EnvConfig, value_bytes: int, same_step: bool) -> int:
    """Bytes a vector env holds per environment at its peak.

    The engine's record and generator, the record's vectors, the batched observation and
    action spaces (bounds and their masks), the final-observation buffer, the caller's
    results twice (the last ones are alive while the new ones are made, and the pool keeps
    a freed set for reuse), the generator states while seeding, the rows of discrete
    actions when there are any, and with same-step
    autoreset the final observations of a step in which every episode ends.
    """
    values = observation_values(config)
    observation = values * value_bytes
    actions = config.n_agents * 2
    results = observation + FLOAT64_BYTES + 2 * FLAG_BYTES
    kept = (
        _batch.environment_bytes
        + record_bytes(config)
        + 2 * (observation + values * FLAG_BYTES)
        + 2 * actions * (ACTION_VALUE_BYTES + FLAG_BYTES)
        + observation
        + FLAG_BYTES
        + LIVE_RESULT_SETS * results
        + SEED_STATE_BYTES
    )
    if config.action_type == "discrete":
        # the engine's float64 rows of the discrete actions
        kept += actions * FLOAT64_BYTES
    if same_step:
        final = POINTER_BYTES + _array_bytes(2, observation) + 2 * FLAG_BYTES
        kept += LIVE_RESULT_SETS * final
    return kept


def batch_fixed_bytes(config: EnvConfig, value_bytes: int, num_threads: int) -> int:
    """Bytes a vector env holds once, whatever `num_envs`: the spaces of one environment
    (bounds and their masks) and what each engine thread works with while it steps one
    environment (its actions, a start layout, the state before the step)."""
    values = observation_values(config)
    actions = config.n_agents * 2
    spaces = 2 * values * (value_bytes + FLAG_BYTES) + 2 * actions * (
        ACTION_VALUE_BYTES + FLAG_BYTES
    )
    points = config.n_agents + config.n_boulders + config.n_landmarks
    per_thread = (
        heap_bytes(config.n_agents * NORMALISED_ACTION_BYTES)
        + heap_bytes(2 * points * FLOAT64_BYTES)
        + heap_bytes(config.state_length * FLOAT64_BYTES)
    )
    return spaces + num_threads * per_thread


def agent_view_bytes_per_env(config: EnvConfig, value_bytes: int, same_step: bool) -> int:
    """What an agent vector env adds per team: its own spaces over the agents, its
    repeated rewards and flags, and with same-step autoreset one view per ended agent."""
    values = observation_values(config)
    actions = config.n_agents * 2
    repeated = config.n_agents * (FLOAT64_BYTES + 2 * FLAG_BYTES)
    added = (
        2 * values * (value_bytes + FLAG_BYTES)
        + 2 * actions * (ACTION_VALUE_BYTES + FLAG_BYTES)
        + LIVE_RESULT_SETS * repeated
    )
    if same_step:
        added += config.n_agents * (POINTER_BYTES + ARRAY_OBJECT_BYTES + ARRAY_AXIS_BYTES + 1)
    return added


def single_env_bytes(config: EnvConfig) -> int:
    """Bytes a single environment holds besides its episode's actions: its record, every
    agent's observation and action space (bounds, their masks, the Python objects), and
    the state and each agent's observation and result objects, for the last step and the
    new one."""
    observation = config.observation_length * FLOAT64_BYTES
    spaces = 2 * observation_values(config) * (FLOAT64_BYTES + FLAG_BYTES)
    bounds_text = 0
    if config.observation_length <= BOUNDS_TEXT_MAX_VALUES:
        bounds_text = config.observation_length * BOUNDS_TEXT_BYTES_PER_VALUE
    per_agent = SPACE_OBJECTS_BYTES + bounds_text
    per_step = _array_bytes(1, observation) * (config.n_agents + 1)
    per_step += RESULT_OBJECTS_BYTES * config.n_agents
    return record_bytes(config) + spaces + per_agent * config.n_agents + LIVE_RESULT_SETS * per_step


def check_memory(config: EnvConfig, estimate: int, what: str) -> None:
    """ConfigError naming the estimate, the limit and how to raise it, over the limit."""
    limit = config.max_memory_bytes
    assert limit is not None
    if estimate <= limit:
        return
    raise ConfigError(
        f"{what} would take about {bytes_text(estimate)} ({estimate:,} bytes) of memory, over "
        f"max_memory_bytes={limit:,}; pass a larger max_memory_bytes or set "
        f"{MAX_MEMORY_BYTES_VARIABLE} if the memory is there",
        "max_memory_bytes",
    )


def _array_bytes(axes: int, data: int) -> int:
    return ARRAY_OBJECT_BYTES + axes * ARRAY_AXIS_BYTES + heap_bytes(data)
