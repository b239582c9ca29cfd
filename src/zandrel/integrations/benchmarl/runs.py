"""Training runs of BenchMARL on Zandrel's tasks, scored along the way, one JSON each.

Used by ``examples/benchmarl_baselines.py`` (the grid) and ``examples/benchmarl_ablation.py``.
A run is
named by its key; its result is ``<output>/results/<key>.json``, written once the run has
finished, so that a second call with the same output folder skips it. Several worker
processes share one folder: each claims a run by creating ``<output>/claims/<key>`` (a
claim whose process has ended is taken over) and logs to ``<output>/logs/worker_<k>.log``.
BenchMARL's own folders (checkpoints, CSV logs) go to ``<output>/experiments/``.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import subprocess
import sys
import time
import traceback
from collections.abc import Callable, Sequence
from importlib.metadata import version
from pathlib import Path
from typing import Any

import torch
from benchmarl.algorithms import (
    IppoConfig,
    IqlConfig,
    MappoConfig,
    MasacConfig,
    QmixConfig,
    VdnConfig,
)
from benchmarl.experiment import Experiment, ExperimentConfig
from benchmarl.models.mlp import MlpConfig

from zandrel.integrations.benchmarl import ZandrelTask, cpu_experiment_config, environment_keywords
from zandrel.integrations.benchmarl.export import exported_config, exported_policy
from zandrel.integrations.benchmarl.scoring import ScoreCallback
from zandrel.options import non_negative_int, positive_int
from zandrel.policies import HeuristicPolicy, RandomPolicy
from zandrel.policy_files import write_policy_folder
from zandrel.scoring import score_scripted

ALGORITHMS = {
    "mappo": MappoConfig,
    "ippo": IppoConfig,
    "masac": MasacConfig,
    "qmix": QmixConfig,
    "vdn": VdnConfig,
    "iql": IqlConfig,
}
TASKS = {task.name.lower(): task for task in ZandrelTask}
VERSIONS = ("zandrel", "benchmarl", "torchrl", "tensordict", "torch", "gymnasium")
EXPERIMENTS = ("zandrel_cpu", "benchmarl")


@dataclasses.dataclass(frozen=True)
class RunSpec:
    """One training run: the algorithm on the task with its seed, budget and changed settings."""

    key: str
    algorithm: str
    task: str
    seed: int
    frames: int
    experiment: str = "zandrel_cpu"
    task_settings: dict[str, Any] = dataclasses.field(default_factory=dict)
    experiment_settings: dict[str, Any] = dataclasses.field(default_factory=dict)
    algorithm_settings: dict[str, Any] = dataclasses.field(default_factory=dict)
    # the width of both hidden layers of the actor and the critic; None keeps BenchMARL's
    hidden_width: int | None = None


@dataclasses.dataclass(frozen=True)
class Evaluation:
    """How runs are scored: episodes from consecutive seeds, every so many frames."""

    first_seed: int = 1_000_000
    episodes: int = 50
    every_frames: int = 60_000


def task_config(spec: RunSpec) -> dict[str, Any]:
    """The run's task configuration: the task's YAML with the run's changes."""
    return {**TASKS[spec.task].get_task().config, **spec.task_settings}


def experiment_config(spec: RunSpec, save_folder: Path) -> ExperimentConfig:
    base = cpu_experiment_config() if spec.experiment == "zandrel_cpu" else None
    config = base or ExperimentConfig.get_from_yaml()
    config.max_n_frames = spec.frames
    config.sampling_device = config.train_device = config.buffer_device = "cpu"
    config.prefer_continuous_actions = ALGORITHMS[spec.algorithm] not in (
        QmixConfig,
        VdnConfig,
        IqlConfig,
    )
    # scoring on the fixed seeds replaces BenchMARL's own evaluation and loggers
    config.evaluation = False
    config.render = False
    config.loggers = []
    config.create_json = False
    config.checkpoint_at_end = True
    config.save_folder = str(save_folder)
    for key, value in spec.experiment_settings.items():
        if not hasattr(config, key):
            raise SystemExit(f"{spec.key}: ExperimentConfig has no field {key!r}")
        setattr(config, key, value)
    return config


def algorithm_config(spec: RunSpec) -> Any:
    config = ALGORITHMS[spec.algorithm].get_from_yaml()
    for key, value in spec.algorithm_settings.items():
        if not hasattr(config, key):
            raise SystemExit(f"{spec.key}: {type(config).__name__} has no field {key!r}")
        setattr(config, key, value)
    return config


def model_config(spec: RunSpec) -> MlpConfig:
    config = MlpConfig.get_from_yaml()
    if spec.hidden_width is not None:
        config.num_cells = [spec.hidden_width, spec.hidden_width]
    return config


class RunFailed(Exception):
    """A run that stopped with an error (a diverged policy), with the scores it had reached."""

    def __init__(self, curve: list[dict[str, Any]]) -> None:
        reached = f"{curve[-1]['frames']:,} frames" if curve else "its start"
        super().__init__(f"training failed after the scoring at {reached}")
        self.curve = curve


