"""Discrete actions: the table, bit-identity with the continuous episodes, spaces, refusals."""

import copy
import re

import gymnasium
import numpy as np
import pytest
from gymnasium import spaces

import zandrel
from zandrel import _batch
from zandrel.actions import DISCRETE_ACTIONS, nearest_discrete_action
from zandrel.native import new_core
from zandrel.policies import HeuristicPolicy

TASK = {"n_agents": 3, "n_boulders": 2, "n_landmarks": 2, "max_cycles": 40, "spawn_size": 25.0}
COUNT = len(DISCRETE_ACTIONS)


def random_indices(rng, shape):
    return rng.integers(COUNT, size=shape)


def assert_same(first, second):
    """Two results of reset or step alike, the final observations of their infos included."""
    *arrays, infos = first
    *others, other_infos = second
    np.testing.assert_equal(arrays, others)
    listed = [{key: list(value) for key, value in i.items()} for i in (infos, other_infos)]
    np.testing.assert_equal(*listed)


def test_table_starts_with_the_particle_environments_moves_and_is_read_only():
    assert COUNT == 9
    assert DISCRETE_ACTIONS[:5].tolist() == [[0, 0], [-1, 0], [1, 0], [0, -1], [0, 1]]
    assert np.array_equal(np.abs(DISCRETE_ACTIONS[5:]), np.full((4, 2), 0.7071067811865476))
    assert DISCRETE_ACTIONS is _batch.discrete_actions
    with pytest.raises(ValueError, match="read-only"):
        DISCRETE_ACTIONS[0, 0] = 1.0


def test_every_row_passes_the_intake_unchanged():
    # a float64 array given to the core holds its clipped and normalised values afterwards
    core = new_core()
    core.init([0.0] * 2 * COUNT, [], [], 5, False, False, 1.0)
    core.reset()
    rows = {f"particle_{index}": row.copy() for index, row in enumerate(DISCRETE_ACTIONS)}
    state, *_ = core.step(rows)
    assert np.array_equal(np.stack(list(rows.values())), DISCRETE_ACTIONS)
    velocities = state[: 4 * COUNT].reshape(COUNT, 4)[:, 2:]
    assert np.array_equal(velocities, DISCRETE_ACTIONS)


def test_single_episode_is_the_continuous_one_under_the_rows():
    discrete = zandrel.parallel_env(action_type="discrete", **TASK)
    continuous = zandrel.parallel_env(**TASK)
    rng = np.random.default_rng(5)
    results = [discrete.reset(seed=7)[0], continuous.reset(seed=7)[0]]
    while discrete.agents:
        np.testing.assert_equal(*results)
        indices = random_indices(rng, 3)
        chosen = {agent: int(index) for agent, index in zip(discrete.agents, indices, strict=True)}
        rows = {agent: DISCRETE_ACTIONS[index].copy() for agent, index in chosen.items()}
        results = [discrete.step(chosen), continuous.step(rows)]
    np.testing.assert_equal(*results)
    assert discrete.steps == TASK["max_cycles"]


