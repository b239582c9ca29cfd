"""One episode of the built-in scripted team, recorded as an animation.

Usage: python examples/heuristic_gif.py [PATH] [SEED]   (PATH defaults to heuristic.gif)
"""

import argparse
from pathlib import Path

import zandrel
from zandrel.animation import ANIMATIONS, animation_path, write_animation
from zandrel.policies import HeuristicPolicy


def main(path: Path, seed: int) -> None:
    env = zandrel.parallel_env(render_mode="rgb_array")
    policy = HeuristicPolicy()
    env.reset(seed=seed)
    frames = [env.render()]
    while env.agents:
        _, _, terminations, _, _ = env.step(policy(env))
        frames.append(env.render())
    outcome = f"solved in {env.steps} steps" if all(terminations.values()) else "truncated"
    env.close()
    write_animation(path, frames, env.metadata["render_fps"])
    print(f"heuristic team: {outcome}, wrote {len(frames)} frames to {path}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Record one episode of the scripted team.")
    parser.add_argument(
        "path",
        nargs="?",
        type=animation_path,
        default=Path("heuristic.gif"),
        help=f"animation to write, ending in {', '.join(ANIMATIONS)} (default: heuristic.gif)",
    )
    parser.add_argument(
        "seed", nargs="?", type=int, default=0, help="seed of the layout (default: 0)"
    )
    arguments = parser.parse_args()
    main(arguments.path, arguments.seed)