def train_and_score(spec: RunSpec, evaluation: Evaluation, output: Path) -> dict[str, Any]:
    """Train the run, scoring its policy every `evaluation.every_frames` and at the end."""
    config = task_config(spec)
    task = TASKS[spec.task].get_task(config)
    save_folder = output / "experiments"
    save_folder.mkdir(parents=True, exist_ok=True)
    scoring = ScoreCallback(
        task.config,
        evaluation.first_seed,
        evaluation.episodes,
        evaluation.every_frames,
        label=spec.key,
    )
    experiment = Experiment(
        task=task,
        algorithm_config=algorithm_config(spec),
        model_config=model_config(spec),
        critic_model_config=model_config(spec),
        seed=spec.seed,
        config=experiment_config(spec, save_folder),
        callbacks=[scoring],
    )
    wall_began, cpu_began = time.perf_counter(), time.process_time()
    try:
        experiment.run()
    except Exception as error:
        raise RunFailed(scoring.curve) from error
    wall_seconds = time.perf_counter() - wall_began
    cpu_seconds = time.process_time() - cpu_began
    if scoring.curve[-1]["frames"] != experiment.total_frames:
        scoring.record()
    final = scoring.curve[-1]
    folder = Path(experiment.folder_name)
    # the final policy as data, which python -m zandrel --policy FOLDER plays without pickles
    write_policy_folder(
        folder / "policy",
        exported_policy(experiment),
        algorithm=f"benchmarl-{spec.algorithm}",
        config=exported_config(task.config),
        evaluation={
            "seeds": {"first": evaluation.first_seed, "count": evaluation.episodes},
            "approach_shaping": 0.0,
            "final": {key: value for key, value in final.items() if not key.startswith("episode_")},
        },
    )
    experiment.close()
    return {
        "key": spec.key,
        "spec": dataclasses.asdict(spec),
        "task_config": config,
        "frames": experiment.total_frames,
        "wall_seconds": wall_seconds,
        "process_cpu_seconds": cpu_seconds,
        "frames_per_cpu_second": experiment.total_frames / cpu_seconds,
        # relative to the output folder, which may move
        "checkpoint": str(_last_checkpoint(folder).resolve().relative_to(output.resolve())),
        "final": {key: value for key, value in final.items() if not key.startswith("episode_")},
        "curve": scoring.curve,
        "versions": {name: version(name) for name in VERSIONS},
        "torch_threads": torch.get_num_threads(),
        "host_load_average": os.getloadavg(),
    }


def unshaped(config: dict[str, Any]) -> dict[str, Any]:
    """The environment keywords of a task's configuration, scored without the approach term."""
    return {**environment_keywords(config), "approach_shaping": 0.0}


def scripted_scores(output: Path, task: str, args: argparse.Namespace) -> dict[str, Any]:
    """The heuristic and the random policy on the evaluation seeds, kept in DIR/scripted."""
    path = output / "scripted" / f"{task}_{args.eval_seed}_{args.eval_episodes}.json"
    if path.exists():
        return json.loads(path.read_text())
    config = unshaped(TASKS[task].get_task().config)
    config.pop("action_type", None)
    seeds = range(args.eval_seed, args.eval_seed + args.eval_episodes)
    scores = {
        name: dataclasses.asdict(score_scripted(policy, config, seeds))
        for name, policy in (("heuristic", HeuristicPolicy()), ("random", RandomPolicy(0)))
    }
    write_json(scores, path)
    return scores


def checkpoint_of(result_file: Path) -> Path:
    """The last checkpoint of a run, from its result file in ``<output>/results``."""
    recorded = Path(json.loads(result_file.read_text())["checkpoint"])
    # experiments/<experiment folder>/checkpoints/<file>, under the output folder
    return result_file.resolve().parents[1] / "experiments" / Path(*recorded.parts[-3:])


def result_path(output: Path, key: str) -> Path:
    return output / "results" / f"{key.replace('/', '__')}.json"


def load_results(output: Path) -> dict[str, dict[str, Any]]:
    """Every finished run of the folder, by key."""
    results = {}
    for path in sorted((output / "results").glob("*.json")):
        result = json.loads(path.read_text())
        results[result["key"]] = result
    return results


def run_pending(
    specs: Sequence[RunSpec], evaluation: Evaluation, output: Path, worker: int
) -> None:
    """Train every run of `specs` that is neither finished nor claimed by a live worker."""
    for spec in specs:
        path = result_path(output, spec.key)
        if path.exists() or not _claim(output, spec.key):
            continue
        print(f"[worker {worker}] {spec.key}: training {spec.frames:,} frames", flush=True)
        try:
            result = train_and_score(spec, evaluation, output)
        except Exception as error:  # a diverged run must not stop the others
            # kept beside the results with the scores reached, and tried again by the next call
            failure = {
                "key": spec.key,
                "error": traceback.format_exc(),
                "curve": getattr(error, "curve", []),
            }
            write_json(failure, output / "failed" / path.name)
            _claim_path(output, spec.key).unlink(missing_ok=True)
            print(f"[worker {worker}] {spec.key}: FAILED\n{failure['error']}", flush=True)
            continue
        result["evaluation"] = dataclasses.asdict(evaluation)
        write_json(result, path)
        _claim_path(output, spec.key).unlink(missing_ok=True)
        final = result["final"]
        print(
            f"[worker {worker}] {spec.key}: {result['frames']:,} frames, "
            f"{result['wall_seconds']:.0f} s wall, {result['process_cpu_seconds']:.0f} s CPU, "
            f"success {final['successes']}/{final['episodes']}, "
            f"return {final['mean_return']:.2f}",
            flush=True,
        )


