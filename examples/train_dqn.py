"""Stable-Baselines3 DQN on Zandrel's discrete actions: one Q-network shared by every particle.

Usage: ``python examples/train_dqn.py [--agent-steps N] [--num-envs N] [--seed N] [environment
options]``

Every particle of every environment is one sub-environment of
``zandrel.integrations.sb3.sb3_vec_env`` with ``action_type="discrete"``: each particle picks
one of nine moves (stay, -x, +x, -y, +y, the diagonals), and one DQN learns from all of them
(parameter sharing). The team reward carries the ``approach_shaping`` term (0.5 by default). At
the end the greedy policy and the random one play ``--eval-episodes`` episodes from fixed seeds
without the approach term, scored by the environment's own success (termination) and team
return. Needs the `train` extra (``pip install ".[train]"``).
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from typing import Any

from zandrel.extras import require_extra

# --help too: the imports below need the extra
require_extra("train", "stable_baselines3", "torch")

import numpy as np
import torch
from stable_baselines3 import DQN

import zandrel
from zandrel.integrations.sb3 import sb3_vec_env
from zandrel.options import add_config_arguments, config_from, non_negative_int, positive_int
from zandrel.policies import RandomPolicy
from zandrel.scoring import Score, score_agent_view, score_scripted

EVAL_SEED = 1_000_000  # evaluation episode i starts from this seed + i


def train(task: dict[str, Any], agent_steps: int, num_envs: int, seed: int) -> DQN:
    """DQN on the agent view of `task`, a task with discrete actions."""
    torch.set_num_threads(1)
    env = sb3_vec_env(num_envs, dtype=np.float32, **task)
    # exploration anneals over the first tenth of the run; updates start after one batch
    model = DQN(
        "MlpPolicy",
        env,
        learning_starts=min(1000, agent_steps // 10),
        exploration_fraction=0.1,
        train_freq=4,
        target_update_interval=1000,
        seed=seed,
        device="cpu",
    )
    model.learn(agent_steps)
    env.close()
    return model


def score_greedy(model: DQN, task: dict[str, Any], episodes: int) -> Score:
    """The greedy policy, one episode per evaluation seed, all stepped together."""
    return score_agent_view(
        lambda observations: model.predict(observations, deterministic=True)[0],
        task,
        EVAL_SEED,
        episodes,
    )


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Train one DQN shared by all particles on Zandrel's discrete actions."
    )
    options = [
        (
            "--agent-steps",
            positive_int,
            200_000,
            "training length in agent steps (DQN's timesteps)",
        ),
        ("--num-envs", positive_int, 16, "environments stepped together"),
        ("--eval-episodes", positive_int, 50, "episodes of the final evaluation"),
        ("--seed", non_negative_int, 0, "seed of DQN and of the random policy"),
    ]
    for option, kind, default, help_text in options:
        parser.add_argument(
            option, type=kind, default=default, help=f"{help_text} (default: %(default)s)"
        )
    add_config_arguments(parser, approach_shaping=0.5, action_type="discrete")
    args = parser.parse_args(argv)
    if args.action_type != "discrete":
        parser.error("argument --action-type: DQN chooses among discrete actions only")
    task = config_from(args)
    eval_task = {**task, "approach_shaping": 0.0}
    try:
        zandrel.parallel_env(**task)
    except ValueError as error:
        parser.error(str(error))
    model = train(task, args.agent_steps, args.num_envs, args.seed)
    seeds = range(EVAL_SEED, EVAL_SEED + args.eval_episodes)
    scores = {
        "DQN": score_greedy(model, eval_task, args.eval_episodes),
        "random": score_scripted(RandomPolicy(args.seed), eval_task, seeds),
    }
    for name, score in scores.items():
        print(
            f"{name}: success {score.successes}/{score.episodes}, "
            f"mean team return {score.mean_return:.2f}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
