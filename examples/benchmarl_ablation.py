"""What MAPPO needs to learn Zandrel's tasks on a CPU: one change at a time, same budget.

Usage: ``python examples/benchmarl_ablation.py [--task push_1x1] [--frames 300000]
[--variants base relative ...] [--combine NAME ...] [--workers 2] [--output-dir DIR]``

Every variant is MAPPO with seed 0 on the task, trained for the same number of frames from
``experiment=zandrel_cpu`` (see zandrel/integrations/benchmarl/conf/experiment) and the
task's YAML, with one setting changed; ``--combine a b`` adds a run with the changes of
the named variants together. Each run is scored every ``--eval-every`` frames on
``--eval-episodes`` fixed seeds (deterministic actions, return without the approach term)
beside the heuristic and random play, and kept as one JSON under ``DIR/results``; a second
call skips finished runs. ``DIR/ablation.md`` holds the table. Needs the benchmarl extra.
"""

from __future__ import annotations

import argparse
import dataclasses
import sys
from typing import Any

from zandrel.integrations.benchmarl.runs import (
    TASKS,
    RunSpec,
    add_common_arguments,
    load_results,
    main_of,
    scripted_scores,
    write_json,
)
from zandrel.options import positive_int


@dataclasses.dataclass(frozen=True)
class Variant:
    """One change from the base run: task settings, experiment settings, or the width."""

    change: str
    task_settings: dict[str, Any] = dataclasses.field(default_factory=dict)
    experiment_settings: dict[str, Any] = dataclasses.field(default_factory=dict)
    hidden_width: int | None = None


# the base run is experiment=zandrel_cpu with batches of 6,000 frames (4 passes of 15
# minibatches over batches from 60 environments, lr 3e-4; zandrel_cpu itself now collects
# 12,000, as this ablation found better), the task's YAML (global observations, approach
# weight 0.5) and BenchMARL's MLP (two layers of 256)
BASE_EXPERIMENT_SETTINGS = {"on_policy_collected_frames_per_batch": 6000}
VARIANTS = {
    "base": Variant("experiment=zandrel_cpu, the task's YAML, 256x256"),
    "normalise": Variant("normalise_observations=true", {"normalise_observations": True}),
    "relative": Variant("observation=relative", {"observation": "relative"}),
    "local": Variant("observation=local", {"observation": "local"}),
    "approach_0": Variant("approach_shaping=0.0", {"approach_shaping": 0.0}),
    "approach_1": Variant("approach_shaping=1.0", {"approach_shaping": 1.0}),
    "lr_1e-3": Variant("lr=1e-3", experiment_settings={"lr": 1e-3}),
    "lr_1e-4": Variant("lr=1e-4", experiment_settings={"lr": 1e-4}),
    "passes_8": Variant(
        "on_policy_n_minibatch_iters=8", experiment_settings={"on_policy_n_minibatch_iters": 8}
    ),
    "passes_2": Variant(
        "on_policy_n_minibatch_iters=2", experiment_settings={"on_policy_n_minibatch_iters": 2}
    ),
    "width_64": Variant("hidden layers 64x64", hidden_width=64),
    "width_128": Variant("hidden layers 128x128", hidden_width=128),
    "reward_x5": Variant("reward_scale=5", {"reward_scale": 5.0}),
    "batch_3000": Variant(
        "on_policy_collected_frames_per_batch=3000 (60 envs x 50 steps)",
        experiment_settings={"on_policy_collected_frames_per_batch": 3000},
    ),
    "batch_12000": Variant(
        "on_policy_collected_frames_per_batch=12000 (60 envs x 200 steps)",
        experiment_settings={"on_policy_collected_frames_per_batch": 12000},
    ),
    "envs_30": Variant(
        "on_policy_n_envs_per_worker=30 (200 steps each)",
        experiment_settings={"on_policy_n_envs_per_worker": 30},
    ),
    "envs_120": Variant(
        "on_policy_n_envs_per_worker=120 (50 steps each)",
        experiment_settings={"on_policy_n_envs_per_worker": 120},
    ),
    "minibatch_1000": Variant(
        "on_policy_minibatch_size=1000", experiment_settings={"on_policy_minibatch_size": 1000}
    ),
}


