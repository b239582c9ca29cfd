"""Instructions per env-step inside the batched engine, scalar against each SIMD lane width.

Runs `instructions_333.py` under callgrind for two step counts per (scene, width) and divides
the difference by the env-steps between them: once for the whole process, once for the
instructions executed in the `zandrel._batch` module alone (the engine, from the action
array to the observation array). Valgrind 3.19 does not emulate AVX-512, so width 8 is left
out; its CPU check sees no AVX-512 under valgrind.

    python benchmarks/instructions_lanes.py [--widths 1 2 4] [--kinds batched big]
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
BATCH_ENVS = 85  # instructions_333.BATCH_ENVS
STEPS = {"batched": (50, 250), "big": (5, 25)}


def counts(kind: str, steps: int, width: int) -> tuple[int, int]:
    """(whole process, _batch module) instructions of one run."""
    with tempfile.TemporaryDirectory() as directory:
        out = Path(directory) / "callgrind.out"
        subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                f"--callgrind-out-file={out}",
                sys.executable,
                str(HERE / "instructions_333.py"),
                kind,
                str(steps),
            ],
            env={**os.environ, "ZANDREL_SIMD_WIDTH": str(width)},
            check=True,
            capture_output=True,
        )
        report = subprocess.run(
            ["callgrind_annotate", "--threshold=100", str(out)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
    total = int(re.search(r"([\d,]+) \(100.0%\)\s+PROGRAM TOTALS", report)[1].replace(",", ""))
    engine = sum(
        int(line.split()[0].replace(",", ""))
        for line in report.splitlines()
        if "_batch.cpython" in line and line.strip()[:1].isdigit()
    )
    return total, engine


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--widths", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--kinds", nargs="+", default=["batched", "big"], choices=list(STEPS))
    args = parser.parse_args()
    print("| scene | width | process per env-step | engine per env-step |")
    print("|---|---:|---:|---:|")
    for kind in args.kinds:
        low, high = STEPS[kind]
        for width in args.widths:
            first, second = counts(kind, low, width), counts(kind, high, width)
            env_steps = (high - low) * BATCH_ENVS
            process, engine = ((b - a) / env_steps for a, b in zip(first, second, strict=True))
            scene = "3/3/3" if kind == "batched" else "16/16/8"
            print(f"| {scene} | {width} | {process:,.0f} | {engine:,.0f} |", flush=True)


if __name__ == "__main__":
    main()
