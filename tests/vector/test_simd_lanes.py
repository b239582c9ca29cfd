"""The SIMD lanes against the scalar record, bit for bit, lane by lane."""

import math

import numpy as np
import pytest
import zandrel_cpp

import zandrel
from zandrel import _batch

LANE_WIDTHS = [width for width in _batch.simd_widths() if width > 1]
INF = math.inf

# three particles, three boulders, two landmarks per scene; every scene sets a
# different branch of the passes, so that the lanes of one group disagree
SCENES = {
    # a target exactly 6 from a boulder, boulders exactly 10 apart, a boulder
    # exactly 6 from a landmark: no contact, no separation, no arrival
    "at the limits": (
        [0.0, 0.0, 30.0, 30.0, -30.0, 30.0],
        [6.0, 0.0, 16.0, 0.0, 40.0, 40.0],
        [16.0, 6.0, -50.0, -50.0],
    ),
    # a target on a boulder centre, two coincident boulders
    "coincident": (
        [5.0, 5.0, 30.0, 30.0, -30.0, 30.0],
        [5.0, 5.0, -20.0, 0.0, -20.0, 0.0],
        [0.0, 40.0, -50.0, -50.0],
    ),
    # just inside every limit, a boulder within reach of both landmarks
    "just inside": (
        [0.0, 0.0, 5.9, 0.0, -30.0, 30.0],
        [5.999999999999999, 0.0, 15.9, 0.0, 40.0, 40.0],
        [16.0, 5.9, 20.0, 1.0],
    ),
    # a crowd: every particle touches a boulder, boulders overlap, landmarks close
    "crowd": (
        [0.0, 0.0, 2.0, 1.0, -1.0, 2.0],
        [3.0, 0.5, 7.0, 3.0, 1.0, 6.0],
        [4.0, 2.0, 9.0, 9.0],
    ),
}
OPTIONS = [
    # n_physics_steps, sparse_rewards, visit_all, sparse_weight
    (1, False, True, 0.5),
    (5, False, False, 3.0),
    (3, True, True, 1.0),
    (2, True, False, 1.0),
]


def scalar_steps(scene, actions, options):
    """The single record stepped with the same actions: rewards, terminations, states."""
    env = zandrel_cpp.Environment()
    env.init(*(list(points) for points in scene), *options)
    env.reset()
    names = [f"particle_{agent}" for agent in range(actions.shape[1])]
    rewards, terminations, states = [], [], []
    for step_actions in actions:
        state, _, reward, terminated, _ = env.step(
            {name: tuple(action) for name, action in zip(names, step_actions, strict=True)}
        )
        rewards.append(reward["particle_0"])
        terminations.append(terminated["particle_0"])
        states.append(state)
    return np.array(rewards), np.array(terminations), np.array(states)


def assert_same_numbers(lane, scalar):
    """Bit for bit, NaN where the scalar has NaN (its sign and payload are not kept)."""
    nan = np.isnan(scalar)
    assert np.array_equal(np.isnan(lane), nan)
    assert lane[~nan].tobytes() == scalar[~nan].tobytes()


def crafted_actions(rng, steps, lanes, special):
    actions = rng.uniform(-1.6, 1.6, (steps, lanes, 3, 2))
    actions[::7] = 0.0  # targets on the positions, where the crafted contacts are
    if special:
        # unclipped, infinite and NaN components, each in some lane at some step
        values = [INF, -INF, math.nan, 1e300, -0.0, 5e-324]
        for step in range(3, steps, 5):
            actions[step, step % lanes, step % 3, step % 2] = values[step % len(values)]
    return actions


@pytest.mark.parametrize("width", LANE_WIDTHS)
@pytest.mark.parametrize("options", OPTIONS, ids=str)
@pytest.mark.parametrize("special", [False, True], ids=["finite", "nan-inf"])
def test_every_lane_steps_its_crafted_scene_as_the_record(width, options, special):
    names = list(SCENES) * width
    scenes = [SCENES[name] for name in names[:width]]
    actions = crafted_actions(np.random.default_rng(width), 60, len(scenes), special)
    rewards, terminations, states = _batch._step_lanes_for_testing(width, scenes, actions, *options)
    for lane, scene in enumerate(scenes):
        expected = scalar_steps(scene, actions[:, lane], options)
        assert_same_numbers(rewards[:, lane], expected[0])
        assert terminations[:, lane].tolist() == expected[1].tolist()
        assert_same_numbers(states[:, lane], expected[2])


