"""How a team shares its work: how long its episodes last, and how often it pushes as one.

Usage: ``python examples/teamwork.py [--policy pretrained:push_2x2] [--seed 2000000]
[--episodes 200]``

Plays one episode per seed ``--seed``, ``--seed + 1``, ... with a shipped policy
(``pretrained:NAME``) or a built-in one (``heuristic``), on the policy's own task (the
default task for a built-in one), and prints: the successes; the median length of the
successful episodes; the failures, by the goals they had met when time ran out; and the share
of steps in which two particles pushed the same boulder, for successes and failures apart.
A team that pushes every boulder together finishes one goal at a time, and a layout with far
apart boulders then runs out of time.
"""

from __future__ import annotations

import argparse
from collections import Counter
from dataclasses import dataclass

import numpy as np

from zandrel.config import CONTACT_DISTANCE
from zandrel.options import non_negative_int, positive_int
from zandrel.policies import Policy, make_policy, pretrained_policy
from zandrel.saved_policies import SavedPolicy
from zandrel.zandrel_env import ZandrelEnv

PRETRAINED = "pretrained:"
# a pushing particle sits at the contact distance, where the push-out leaves it: count it
# as on the boulder within a little more
PUSHING_DISTANCE = CONTACT_DISTANCE + 0.5


@dataclass(frozen=True)
class Episode:
    succeeded: bool
    steps: int
    goals_met: int
    shared_steps: int  # steps after which two particles pushed the same boulder


def play(policy: Policy | SavedPolicy, env: ZandrelEnv, seed: int) -> Episode:
    observations, _ = env.reset(seed=seed)
    policy.reset()
    steps = shared_steps = 0
    succeeded = False
    while env.agents:
        # a trained policy acts on what its particles observe, a built-in one on the state
        actions = policy(env, observations) if isinstance(policy, SavedPolicy) else policy(env)
        observations, _, terminations, _, _ = env.step(actions)
        steps += 1
        succeeded = terminations["particle_0"]
        snapshot = env.snapshot()
        offsets = snapshot.particles[:, None] - snapshot.boulders[None]
        pushing = np.linalg.norm(offsets, axis=-1) < PUSHING_DISTANCE
        shared_steps += bool(np.any(pushing.sum(axis=0) >= 2))
    return Episode(succeeded, steps, snapshot.goals_met, shared_steps)


def report(episodes: list[Episode]) -> str:
    won = [episode for episode in episodes if episode.succeeded]
    lost = [episode for episode in episodes if not episode.succeeded]
    lines = [f"success: {len(won)}/{len(episodes)}"]
    if won:
        lines.append(f"median steps of a success: {np.median([e.steps for e in won]):.0f}")
    by_goals = Counter(episode.goals_met for episode in lost)
    lines.append(
        "failures by goals met: "
        + (", ".join(f"{goals}: {count}" for goals, count in sorted(by_goals.items())) or "none")
    )
    for name, group in (("successes", won), ("failures", lost)):
        if group:
            share = sum(e.shared_steps for e in group) / sum(e.steps for e in group)
            lines.append(f"steps with two particles at one boulder, {name}: {share:.0%}")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--policy", default="pretrained:push_2x2")
    parser.add_argument("--seed", type=non_negative_int, default=2_000_000)
    parser.add_argument("--episodes", type=positive_int, default=200)
    args = parser.parse_args(argv)
    try:
        if args.policy.startswith(PRETRAINED):
            policy = pretrained_policy(args.policy.removeprefix(PRETRAINED))
            env = ZandrelEnv(**policy.task)
        else:
            policy = make_policy(args.policy, seed=args.seed)
            env = ZandrelEnv()
    except ValueError as error:
        parser.error(f"argument --policy: {error}")
    episodes = [play(policy, env, args.seed + index) for index in range(args.episodes)]
    env.close()
    print(report(episodes))


if __name__ == "__main__":
    main()
