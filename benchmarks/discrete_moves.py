"""Five or nine discrete moves: SB3 PPO on the agent view of push_1x1, one fixed budget.

Usage: ``python benchmarks/discrete_moves.py K SEED AGENT_STEPS`` with K = 5 (stay, -x, +x,
-y, +y) or 9 (the diagonals too). The policy chooses among the first K rows of the action
table, which are mapped onto the continuous environment; a discrete environment gives the
same numbers bit for bit. Prints the mean return of the last 100 training episodes (approach
term included) and the greedy policy's success and return on 50 fixed seeds without it.
"""

import sys
import time

import numpy as np
import torch
from gymnasium import spaces
from stable_baselines3 import PPO
from stable_baselines3.common.vec_env import VecEnvWrapper, VecMonitor

import zandrel
from zandrel.actions import DISCRETE_ACTIONS as TABLE
from zandrel.integrations.sb3 import sb3_vec_env

TASK = dict(n_agents=1, n_boulders=1, n_landmarks=1, max_cycles=350, approach_shaping=0.5)


class Mapped(VecEnvWrapper):
    def __init__(self, venv, count):
        super().__init__(venv, action_space=spaces.Discrete(count))

    def step_async(self, actions):
        self.venv.step_async(TABLE[np.asarray(actions)])

    def reset(self):
        return self.venv.reset()

    def step_wait(self):
        return self.venv.step_wait()


def evaluate(model, count, episodes=50):
    env = zandrel.vector_env(episodes, **{**TASK, "approach_shaping": 0.0})
    obs, _ = env.reset(seed=1_000_000)
    ended = np.zeros(episodes, bool)
    success = np.zeros(episodes, bool)
    returns = np.zeros(episodes)
    while not ended.all():
        act, _ = model.predict(obs.reshape(episodes, -1), deterministic=True)
        obs, rew, term, trunc, _ = env.step(TABLE[act].reshape(episodes, 1, 2))
        returns[~ended] += rew[~ended]
        success |= ~ended & term
        ended |= term | trunc
    return success.mean(), returns.mean()


def main(count, seed, budget):
    torch.set_num_threads(1)
    env = VecMonitor(Mapped(sb3_vec_env(16, num_threads=1, dtype=np.float32, **TASK), count))
    env.seed(seed)
    model = PPO(
        "MlpPolicy",
        env,
        n_steps=256,
        batch_size=512,
        ent_coef=0.01,
        seed=seed,
        device="cpu",
        verbose=0,
    )
    began = time.perf_counter()
    model.learn(budget)
    recent = [info["r"] for info in model.ep_info_buffer]
    rate, ret = evaluate(model, count)
    print(
        f"K={count} seed={seed} steps={budget} train_ep_return(last100)={np.mean(recent):.2f} "
        f"eval_success={rate:.2f} eval_return={ret:.2f} seconds={time.perf_counter() - began:.0f}",
        flush=True,
    )


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]))