@pytest.mark.parametrize("width", LANE_WIDTHS)
def test_a_group_with_empty_lanes_steps_its_scenes_alone(width):
    # the empty lanes repeat lane 0 and must not leak into the stored lanes
    scenes = [SCENES["crowd"], SCENES["coincident"]][: width - 1]
    actions = crafted_actions(np.random.default_rng(0), 30, len(scenes), special=False)
    options = (5, False, True, 1.0)
    rewards, _, states = _batch._step_lanes_for_testing(width, scenes, actions, *options)
    for lane, scene in enumerate(scenes):
        expected = scalar_steps(scene, actions[:, lane], options)
        assert_same_numbers(rewards[:, lane], expected[0])
        assert_same_numbers(states[:, lane], expected[2])


RANDOM_TASKS = {
    "reach one, dense, tight": {
        "n_agents": 3,
        "n_boulders": 3,
        "n_landmarks": 3,
        "spawn_size": 26.0,
        "max_cycles": 60,
        "approach_shaping": 0.25,
    },
    "visit all, dense": {
        "n_agents": 3,
        "n_boulders": 2,
        "n_landmarks": 3,
        "spawn_size": 26.0,
        "visit_all": True,
        "sparse_rewards": False,
        "max_cycles": 150,
    },
    "big team, sparse": {
        "n_agents": 16,
        "n_boulders": 16,
        "n_landmarks": 8,
        "spawn_size": 52.0,
        "visit_all": True,
        "max_cycles": 40,
    },
}


def run(width, monkeypatch, task, num_envs, num_threads, mode, actions):
    monkeypatch.setenv("ZANDREL_SIMD_WIDTH", str(width))
    batch = zandrel.vector_env(
        num_envs, num_threads=num_threads, autoreset_mode=mode, **RANDOM_TASKS[task]
    )
    assert batch.simd_width == width
    observations, _ = batch.reset(seed=17)
    trace = [observations.tobytes()]
    for step_actions in actions:
        result = batch.step(step_actions)
        trace += [array.tobytes() for array in result[:4]]
        if mode == "same_step" and result[4]:
            infos = result[4]
            ended = np.flatnonzero(infos["_final_obs"])
            trace += [ended.tobytes()] + [infos["final_obs"][env].tobytes() for env in ended]
    batch.close()
    return trace


@pytest.mark.parametrize("width", LANE_WIDTHS)
@pytest.mark.parametrize(
    ("task", "num_envs", "num_threads", "mode", "steps"),
    [
        ("reach one, dense, tight", 13, 1, "same_step", 2000),
        ("visit all, dense", 19, 2, "next_step", 1500),
        ("big team, sparse", 11, 2, "same_step", 150),
    ],
)
def test_random_scenes_over_many_steps_match_the_scalar_engine(
    width, task, num_envs, num_threads, mode, steps, monkeypatch
):
    # group tails: no count here is a multiple of a lane width
    n_agents = RANDOM_TASKS[task]["n_agents"]
    actions = np.random.default_rng(num_envs).uniform(-1.3, 1.3, (steps, num_envs, n_agents, 2))
    actions[::11, ::3] = INF
    actions[::13, 1::4] = -INF
    scalar = run(1, monkeypatch, task, num_envs, 1, mode, actions)
    lanes = run(width, monkeypatch, task, num_envs, num_threads, mode, actions)
    assert lanes == scalar


def test_width_variable_is_checked_and_grids_stay_scalar(monkeypatch):
    task = {"n_agents": 3, "n_boulders": 3, "n_landmarks": 3}
    for text in ["3", "four", "16", "-2"]:
        monkeypatch.setenv("ZANDREL_SIMD_WIDTH", text)
        with pytest.raises(
            ValueError, match=f"ZANDREL_SIMD_WIDTH must be one of the widths .*'{text}'"
        ):
            zandrel.vector_env(2, **task)
    monkeypatch.delenv("ZANDREL_SIMD_WIDTH")
    default = next(width for width in (4, 2, 1) if width in _batch.simd_widths())
    assert zandrel.vector_env(2, **task).simd_width == default
    # 80 x 80 particle-boulder pairs pass the broad-phase threshold: the grids stay scalar
    big = {"n_agents": 80, "n_boulders": 80, "n_landmarks": 2, "spawn_size": 200.0}
    assert zandrel.vector_env(2, **big).simd_width == 1
