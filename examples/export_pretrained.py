"""Export a trained BenchMARL policy as a policy folder, scored on seeds it never saw.

Usage: ``python examples/export_pretrained.py SOURCE --name push_1x1
[--eval-seed 2000000] [--eval-episodes 200] [--output-dir src/zandrel/pretrained]``

SOURCE is one run's result of ``benchmarl_ablation.py`` or ``benchmarl_baselines.py``
(``DIR/results/<run>.json``), which names the run's last checkpoint, or a policy folder (such
as the output folder of ``train_ppo.py``), whose own evaluation is kept as "training". The
policy folder
(policy.json and weights.npz, no pickle) is played by NumPy alone; its policy.json records
the run and the score of the exported network itself, through the command line's own
environment, on ``--eval-episodes`` episodes from ``--eval-seed`` on: seeds that neither
training nor the scoring during training used. A BenchMARL run needs the benchmarl extra.
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
from pathlib import Path
from typing import Any

import numpy as np

from zandrel.options import non_negative_int, positive_int
from zandrel.policy_files import is_policy_folder, read_policy_folder, write_policy_folder
from zandrel.saved_policies import NetworkPolicy, _restore_experiment
from zandrel.scoring import Score
from zandrel.zandrel_env import ZandrelEnv


def export(source: Path, name: str, args: argparse.Namespace) -> dict:
    if is_policy_folder(source):
        read = read_policy_folder(source)
        network, algorithm, config = read.policy, read.algorithm, read.config
        training = {"source": str(source), "evaluation": read.evaluation, **read.extra}
    else:
        network, algorithm, config, training = _from_benchmarl_run(source)
    folder = args.output_dir / name
    write_policy_folder(folder, network, algorithm=algorithm, config=config)
    # scored as the command line plays it, without the approach term
    seeds = range(args.eval_seed, args.eval_seed + args.eval_episodes)
    policy = NetworkPolicy(network, config, deterministic=True, seed=0)
    score = _score(policy, {**config, "approach_shaping": 0.0}, seeds)
    evaluation = {
        "seeds": {"first": args.eval_seed, "count": args.eval_episodes},
        "successes": score.successes,
        "success_rate": score.success_rate,
        "mean_return": score.mean_return,
        "command": f"python -m zandrel --policy pretrained:{name} --seed {args.eval_seed} "
        f"--episodes {args.eval_episodes}",
    }
    write_policy_folder(
        folder,
        network,
        algorithm=algorithm,
        config=config,
        evaluation=evaluation,
        training=training,
    )
    print(f"{folder}: {score.successes}/{score.episodes} successes, return {score.mean_return:.2f}")
    return evaluation


def _score(policy: NetworkPolicy, task: dict, seeds: range) -> Score:
    """One episode per seed through the command line's environment, in any observation mode."""
    env = ZandrelEnv(**task)
    successes, returns = 0, []
    for seed in seeds:
        observations, _ = env.reset(seed=seed)
        episode_return = 0.0
        while env.agents:
            observations, rewards, terminations, _, _ = env.step(policy(env, observations))
            episode_return += rewards["particle_0"]
        successes += terminations["particle_0"]
        returns.append(episode_return)
    env.close()
    return Score(successes, len(seeds), float(np.mean(returns)))


def _from_benchmarl_run(result_path: Path) -> tuple[Any, str, dict, dict]:
    from zandrel.integrations.benchmarl.export import exported_config, exported_policy
    from zandrel.integrations.benchmarl.runs import checkpoint_of

    result = json.loads(result_path.read_text())
    with tempfile.TemporaryDirectory(prefix="zandrel-export-") as scratch:
        experiment = _restore_experiment(checkpoint_of(result_path), Path(scratch))
        task = dict(experiment.task.config)
        network = exported_policy(experiment)
        experiment.close()
    training = {
        "run": result["key"],
        "spec": result["spec"],
        "frames": result["frames"],
        "process_cpu_seconds": result["process_cpu_seconds"],
        "scored_during_training": result["final"],
    }
    return network, f"benchmarl-{result['spec']['algorithm']}", exported_config(task), training


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source", type=Path, help="a run's result JSON, or a policy folder")
    parser.add_argument("--name", required=True, help="the policy's name: pretrained:NAME")
    parser.add_argument("--eval-seed", type=non_negative_int, default=2_000_000)
    parser.add_argument("--eval-episodes", type=positive_int, default=200)
    parser.add_argument(
        "--output-dir", type=Path, default=Path(__file__).parents[1] / "src/zandrel/pretrained"
    )
    args = parser.parse_args(argv)
    export(args.source, args.name, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