@pytest.mark.parametrize("autoreset_mode", ["next_step", "same_step", "disabled"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_batched_episodes_are_the_continuous_ones_under_the_rows(autoreset_mode, dtype):
    task = {**TASK, "max_cycles": 12}
    envs = [
        zandrel.vector_env(4, autoreset_mode=autoreset_mode, dtype=dtype, **task, **extra)
        for extra in ({"action_type": "discrete"}, {})
    ]
    results = [env.reset(seed=3) for env in envs]
    rng = np.random.default_rng(1)
    for step in range(30):
        assert_same(*results)
        if autoreset_mode == "disabled" and step % 12 == 0 and step:
            mask = {"reset_mask": np.ones(4, np.bool_)}
            results = [env.reset(options=mask) for env in envs]
            continue
        indices = random_indices(rng, (4, 3))
        results = [envs[0].step(indices), envs[1].step(DISCRETE_ACTIONS[indices])]
    assert_same(*results)


def test_pickled_copy_of_a_discrete_episode_steps_on_alike():
    env = zandrel.parallel_env(action_type="discrete", **TASK)
    env.reset(seed=2)
    for index in (8, 2, 5):
        env.step(dict.fromkeys(env.agents, index))
    twin = copy.deepcopy(env)
    actions = {"particle_0": 1, "particle_2": 7}
    np.testing.assert_equal(twin.step(actions), env.step(actions))


@pytest.mark.parametrize(
    ("action", "shown"),
    [
        (9, "9"),
        (-1, "-1"),
        (np.uint64(2**63), "9223372036854775808"),
        (2.0, "2.0"),
        (np.float32(1.0), "np.float32(1.0)"),
        (True, "True"),
        (np.bool_(False), "np.False_"),
        ([1], "[1]"),
        (np.array([1, 2]), "array([1, 2])"),
        ("1", "'1'"),
        (None, "None"),
    ],
)
def test_single_env_refuses_bad_indices_before_anything_moves(action, shown):
    env = zandrel.parallel_env(action_type="discrete", **TASK)
    env.reset(seed=0)
    state = env.state()
    message = f"the action of particle_1 must be an integer in [0, 9), got {shown}"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        env.step({"particle_0": 2, "particle_1": action})
    assert np.array_equal(env.state(), state)
    assert env.steps == 0


@pytest.mark.parametrize("action", [np.int8(4), np.uint16(4), np.int64(4), np.array(4), 4])
def test_single_env_takes_python_and_numpy_integers(action):
    env = zandrel.parallel_env(action_type="discrete", **TASK)
    env.reset(seed=0)
    env.step({"particle_0": action})
    assert env.snapshot().velocities[0].tolist() == [0.0, 1.0]


def refusal(envs=4, agents=3):
    return zandrel.vector_env(envs, action_type="discrete", **{**TASK, "n_agents": agents})


@pytest.mark.parametrize(
    ("actions", "message"),
    [
        (
            np.array([[0, 1, 2], [3, 4, 5], [6, 7, 8], [0, 9, 0]]),
            "the action of particle_1 in environment 3 must be an integer in [0, 9), got 9",
        ),
        (
            np.array([[0, 0, 0], [0, 0, -1], [0, 0, 0], [0, 0, 0]], np.int8),
            "the action of particle_2 in environment 1 must be an integer in [0, 9), got -1",
        ),
        (
            np.full((4, 3), 2**64 - 1, np.uint64),
            "the action of particle_0 in environment 0 must be an integer in [0, 9), got "
            "18446744073709551615",
        ),
        (
            np.zeros((4, 3)),
            "actions must be integers, each an integer in [0, 9) (action_type='discrete'), "
            "got dtype float64",
        ),
        (
            np.zeros((4, 3), np.bool_),
            "actions must be integers, each an integer in [0, 9) (action_type='discrete'), "
            "got dtype bool",
        ),
        (
            np.zeros((4, 3, 2), np.int64),
            "actions must have shape (4, 3) (num_envs, n_agents), one index per agent, "
            "got (4, 3, 2)",
        ),
        (
            [[0, 1, 2]] * 3,
            "actions must have shape (4, 3) (num_envs, n_agents), one index per agent, got (3, 3)",
        ),
    ],
)
def test_batch_refuses_bad_indices_before_any_environment_moves(actions, message):
    env, twin = refusal(), refusal()
    env.reset(seed=4)
    twin.reset(seed=4)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        env.step(actions)
    fine = np.full((4, 3), 8)
    assert_same(env.step(fine), twin.step(fine))


def test_engine_refuses_indices_of_another_dtype_at_its_boundary():
    env = refusal()
    env.reset(seed=0)
    with pytest.raises(ValueError, match=r"^actions must be a C-contiguous int8 or int16 or"):
        env._engine.step(np.zeros((4, 3), np.float32), None)


@pytest.mark.parametrize(
    "dtype", ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", ">i4"]
)
def test_batch_takes_every_integer_dtype_alike(dtype):
    indices = np.random.default_rng(0).integers(COUNT, size=(4, 3))
    env, twin = refusal(), refusal()
    env.reset(seed=8)
    twin.reset(seed=8)
    for _ in range(3):
        assert_same(env.step(indices.astype(dtype)), twin.step(indices))
    # a strided view too
    wide = np.repeat(indices, 2, axis=1).astype(dtype)
    assert_same(env.step(wide[:, ::2]), twin.step(indices))


def test_spaces_of_every_environment():
    discrete = {**TASK, "action_type": "discrete"}
    assert zandrel.parallel_env(**discrete).action_space("particle_2") == spaces.Discrete(9)
    team = gymnasium.make("Zandrel-v0", **discrete)
    assert team.action_space == spaces.MultiDiscrete([9, 9, 9])
    team.reset(seed=0)
    team.step(team.action_space.sample())
    with pytest.raises(ValueError, match=r"shape \(3,\) \(n_agents,\), one index per agent"):
        team.step(np.zeros((3, 2), np.int64))
    vector = zandrel.vector_env(2, **discrete)
    assert vector.single_action_space == spaces.MultiDiscrete([9, 9, 9])
    vector.reset(seed=0)
    vector.step(vector.action_space.sample())
    agents = zandrel.agent_vector_env(2, **discrete)
    assert agents.single_action_space == spaces.Discrete(9)
    assert agents.action_space == spaces.MultiDiscrete([9] * 6)


def test_agent_view_steps_as_the_team_view():
    discrete = {**TASK, "action_type": "discrete"}
    agents = zandrel.agent_vector_env(2, autoreset_mode="next_step", **discrete)
    team = zandrel.vector_env(2, **discrete)
    agents.reset(seed=6)
    team.reset(seed=6)
    indices = np.arange(6) % COUNT
    observations, rewards, *_ = agents.step(indices)
    team_observations, team_rewards, *_ = team.step(indices.reshape(2, 3))
    assert np.array_equal(observations, team_observations.reshape(6, -1))
    assert np.array_equal(rewards, np.repeat(team_rewards, 3))
    with pytest.raises(ValueError, match=r"shape \(6,\) \(num_envs \* n_agents\), got \(6, 2\)"):
        agents.step(np.zeros((6, 2), np.int64))


@pytest.mark.parametrize(
    ("action", "index"),
    [((0.0, 0.0), 0), ((1.0, 0.1), 2), ((-0.1, -0.9), 3), ((0.6, 0.6), 8), ((-0.9, 0.5), 7)],
)
def test_heuristic_takes_the_move_nearest_its_direction(action, index):
    assert nearest_discrete_action(np.array(action)) == index


def test_heuristic_team_still_solves_the_task_with_discrete_moves():
    env = zandrel.parallel_env(action_type="discrete", n_agents=2, n_boulders=1, n_landmarks=1)
    policy = HeuristicPolicy()
    env.reset(seed=11)
    while env.agents:
        _, _, terminations, _, _ = env.step(policy(env))
    assert terminations["particle_0"]