def run_workers(argv: Sequence[str], args: argparse.Namespace, script: str) -> None:
    """Run the script's pending runs in `args.workers` processes, worker k pinned to core k.

    Each worker is the same script with ``--worker k``; the call returns when all have ended.
    """
    logs = args.output_dir / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    processes = []
    for worker in range(args.workers):
        log = open(logs / f"worker_{worker}.log", "a")  # noqa: SIM115 (kept for the child)
        command = [sys.executable, script, *argv, f"--worker={worker}"]
        processes.append(
            subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=_worker_env())
        )
        log.close()
    failed = [process.args for process in processes if process.wait() != 0]
    if failed:
        raise SystemExit(f"workers failed (see {logs}): {failed}")


def start_worker(args: argparse.Namespace) -> None:
    """The worker's own settings: one torch thread, its core, the lowest priority."""
    torch.set_num_threads(1)
    cores = sorted(os.sched_getaffinity(0))
    if args.pin_cores:
        os.sched_setaffinity(0, {cores[args.worker % len(cores)]})


def add_common_arguments(parser: argparse.ArgumentParser, default_output: str) -> None:
    parser.add_argument("--eval-episodes", type=positive_int, default=Evaluation.episodes)
    parser.add_argument("--eval-seed", type=non_negative_int, default=Evaluation.first_seed)
    parser.add_argument(
        "--eval-every",
        type=positive_int,
        default=Evaluation.every_frames,
        help="frames between scorings",
    )
    parser.add_argument("--output-dir", type=Path, default=Path(default_output))
    parser.add_argument(
        "--workers", type=positive_int, default=1, help="processes, one run at a time each"
    )
    parser.add_argument(
        "--pin-cores",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="pin worker k to the k-th core this process may use",
    )
    parser.add_argument("--worker", type=non_negative_int, default=None, help=argparse.SUPPRESS)
    parser.add_argument(
        "--report-only", action="store_true", help="write the tables and plots, train nothing"
    )


def evaluation_of(args: argparse.Namespace) -> Evaluation:
    return Evaluation(args.eval_seed, args.eval_episodes, args.eval_every)


def main_of(
    argv: Sequence[str] | None,
    parser: argparse.ArgumentParser,
    specs_of: Callable[[argparse.Namespace], list[RunSpec]],
    report: Callable[[argparse.Namespace, list[RunSpec]], None],
    script: str,
) -> int:
    """Parse, train what is pending (here, or in workers), then write the report."""
    argv = list(sys.argv[1:] if argv is None else argv)
    args = parser.parse_args(argv)
    specs = specs_of(args)
    args.output_dir.mkdir(parents=True, exist_ok=True)
    if not args.report_only and args.worker is None:
        # the claims of an earlier call's workers, which have all ended with it
        for claim in (args.output_dir / "claims").glob("*"):
            claim.unlink()
    if not args.report_only:
        if args.worker is not None:
            start_worker(args)
            run_pending(specs, evaluation_of(args), args.output_dir, args.worker)
            return 0
        if args.workers > 1:
            run_workers(argv, args, script)
        else:
            torch.set_num_threads(1)
            run_pending(specs, evaluation_of(args), args.output_dir, 0)
    report(args, specs)
    return 0


def write_json(data: Any, path: Path) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_suffix(".tmp")
    temporary.write_text(json.dumps(data, indent=1) + "\n")
    temporary.replace(path)


def _claim_path(output: Path, key: str) -> Path:
    return output / "claims" / key.replace("/", "__")


def _claim(output: Path, key: str) -> bool:
    """Whether this process may train the run: no live process has claimed it."""
    path = _claim_path(output, key)
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.exists():
        owner = int(path.read_text() or 0)
        if not owner or _alive(owner):  # no owner yet: another worker is writing its claim
            return False
        path.unlink(missing_ok=True)  # left by a worker that ended, killed mid-run
    try:
        descriptor = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    except FileExistsError:
        return False
    os.write(descriptor, str(os.getpid()).encode())
    os.close(descriptor)
    return True


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _worker_env() -> dict[str, str]:
    return {**os.environ, "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


def _last_checkpoint(folder: Path) -> Path:
    return max(folder.glob("checkpoints/checkpoint_*.pt"), key=lambda path: path.stat().st_mtime)
