"""SIMD lanes against the scalar batched engine and VMAS, side by side in one interleaved run.

env-steps/s of `zandrel.vector_env` at each lane width this CPU runs (ZANDREL_SIMD_WIDTH, read
when an engine is created; 1 is the scalar engine), on 1 and 2 threads, for the 3/3/3 scene at
1,024 and 4,096 environments and the 16/16/8 scene at 1,024; VMAS `simple_spread` (torch, 1
thread) at the same sizes. Ratios are taken within the run, against the scalar engine on the
same threads and size, and against VMAS at the same size.

Usage: python benchmarks/lanes.py [--rounds N] [--round-seconds S] [--no-peers]
                                  [--observation MODE]
"""

from __future__ import annotations

import argparse
import os

from contenders import _action_pool, _cycling, missing_modules, vmas_batch
from reports import load, section, table
from scenarios import BATCH_BIG, BATCH_SEED, EPISODE_STEPS, SMALL, Scenario
from timing import Batch, add_timing_options, timed_rounds

import zandrel
from zandrel import _batch

CASES = [(SMALL, 1024), (SMALL, 4096), (BATCH_BIG, 1024)]  # scene, environments
THREADS = (1, 2)
VMAS = "VMAS simple_spread, torch 1 thread"


def lane_batch(
    width: int, num_threads: int, num_envs: int, scene: Scenario, observation: str
) -> Batch:
    os.environ["ZANDREL_SIMD_WIDTH"] = str(width)
    env = zandrel.vector_env(
        num_envs,
        num_threads=num_threads,
        autoreset_mode="same_step",
        **{**scene.config(), "observation": observation},
    )
    assert env.simd_width == width
    env.reset(seed=BATCH_SEED)
    pool = _action_pool((num_envs, scene.particles, 2))
    return Batch(_cycling(env.step, pool), env_steps=num_envs, calls_per_episode=EPISODE_STEPS)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_timing_options(parser)
    parser.add_argument("--no-peers", action="store_true", help="leave out VMAS")
    parser.add_argument(
        "--observation",
        default="global",
        choices=("global", "relative", "local", "state"),
        help="observation mode of every zandrel batch",
    )
    args = parser.parse_args()
    widths = _batch.simd_widths()
    batches = {}
    for scene, num_envs in CASES:
        for threads in THREADS:
            for width in widths:
                key = (f"width {width}, {threads} thread(s)", scene.name, num_envs)
                batches[key] = lane_batch(width, threads, num_envs, scene, args.observation)
        if scene is SMALL and not args.no_peers and missing_modules(("vmas", "torch")) is None:
            batches[(VMAS, scene.name, num_envs)] = vmas_batch(num_envs, scene)
    for batch in batches.values():
        batch.step()
    section(f"SIMD lanes: environment-steps per second ({args.rounds} rounds)")
    print(load(), flush=True)
    timings, _ = timed_rounds(batches, args.rounds, args.round_seconds)
    rows = []
    for (name, scene_name, num_envs), timing in timings.items():
        rate = num_envs * timing.rate
        threads = name.split(", ")[-1] if name != VMAS else ""
        scalar = timings.get((f"width 1, {threads}", scene_name, num_envs))
        vmas = timings.get((VMAS, scene_name, num_envs))
        rows.append(
            [
                f"{scene_name} {num_envs}: {name}",
                f"{rate:,.0f}",
                f"{timing.rate / scalar.rate:.2f}x" if scalar else "",
                f"{timing.rate / vmas.rate:.2f}x" if vmas else "",
            ]
        )
    print(table(["stepper", "env-steps/s", "vs scalar", "vs VMAS"], rows))
    print(load())


if __name__ == "__main__":
    main()
