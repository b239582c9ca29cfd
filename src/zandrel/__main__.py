"""Run episodes of a built-in policy on Zandrel and report how they went.

Usage: ``python -m zandrel [--episodes N] [--policy heuristic|random|PATH] [--gif PATH] ...``
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
from tqdm import tqdm

from zandrel.animation import ANIMATIONS, animation_path, write_animation
from zandrel.options import (
    KEYWORDS,
    ConfigError,
    add_config_arguments,
    config_from,
    non_negative_int,
    option_name,
    positive_int,
)
from zandrel.policies import PRETRAINED_PREFIX, Policy, make_policy, pretrained
from zandrel.saved_policies import (
    SavedPolicy,
    SavedPolicyError,
    is_saved_policy,
    load_saved_policy,
    task_config,
)
from zandrel.zandrel_env import ZandrelEnv


@dataclass(frozen=True)
class EpisodeResult:
    episode_return: float
    length: int
    success: bool
    step_seconds: float  # inside env.step alone
    loop_seconds: float  # the whole episode: reset, policy, env.step and recording


def main(argv: Sequence[str] | None = None) -> int:
    parser = _build_parser()
    args = parser.parse_args(argv)
    if args.policy == PRETRAINED_PREFIX:
        names = pretrained()
        print(json.dumps(names) if args.json else "\n".join(names))
        return 0
    config = config_from(args)
    saved = _saved_policy(parser, args)
    given = config
    if saved is not None:
        defaults = {name: parser.get_default(name) for name in config}
        config = task_config(saved, config, defaults)
    first_seed, episodes, seeds_note = _seeds(args, saved)
    try:
        env = ZandrelEnv(**config, render_mode="rgb_array" if args.gif else None)
    except ConfigError as error:
        # a refusal of values the policy's files set is not a fault of the options
        from_policy = [
            name
            for name in error.keywords
            if not (config[name] is given[name] or config[name] == given[name])
        ]
        if from_policy:
            values = ", ".join(f"{name}={config[name]!r}" for name in from_policy)
            parser.error(f"argument --policy: the task it was trained on ({values}): {error}")
        parser.error(f"{_options_text(error.keywords)}: {error}")
    except ValueError as error:
        # other refusals (the start layout's) begin with the keyword they are about
        keyword = str(error).split(" ", 1)[0]
        named = keyword in KEYWORDS
        parser.error(f"{_options_text([keyword])}: {error}" if named else str(error))
    policy = make_policy(args.policy, first_seed) if saved is None else saved
    if saved is not None:
        try:
            saved.check(env)
        except SavedPolicyError as error:
            parser.error(f"argument --policy: {error}")
        if saved.uses_torch:
            import torch

            torch.set_num_threads(args.torch_threads)
    if seeds_note:
        print(seeds_note, file=sys.stderr)
    frames: list[npt.NDArray[np.uint8]] = []
    results = []
    for episode in tqdm(range(episodes), desc=args.policy, unit="episode", file=sys.stderr):
        recording = frames if args.gif and episode == 0 else None
        results.append(_run_episode(env, policy, first_seed + episode, recording))
    env.close()
    if args.gif:
        _write_animation(args.gif, frames, env.metadata["render_fps"])
    summary = _summarise(results, args.policy, env.config.keywords(), first_seed)
    print(json.dumps(summary, indent=2) if args.json else _format_table(summary))
    return 0


def _seeds(args: argparse.Namespace, saved: SavedPolicy | None) -> tuple[int, int, str]:
    """The first seed and episode count, and a note when they come from the policy."""
    recorded = None if saved is None else saved.evaluation_seeds
    first = args.seed if args.seed is not None else recorded[0] if recorded else 0
    count = args.episodes if args.episodes is not None else recorded[1] if recorded else 100
    if recorded is None or (args.seed is not None and args.episodes is not None):
        return first, count, ""
    return (
        first,
        count,
        (
            f"playing seeds {first} to {first + count - 1}; the policy's evaluation recorded "
            f"seeds {recorded[0]} to {recorded[0] + recorded[1] - 1}"
        ),
    )


def _saved_policy(parser: argparse.ArgumentParser, args: argparse.Namespace) -> SavedPolicy | None:
    if not is_saved_policy(args.policy):
        for flag, given in (
            ("--stochastic", args.stochastic),
            ("--trust-policy-code", args.trust_policy_code),
        ):
            if given:
                parser.error(
                    f"argument {flag}: only saved policies take it; {args.policy!r} is a "
                    "built-in policy"
                )
        return None
    try:
        return load_saved_policy(
            args.policy,
            deterministic=not args.stochastic,
            seed=args.seed or 0,
            trust_code=args.trust_policy_code,
        )
    except SavedPolicyError as error:
        parser.error(f"argument --policy: {error}")


def _build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="zandrel",
        description="Run episodes of a built-in policy on the Zandrel environment.",
    )
    parser.add_argument(
        "--episodes",
        type=positive_int,
        help="episodes to run (default: 100, or as many as a saved policy's recorded evaluation)",
    )
    parser.add_argument(
        "--seed",
        type=non_negative_int,
        help="episode i starts from seed + i (default: 0, or the first seed of a saved "
        "policy's recorded evaluation, so that its scores reproduce)",
    )
    parser.add_argument(
        "--policy",
        default="heuristic",
        metavar="heuristic|random|pretrained:NAME|PATH",
        help="a built-in policy, a trained one shipped with Zandrel (pretrained:NAME; "
        "pretrained: lists them), or a saved one: a policy folder (policy.json and weights.npz, "
        "as examples/train_ppo.py writes it), an SB3 model.zip folder or a BenchMARL checkpoint "
        "(a .pt file or its experiment folder), which plays the task it was trained on unless "
        "environment options say otherwise; its observation mode cannot be changed "
        "(default: heuristic)",
    )
    parser.add_argument(
        "--stochastic",
        action="store_true",
        help="a saved policy samples its actions (seeded by --seed) instead of taking the most "
        "likely ones",
    )
    parser.add_argument(
        "--trust-policy-code",
        action="store_true",
        help="let a saved policy's pickles be read (an SB3 vecnormalize.pkl, a BenchMARL "
        "config.pkl): unpickling runs whatever code the file names, so pass this only for "
        "files you trust as you would a script; policy folders and weights never need it",
    )
    parser.add_argument(
        "--torch-threads",
        type=positive_int,
        default=1,
        help="threads torch may use for a saved policy that needs it (default: 1; one "
        "environment's batch is too small to share)",
    )
    add_config_arguments(parser)
    parser.add_argument(
        "--gif",
        type=animation_path,
        metavar="PATH",
        help="write the first episode as an animation; the extension picks the format: "
        + ", ".join(ANIMATIONS),
    )
    parser.add_argument("--json", action="store_true", help="print the summary as JSON")
    return parser


def _options_text(keywords: Sequence[str]) -> str:
    """How argparse names the options behind a refused configuration."""
    options = [option_name(keyword) for keyword in keywords]
    return ("argument " if len(options) == 1 else "arguments ") + ", ".join(options)


def _run_episode(
    env: ZandrelEnv,
    policy: Policy | SavedPolicy,
    seed: int,
    frames: list[npt.NDArray[np.uint8]] | None,
) -> EpisodeResult:
    began = time.perf_counter()
    observations, _ = env.reset(seed=seed)
    policy.reset()
    episode_return = 0.0
    success = False
    step_seconds = 0.0
    _record(env, frames)
    while env.agents:
        # saved policies read the observations, built-in ones the state
        actions = policy(env, observations) if isinstance(policy, SavedPolicy) else policy(env)
        started = time.perf_counter()
        observations, rewards, terminations, _, _ = env.step(actions)
        step_seconds += time.perf_counter() - started
        # the reward is shared, so one agent's reward is the team's
        episode_return += next(iter(rewards.values()))
        success = any(terminations.values())
        _record(env, frames)
    loop_seconds = time.perf_counter() - began
    return EpisodeResult(episode_return, env.steps, success, step_seconds, loop_seconds)


def _record(env: ZandrelEnv, frames: list[npt.NDArray[np.uint8]] | None) -> None:
    if frames is not None:
        frame = env.render()
        assert frame is not None
        frames.append(frame)


def _write_animation(path: Path, frames: list[npt.NDArray[np.uint8]], fps: int) -> None:
    name = write_animation(path, frames, fps)
    print(f"wrote {len(frames)} frames to {path} ({name})", file=sys.stderr)


def _summarise(
    results: list[EpisodeResult], policy: str, config: dict[str, Any], first_seed: int
) -> dict[str, Any]:
    steps = sum(result.length for result in results)
    step_seconds = sum(result.step_seconds for result in results)
    loop_seconds = sum(result.loop_seconds for result in results)
    successes = sum(result.success for result in results)
    return {
        "policy": policy,
        "config": config,
        "episodes": len(results),
        "first_seed": first_seed,
        "successes": successes,
        "success_rate": successes / len(results),
        "mean_return": float(np.mean([result.episode_return for result in results])),
        "mean_episode_length": steps / len(results),
        "steps": steps,
        "env_step_steps_per_second": _rate(steps, step_seconds),
        "loop_steps_per_second": _rate(steps, loop_seconds),
    }


def _rate(steps: int, seconds: float) -> float | None:
    return steps / seconds if seconds > 0 else None


def _format_table(summary: dict[str, Any]) -> str:
    rows = [
        ("policy", summary["policy"]),
        ("episodes", str(summary["episodes"])),
        ("seeds", f"{summary['first_seed']} to {summary['first_seed'] + summary['episodes'] - 1}"),
        (
            "success rate",
            f"{summary['success_rate']:.1%} ({summary['successes']}/{summary['episodes']})",
        ),
        ("mean return", f"{summary['mean_return']:.2f}"),
        ("mean episode length", f"{summary['mean_episode_length']:.1f}"),
        ("steps/s in env.step", _rate_text(summary["env_step_steps_per_second"])),
        ("steps/s, whole loop", _rate_text(summary["loop_steps_per_second"])),
    ]
    width = max(len(label) for label, _ in rows)
    return "\n".join(f"{label:<{width}}  {value}" for label, value in rows)


def _rate_text(rate: float | None) -> str:
    return "n/a" if rate is None else f"{rate:,.0f}"


if __name__ == "__main__":
    sys.exit(main())
