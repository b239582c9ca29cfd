"""BenchMARL baselines on Zandrel: algorithms x tasks x seeds, scored beside scripted play.

Usage: ``python examples/benchmarl_baselines.py [--algorithms mappo ippo masac]
[--tasks push_1x1 push_2x2] [--seeds 0 1 2] [--frames TASK=N ...] [--workers 2]
[--output-dir DIR] [--set KEY=VALUE ...] [--algorithm-set KEY=VALUE ...]
[--task-set KEY=VALUE ...]``

Every run trains from ``experiment=zandrel_cpu`` (``--experiment benchmarl`` for BenchMARL's own
defaults), BenchMARL's configuration of the algorithm and its MLP, and the task's YAML;
``--set`` changes a field of the experiment configuration, ``--algorithm-set`` one of the
algorithm's and ``--task-set`` one of the task's, for all runs. QMIX, VDN and IQL choose among
discrete moves and run on the discrete tasks (``--algorithms qmix vdn iql --tasks
push_1x1_discrete push_2x2_discrete``); MAPPO, IPPO and MASAC run on both kinds. Every
``--eval-every`` frames and at the end, the policy plays ``--eval-episodes`` episodes from the
seeds ``--eval-seed``, ``--eval-seed + 1``, ... with deterministic actions, scored by the
environment's own success (every goal met before ``max_cycles``) and its team return without the
approach term; the heuristic and the random policy play the same seeds. Each finished run is one
JSON under ``DIR/results`` (a second call skips it); ``--workers 2`` trains two runs at a time,
one per core, one torch thread each, logs under ``DIR/logs``. The report: ``DIR/baselines.md``
(final success rate and return, mean and 95% bootstrap confidence interval over seeds),
``DIR/baselines.png`` (both against frames) and ``DIR/marl_eval.json`` (marl-eval's layout, for
rliable-style tools). Needs the `benchmarl` extra (``pip install ".[benchmarl]"``)."""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any

from zandrel.extras import require_extra

# --help too: the imports below need the extra
require_extra("benchmarl", "benchmarl", "matplotlib", "torch", "torchrl")

import matplotlib

matplotlib.use("Agg")  # files only, no display

import numpy as np
from matplotlib import pyplot
from matplotlib.ticker import EngFormatter

from zandrel.integrations.benchmarl.runs import (
    ALGORITHMS,
    EXPERIMENTS,
    TASKS,
    RunSpec,
    add_common_arguments,
    load_results,
    main_of,
    scripted_scores,
    write_json,
)
from zandrel.options import non_negative_int, positive_int

DISCRETE_ALGORITHMS = ("qmix", "vdn", "iql")
# MAPPO with zandrel_cpu solves every push_1x1 evaluation episode from about 1M frames on,
# and push_2x2 with local observations reached 58% at 3M frames, still rising; IQL on
# push_1x1_discrete peaked near 2M frames
DEFAULT_FRAMES = {
    "push_1x1": 1_200_000,
    "push_2x2": 4_800_000,
    "push_1x1_discrete": 2_400_000,
    "push_2x2_discrete": 3_000_000,
}
BOOTSTRAP_SAMPLES = 10_000
ENVIRONMENT = "zandrel"


def specs_of(args: argparse.Namespace) -> list[RunSpec]:
    frames = {**DEFAULT_FRAMES, **dict(args.frames)}
    specs = []
    for task in args.tasks:
        for algorithm in args.algorithms:
            for seed in args.seeds:
                specs.append(
                    RunSpec(
                        key=f"{algorithm}/{task}/{seed}",
                        algorithm=algorithm,
                        task=task,
                        seed=seed,
                        frames=frames.get(task, 1_000_000),
                        experiment=args.experiment,
                        task_settings=dict(args.task_set),
                        experiment_settings=dict(args.set),
                        algorithm_settings=dict(args.algorithm_set),
                    )
                )
    return specs


def bootstrap_interval(values: np.ndarray, seed: int = 0) -> tuple[float, float]:
    """95% percentile bootstrap interval of the mean of `values` (resampled with replacement)."""
    generator = np.random.default_rng(seed)
    samples = generator.choice(values, size=(BOOTSTRAP_SAMPLES, len(values)), replace=True)
    low, high = np.percentile(samples.mean(axis=1), [2.5, 97.5])
    return float(low), float(high)


