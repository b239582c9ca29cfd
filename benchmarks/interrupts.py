"""How soon Ctrl-C stops a long call of a very large team: the time from the signal to the
KeyboardInterrupt, in a fresh interpreter per case.

Cases: a step of one batched environment of 20,000 and of 50,000 particles (local
observations, 15 sub-steps), its reset at 50,000 particles in the tightest square that
holds 2,000 boulders and 2,000 landmarks (where drawing the start layout takes longest),
and the raw core's step and reset and the layout draw of the single environment at the
same sizes. A timer's signal (SIGALRM, handled as Ctrl-C) comes at a random moment within the
calls, which repeat until it lands.

Usage: python benchmarks/interrupts.py [--repeats N] [--case NAME]
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import textwrap
from collections.abc import Sequence

# each case: setup, then the call that is repeated until the signal interrupts it
CASES = {
    "vector step, 20,000 particles": (
        "env = zandrel.vector_env(1, n_agents=20_000, observation='local', n_physics_steps=15)\n"
        "env.reset(seed=0)\nactions = np.full((1, 20_000, 2), 0.3)",
        "env.step(actions)",
    ),
    "vector step, 50,000 particles": (
        "env = zandrel.vector_env(1, n_agents=50_000, observation='local', n_physics_steps=15)\n"
        "env.reset(seed=0)\nactions = np.full((1, 50_000, 2), 0.3)",
        "env.step(actions)",
    ),
    "vector reset, 50,000 particles, tight square": (
        "env = zandrel.vector_env(1, n_agents=50_000, n_boulders=2_000, n_landmarks=2_000, "
        "spawn_size=820.0, observation='local', n_physics_steps=15)",
        "env.reset()",
    ),
    "raw core step, 20,000 particles": (
        "core = raw_core(20_000)\nactions = {f'particle_{i}': (0.3, -0.2) for i in range(20_000)}",
        "core.step(actions)",
    ),
    "raw core step, 50,000 particles": (
        "core = raw_core(50_000)\nactions = {f'particle_{i}': (0.3, -0.2) for i in range(50_000)}",
        "core.step(actions)",
    ),
    "raw core reset, 50,000 particles": ("core = raw_core(50_000)", "core.reset()"),
    "layout draw, 50,000 particles, tight square": (
        "state = seed_state(0)",
        "_batch.draw_layout(state, 50_000, 2_000, 2_000, 820.0)",
    ),
}

SCRIPT = """
import random, signal, time
import numpy as np
import zandrel
from zandrel import _batch
from zandrel.layouts import seed_state
from zandrel.native import new_core


def raw_core(n):
    particles, boulders, landmarks = _batch.draw_layout(seed_state(0), n, 2, 2, 30.0)
    core = new_core()
    core.set_observation("local")
    core.init(particles.ravel().tolist(), boulders.ravel().tolist(),
              landmarks.ravel().tolist(), 15, False, False, 1.0)
    core.reset()
    return core


{setup}
{call}
start = time.monotonic()
{call}
duration = time.monotonic() - start
# a timer's signal comes from the system, as Ctrl-C does, also while a call holds the
# interpreter lock
signal.signal(signal.SIGALRM, signal.default_int_handler)
delay = random.Random({seed}).uniform(0.1, 0.1 + duration)
sent = time.monotonic() + delay
signal.setitimer(signal.ITIMER_REAL, delay)
try:
    while True:
        {call}
except KeyboardInterrupt:
    print(duration, time.monotonic() - sent)
"""


def latency(setup: str, call: str, seed: int) -> tuple[float, float]:
    """(seconds of one call, seconds from the signal to KeyboardInterrupt)."""
    script = SCRIPT.format(setup=setup, call=call, seed=seed)
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        capture_output=True,
        text=True,
        check=True,
        timeout=600,
    )
    duration, delay = map(float, result.stdout.split())
    return duration, delay


def main(argv: Sequence[str] | None = None) -> dict[str, float]:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--case", choices=sorted(CASES), action="append")
    args = parser.parse_args(argv)
    worst = {}
    print(f"{'case':46} {'one call':>9} {'median':>9} {'worst':>9}  (seconds)")
    for name in args.case or CASES:
        setup, call = CASES[name]
        runs = [latency(setup, call, seed) for seed in range(args.repeats)]
        delays = [delay for _, delay in runs]
        call_time = statistics.median(duration for duration, _ in runs)
        worst[name] = max(delays)
        print(f"{name:46} {call_time:9.3f} {statistics.median(delays):9.3f} {max(delays):9.3f}")
    return worst


if __name__ == "__main__":
    main()
