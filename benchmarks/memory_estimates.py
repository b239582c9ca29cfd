"""The memory guard's estimates against resident memory, from 3 to 100,000 particles, single
and batched, each case in a fresh interpreter: the estimate divided by the growth of the
resident set while the environment is built, reset and stepped with its results alive.

A single environment of many agents takes long to build (gymnasium spaces per agent:
about half a minute at 20,000 agents), so the largest single cases run only with
`--large-single`.

Usage: python benchmarks/memory_estimates.py [--large-single]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from collections.abc import Sequence
from pathlib import Path

# the measuring script of the tests, which checks the smaller cases
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "vector"))
from test_memory import MEASURE_ANY

LOCAL = {"observation": "local"}
CASES = [
    ("single", 300, {"n_agents": 3}),
    ("single", 1, {"n_agents": 300}),
    ("single", 1, {"n_agents": 2_000, **LOCAL}),
    ("batched", 4096, {"n_agents": 3}),
    ("batched", 8, {"n_agents": 200}),
    ("batched", 2, {"n_agents": 1_000}),
    ("batched", 16, {"n_agents": 1_000, **LOCAL}),
    ("batched", 1, {"n_agents": 20_000, **LOCAL}),
    ("batched", 1, {"n_agents": 100_000, **LOCAL}),
]
LARGE_SINGLE = [
    ("single", 1, {"n_agents": 20_000, **LOCAL}),
    ("single", 1, {"n_agents": 100_000, **LOCAL}),
]


def measured(kind: str, count: int, config: dict) -> tuple[int, int]:
    """(estimated bytes, resident growth in bytes)."""
    done = subprocess.run(
        [sys.executable, "-c", MEASURE_ANY, kind, str(count), json.dumps(config)],
        capture_output=True,
        text=True,
        check=True,
        timeout=1800,
    )
    estimate, grown = json.loads(done.stdout)
    return estimate, grown


def main(argv: Sequence[str] | None = None) -> list[float]:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--large-single", action="store_true")
    args = parser.parse_args(argv)
    ratios = []
    print(f"{'case':58} {'estimate':>12} {'resident':>12} {'ratio':>6}")
    for kind, count, config in CASES + (LARGE_SINGLE if args.large_single else []):
        estimate, grown = measured(kind, count, config)
        ratios.append(estimate / grown)
        name = f"{kind} x{count} " + ", ".join(f"{key}={value}" for key, value in config.items())
        print(f"{name:58} {estimate / 2**20:10.1f}Mi {grown / 2**20:10.1f}Mi {ratios[-1]:6.2f}")
    return ratios


if __name__ == "__main__":
    main()