def format_table(results: dict[str, Any], specs: list[RunSpec], args: argparse.Namespace) -> str:
    rows = [
        f"Final policies; {args.eval_episodes} evaluation episodes per run (seeds "
        f"{args.eval_seed} to {args.eval_seed + args.eval_episodes - 1}), deterministic actions, "
        "return without the approach term. Mean over seeds [95% bootstrap interval]. CPU: "
        "process time per run, one torch thread on one core of a shared, loaded machine.",
        "",
        "| Task | Policy | Frames | Seeds | Success rate | Team return | CPU s per run |",
        "|---|---|---|---|---|---|---|",
    ]
    for task in args.tasks:
        for algorithm in args.algorithms:
            runs = [
                results[spec.key]
                for spec in specs
                if spec.task == task and spec.algorithm == algorithm and spec.key in results
            ]
            if not runs:
                continue
            rates = np.array([run["final"]["success_rate"] for run in runs])
            returns = np.array([run["final"]["mean_return"] for run in runs])
            rate_low, rate_high = bootstrap_interval(rates)
            return_low, return_high = bootstrap_interval(returns)
            cpu = np.mean([run["process_cpu_seconds"] for run in runs])
            rows.append(
                f"| {task} | {algorithm.upper()} | {runs[0]['frames']:,} | {len(runs)} | "
                f"{rates.mean():.0%} [{rate_low:.0%}, {rate_high:.0%}] | "
                f"{returns.mean():.2f} [{return_low:.2f}, {return_high:.2f}] | {cpu:,.0f} |"
            )
        scripted = scripted_scores(args.output_dir, task, args)
        for name in ("heuristic", "random"):
            score = scripted[name]
            rate = score["successes"] / score["episodes"]
            rows.append(
                f"| {task} | {name} | - | - | {rate:.0%} | {score['mean_return']:.2f} | - |"
            )
    return "\n".join(rows)


def marl_eval_json(results: dict[str, Any]) -> dict[str, Any]:
    """The runs in marl-eval's layout: environment, task, algorithm, seed_<n>, step_<i>.

    Each step holds its frame count ("step_count") and one value per evaluation episode of
    "return" (without the approach term) and "success"; "absolute_metrics" holds those of
    the final policy.
    """
    data: dict[str, Any] = {ENVIRONMENT: {}}
    for run in results.values():
        spec = run["spec"]
        steps: dict[str, Any] = {}
        for index, point in enumerate(run["curve"]):
            steps[f"step_{index}"] = {
                "step_count": point["frames"],
                "return": point["episode_returns"],
                "success": point["episode_successes"],
            }
        final = run["curve"][-1]
        steps["absolute_metrics"] = {
            "return": final["episode_returns"],
            "success": final["episode_successes"],
        }
        tasks = data[ENVIRONMENT].setdefault(spec["task"], {})
        tasks.setdefault(spec["algorithm"], {})[f"seed_{spec['seed']}"] = steps
    return data


def plot_curves(
    results: dict[str, Any], specs: list[RunSpec], args: argparse.Namespace, path: Path
) -> None:
    figure, axes = pyplot.subplots(
        2, len(args.tasks), figsize=(max(7, 5 * len(args.tasks)), 6.5), squeeze=False
    )
    for column, task in enumerate(args.tasks):
        scripted = scripted_scores(args.output_dir, task, args)
        for row, (metric, label) in enumerate(
            (("success_rate", "success rate"), ("mean_return", "team return"))
        ):
            panel = axes[row][column]
            for algorithm in args.algorithms:
                runs = [
                    results[spec.key]
                    for spec in specs
                    if spec.task == task and spec.algorithm == algorithm and spec.key in results
                ]
                _plot_algorithm(panel, runs, metric, algorithm)
            for name, style in (("heuristic", "--"), ("random", ":")):
                score = scripted[name]
                level = (
                    score["successes"] / score["episodes"]
                    if metric == "success_rate"
                    else score["mean_return"]
                )
                panel.axhline(level, linestyle=style, color="grey", label=name)
            panel.set_ylabel(label)
            panel.grid(alpha=0.3)
            panel.xaxis.set_major_formatter(EngFormatter())
        axes[0][column].set_title(task)
        axes[0][column].set_ylim(-0.03, 1.03)
        axes[1][column].set_xlabel("frames (env steps)")
    axes[0][0].legend(loc="upper left", fontsize=8)
    figure.suptitle(
        f"BenchMARL on Zandrel ({args.experiment})\nmean and 95% bootstrap interval over seeds "
        f"{args.seeds}\n{args.eval_episodes} deterministic evaluation episodes per point",
        fontsize=9,
    )
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    pyplot.close(figure)


