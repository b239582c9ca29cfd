"""Whether a busy second Python thread slows batched stepping down: env-steps per second of
a vector env stepped alone and with a thread that runs Python code all the while, with 1 and
2 engine threads, called from the main thread and from another thread, in the same run.

While a step runs without the interpreter lock, the engine must notice Ctrl-C. A check that
took the lock every few milliseconds would wait behind the busy thread each time (up to the
interpreter's switch interval, 5 ms), and the calling thread does a share of the work.

A second Python thread that runs all the while also takes a CPU of its own: on a machine
with fewer free CPUs than engine threads plus one, the busy ratio measures that contention
too (`--cpus` prints what this process may use), and a busy CPU beside slows the engine's
one down on shared hardware. So each round also steps beside a busy process, which shares
the CPUs but not the interpreter lock: the thread / process column is what the lock costs.
`--busy-nice 19` runs the busy thread and process at the lowest priority, so that they
take little CPU, though the thread still holds the interpreter lock whenever it runs,
often while it waits for a CPU.

Usage: python benchmarks/busy_thread.py [--rounds N] [--round-seconds S] [--num-envs N]
       [--busy-nice N] [--cpus]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Sequence

import numpy as np

import zandrel


def steps_per_second(env: zandrel.ZandrelVectorEnv, seconds: float) -> float:
    actions = np.full((env.num_envs, env.n_agents, 2), 0.3)
    steps = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        env.step(actions)
        steps += 1
    return env.num_envs * steps / (time.perf_counter() - start)


def in_thread(measure: Callable[[], float]) -> float:
    result = []
    worker = threading.Thread(target=lambda: result.append(measure()))
    worker.start()
    worker.join()
    return result[0]


class BusyThread:
    """A thread that runs Python bytecode until it is stopped, at a niceness of its own."""

    def __init__(self, nice: int) -> None:
        self._nice = nice
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._spin, daemon=True)

    def _spin(self) -> None:
        if self._nice:
            os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), self._nice)
        count = 0
        while not self._stop.is_set():
            count += 1

    def __enter__(self) -> BusyThread:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()


class BusyProcess:
    """A process that runs Python bytecode until it is stopped, at a niceness of its own."""

    def __init__(self, nice: int) -> None:
        self._nice = nice
        self._process: subprocess.Popen[bytes] | None = None

    def __enter__(self) -> BusyProcess:
        started = "import os, sys; os.nice({}); print(flush=True); exec('while True: pass')"
        self._process = subprocess.Popen(
            [sys.executable, "-c", started.format(self._nice)], stdout=subprocess.PIPE
        )
        assert self._process.stdout is not None
        self._process.stdout.readline()  # spinning from here on
        return self

    def __exit__(self, *exc: object) -> None:
        assert self._process is not None
        self._process.kill()
        self._process.wait()


def ratios(
    env: zandrel.ZandrelVectorEnv, caller: str, rounds: int, seconds: float, nice: int
) -> tuple[float, float]:
    """Median slowdowns of stepping beside the busy thread and beside the busy process,
    rounds interleaved with stepping alone."""

    def measure() -> float:
        return (
            steps_per_second(env, seconds)
            if caller == "main"
            else in_thread(lambda: steps_per_second(env, seconds))
        )

    alone, thread, process = [], [], []
    for _ in range(rounds):
        alone.append(measure())
        with BusyThread(nice):
            thread.append(measure())
        with BusyProcess(nice):
            process.append(measure())
    base = statistics.median(alone)
    return base / statistics.median(thread), base / statistics.median(process)


def main(argv: Sequence[str] | None = None) -> dict[tuple[int, str], tuple[float, float]]:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--round-seconds", type=float, default=0.5)
    # a step of tens of milliseconds: the return to Python after each step waits for the
    # busy thread too, once per step, as any call that releases the lock does
    parser.add_argument("--num-envs", type=int, default=32768)
    parser.add_argument(
        "--busy-nice", type=int, default=0, help="niceness of the busy thread and process"
    )
    parser.add_argument("--cpus", action="store_true", help="print the usable CPUs too")
    args = parser.parse_args(argv)
    if args.cpus:
        print(f"CPUs this process may use: {len(os.sched_getaffinity(0))}")
    results = {}
    print(
        f"{'engine threads':>14} {'called from':>12} {'busy thread / alone':>20} "
        f"{'busy process / alone':>21} {'thread / process':>17}"
    )
    for num_threads in (1, 2):
        env = zandrel.vector_env(args.num_envs, num_threads=num_threads)
        env.reset(seed=0)
        for caller in ("main", "other"):
            thread, process = ratios(env, caller, args.rounds, args.round_seconds, args.busy_nice)
            results[num_threads, caller] = thread, process
            print(
                f"{num_threads:>14} {caller:>12} {thread:20.2f} {process:21.2f} "
                f"{thread / process:17.2f}"
            )
        env.close()
    return results


if __name__ == "__main__":
    main()
