"""Policies as data: the NumPy network acts as the SB3 actor it was exported from."""

import numpy as np
import pytest

import zandrel
from zandrel.policy_files import mlp_from_sb3, read_policy_folder, write_policy_folder

# Stable-Baselines3 and torch load inside the tests (see test_sb3.py)
pytestmark = pytest.mark.torch

TASK = {"n_agents": 3, "n_boulders": 1, "n_landmarks": 1}


def observations_of(env, seed, steps):
    """Observation rows of a few random steps, float32 as the policies read them."""
    rows = []
    observations, _ = env.reset(seed=seed)
    rng = np.random.default_rng(seed)
    for _ in range(steps):
        rows.append(np.stack(list(observations.values())))
        actions = {agent: rng.uniform(-1, 1, 2) for agent in env.agents}
        observations, *_ = env.step(actions)
    return np.concatenate(rows).astype(np.float32)


@pytest.mark.parametrize("observation", ["global", "local"])
def test_exported_policy_acts_as_sb3_predicts(tmp_path, observation):
    from stable_baselines3 import PPO
    from stable_baselines3.common.vec_env import VecNormalize

    from zandrel.integrations.sb3 import sb3_vec_env

    task = {**TASK, "observation": observation}
    env = VecNormalize(sb3_vec_env(2, dtype=np.float32, **task))
    env.reset()
    rng = np.random.default_rng(0)
    for _ in range(30):
        env.step(rng.uniform(-1, 1, (6, 2)))
    model = PPO("MlpPolicy", env, n_steps=8, batch_size=8, seed=0, device="cpu")
    # an untrained actor's outputs sit near 0; larger weights exercise the clipping
    for parameter in model.policy.action_net.parameters():
        parameter.data *= 1000
    write_policy_folder(
        tmp_path, mlp_from_sb3(model, env), algorithm="sb3-ppo", config=task, evaluation=None
    )
    folder = read_policy_folder(tmp_path)
    rows = observations_of(zandrel.parallel_env(**task), 5, 40)
    expected, _ = model.predict(env.normalize_obs(rows), deterministic=True)
    actions = folder.policy(rows)
    assert actions.dtype == np.float32
    np.testing.assert_allclose(actions, expected, rtol=1e-5, atol=1e-5)
    # some actions reach the clip bound, some stay inside it
    assert 0 < np.mean(np.abs(expected) == 1) < 1
    assert folder.config == task


def test_discrete_actor_takes_the_largest_logit():
    import gymnasium
    from stable_baselines3 import PPO

    env = gymnasium.make("CartPole-v1")
    model = PPO("MlpPolicy", env, n_steps=8, batch_size=8, seed=0, device="cpu")
    for parameter in model.policy.action_net.parameters():
        parameter.data *= 1000
    policy = mlp_from_sb3(model)
    rows = np.random.default_rng(1).normal(size=(200, 4)).astype(np.float32)
    expected, _ = model.predict(rows, deterministic=True)
    actions = policy(rows)
    assert np.array_equal(actions, expected)
    assert set(actions.tolist()) == {0, 1}