def combined(names: list[str]) -> Variant:
    """The changes of the named variants together."""
    chosen = [VARIANTS[name] for name in names]
    widths = [variant.hidden_width for variant in chosen if variant.hidden_width is not None]
    return Variant(
        " + ".join(variant.change for variant in chosen),
        {key: value for variant in chosen for key, value in variant.task_settings.items()},
        {key: value for variant in chosen for key, value in variant.experiment_settings.items()},
        widths[-1] if widths else None,
    )


def variants_of(args: argparse.Namespace) -> dict[str, Variant]:
    chosen = {name: VARIANTS[name] for name in args.variants}
    if args.combine:
        chosen["+".join(args.combine)] = combined(args.combine)
    return chosen


def specs_of(args: argparse.Namespace) -> list[RunSpec]:
    return [
        RunSpec(
            key=run_key(args, name),
            algorithm="mappo",
            task=args.task,
            seed=args.seed,
            frames=args.frames,
            task_settings=variant.task_settings,
            experiment_settings={**BASE_EXPERIMENT_SETTINGS, **variant.experiment_settings},
            hidden_width=variant.hidden_width,
        )
        for name, variant in variants_of(args).items()
    ]


def run_key(args: argparse.Namespace, name: str) -> str:
    return f"{args.task}/{name}/seed{args.seed}/{args.frames}"


def report(args: argparse.Namespace, specs: list[RunSpec]) -> None:
    """The table of every finished run of this task and budget, beside scripted play."""
    results = load_results(args.output_dir)
    scripted = scripted_scores(args.output_dir, args.task, args)
    rows = [
        f"MAPPO on {args.task}, seed {args.seed}, {args.frames:,} frames per run; "
        f"{args.eval_episodes} evaluation episodes (seeds {args.eval_seed} to "
        f"{args.eval_seed + args.eval_episodes - 1}), deterministic actions, return without "
        "the approach term. CPU: process time of the run on one core of a shared, loaded "
        "machine.",
        "",
        "| Variant | Change from base | Success | Return | Success along the way | "
        "CPU s | Frames per CPU s |",
        "|---|---|---|---|---|---|---|",
    ]
    all_variants = {**VARIANTS, **variants_of(args)}
    for name, variant in all_variants.items():
        result = results.get(run_key(args, name))
        if result is None:
            continue
        final = result["final"]
        along = " ".join(f"{point['success_rate']:.0%}" for point in result["curve"])
        rows.append(
            f"| {name} | {variant.change} | {final['success_rate']:.0%} | "
            f"{final['mean_return']:.2f} | {along} | {result['process_cpu_seconds']:.0f} | "
            f"{result['frames_per_cpu_second']:,.0f} |"
        )
    for name in ("heuristic", "random"):
        score = scripted[name]
        rows.append(
            f"| {name} | scripted | {score['successes'] / score['episodes']:.0%} | "
            f"{score['mean_return']:.2f} | - | - | - |"
        )
    table = "\n".join(rows)
    (args.output_dir / f"ablation_{args.task}_{args.frames}.md").write_text(table + "\n")
    write_json(
        {key: value for key, value in results.items() if key.startswith(f"{args.task}/")},
        args.output_dir / f"ablation_{args.task}_{args.frames}_summary.json",
    )
    print(table)


def _build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--task", choices=TASKS, default="push_1x1")
    parser.add_argument("--frames", type=positive_int, default=300_000, help="frames per run")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--variants", nargs="*", choices=VARIANTS, default=list(VARIANTS))
    parser.add_argument(
        "--combine", nargs="+", choices=VARIANTS, default=[], help="one more run: these together"
    )
    add_common_arguments(parser, "ablation")
    return parser


def main(argv: list[str] | None = None) -> int:
    return main_of(argv, _build_parser(), specs_of, report, __file__)


if __name__ == "__main__":
    sys.exit(main())
