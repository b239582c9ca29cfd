"""Scores of policies on fixed seeds: how many episodes met every goal, and their returns."""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from zandrel.agent_vector_env import agent_vector_env
from zandrel.policies import Policy
from zandrel.zandrel_env import ZandrelEnv


@dataclass(frozen=True)
class Score:
    """Episodes played from consecutive seeds: how many met every goal, and their returns."""

    successes: int
    episodes: int
    mean_return: float

    @property
    def success_rate(self) -> float:
        return self.successes / self.episodes


def score_scripted(policy: Policy, task: Mapping[str, Any], seeds: Sequence[int]) -> Score:
    """A built-in policy, one episode per seed, through the single environment of `task`."""
    env = ZandrelEnv(**task)
    returns = []
    successes = 0
    for seed in seeds:
        env.reset(seed=seed)
        policy.reset()
        episode_return = 0.0
        while env.agents:
            _, rewards, terminations, _, _ = env.step(policy(env))
            episode_return += rewards["particle_0"]
        successes += terminations["particle_0"]
        returns.append(episode_return)
    env.close()
    return Score(successes, len(seeds), float(np.mean(returns)))


def score_agent_view(
    act: Callable[[npt.NDArray[np.float32]], npt.ArrayLike],
    task: Mapping[str, Any],
    first_seed: int,
    episodes: int,
) -> Score:
    """A learned policy of the agent view, one episode per seed from `first_seed` on, all
    stepped together: `act` maps the (episodes x agents) observation rows to actions."""
    env = agent_vector_env(episodes, dtype=np.float32, **task)
    n_agents = env.n_agents
    observations, _ = env.reset(seed=first_seed)
    returns = np.zeros(episodes)
    ended = np.zeros(episodes, np.bool_)
    succeeded = np.zeros(episodes, np.bool_)
    while not ended.all():
        observations, rewards, terminations, truncations, _ = env.step(act(observations))
        # one row per agent; every agent of an environment has the team's reward and flags
        live = ~ended
        returns[live] += rewards[::n_agents][live]
        succeeded |= live & terminations[::n_agents]
        ended |= terminations[::n_agents] | truncations[::n_agents]
    env.close()
    return Score(int(succeeded.sum()), episodes, float(returns.mean()))