def _plot_algorithm(panel: Any, runs: list[dict], metric: str, algorithm: str) -> None:
    if not runs:
        return
    # every run of a grid scores at the same frame counts; cut to the shortest curve
    length = min(len(run["curve"]) for run in runs)
    frames = [point["frames"] for point in runs[0]["curve"][:length]]
    values = np.array([[point[metric] for point in run["curve"][:length]] for run in runs])
    intervals = np.array([bootstrap_interval(column) for column in values.T])
    (line,) = panel.plot(
        frames, values.mean(axis=0), marker="o", markersize=3, label=f"{algorithm} ({len(runs)})"
    )
    panel.fill_between(frames, intervals[:, 0], intervals[:, 1], color=line.get_color(), alpha=0.2)


def report(args: argparse.Namespace, specs: list[RunSpec]) -> None:
    results = load_results(args.output_dir)
    keys = {spec.key for spec in specs}
    chosen = {key: result for key, result in results.items() if key in keys}
    table = format_table(chosen, specs, args)
    (args.output_dir / "baselines.md").write_text(table + "\n")
    write_json(marl_eval_json(chosen), args.output_dir / "marl_eval.json")
    plot_curves(chosen, specs, args, args.output_dir / "baselines.png")
    print(table)


def _setting(text: str) -> tuple[str, Any]:
    """argparse type: KEY=VALUE, the value read as JSON when it parses (numbers, booleans)."""
    key, separator, value = text.partition("=")
    if not separator or not key:
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, got {text!r}")
    try:
        return key, json.loads(value)
    except json.JSONDecodeError:
        return key, value


def _frames(text: str) -> tuple[str, int]:
    """argparse type: TASK=FRAMES."""
    task, separator, value = text.partition("=")
    if not separator or task not in TASKS:
        raise argparse.ArgumentTypeError(f"expected TASK=FRAMES with a task of {list(TASKS)}")
    return task, positive_int(value)


def _build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--algorithms", nargs="+", choices=ALGORITHMS, default=["mappo"])
    parser.add_argument("--tasks", nargs="+", choices=TASKS, default=["push_1x1", "push_2x2"])
    parser.add_argument("--seeds", nargs="+", type=non_negative_int, default=[0, 1, 2])
    parser.add_argument(
        "--frames",
        type=_frames,
        action="append",
        default=[],
        metavar="TASK=FRAMES",
        help=f"frames per run of a task (defaults: {DEFAULT_FRAMES}, 1,000,000 for others)",
    )
    parser.add_argument("--experiment", choices=EXPERIMENTS, default="zandrel_cpu")
    parser.add_argument(
        "--set",
        type=_setting,
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="a field of BenchMARL's ExperimentConfig, for every run",
    )
    parser.add_argument(
        "--algorithm-set",
        type=_setting,
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="a field of the algorithm's configuration (such as use_tanh_normal), for every run",
    )
    parser.add_argument(
        "--task-set",
        type=_setting,
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help="a field of the task configuration, for every run",
    )
    add_common_arguments(parser, "benchmarl_baselines")
    return parser


def main(argv: list[str] | None = None) -> int:
    parser = _build_parser()
    args = parser.parse_args(argv)
    value_based = [name for name in args.algorithms if name in DISCRETE_ALGORITHMS]
    continuous = [
        name for name in args.tasks if TASKS[name].get_task().supports_continuous_actions()
    ]
    if value_based and continuous:
        parser.error(
            f"argument --algorithms: {', '.join(value_based)} run on discrete tasks only, got "
            f"{', '.join(continuous)}; use "
            f"{', '.join(f'{name}_discrete' for name in continuous)} instead"
        )
    return main_of(argv, parser, specs_of, report, __file__)


if __name__ == "__main__":
    sys.exit(main())
