"""Seeded start layouts: where particles, boulders and landmarks begin an episode."""

from __future__ import annotations

import difflib
import numbers
import warnings
from collections.abc import Collection, Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from zandrel import _batch
from zandrel.options import MAX_SPAWN_SIZE, EnvConfig

# the largest coordinate a start position may have: half the side of the largest spawn
# square, the range in which a step's moves still resolve
MAX_POSITION = MAX_SPAWN_SIZE / 2


@dataclass(frozen=True)
class Layout:
    """Start positions of one episode, one (x, y) row per entity.

    `parallel_env().reset(options={"layout": layout})` starts an episode on it; the
    environment checks it against its counts with :func:`checked_layout`.
    """

    particles: npt.NDArray[np.float64]
    boulders: npt.NDArray[np.float64]
    landmarks: npt.NDArray[np.float64]


def checked_layout(layout: object, config: EnvConfig, name: str = "layout") -> Layout:
    """A float64 copy of `layout` after checking it fits `config`; ValueError otherwise.

    Each part must be an (n, 2) array of finite numbers, n the count of its entities,
    within MAX_POSITION (5e11) of the origin in x and y: half the side of the largest
    spawn square (spawn_size at most 1e12), beyond which a step's moves no longer resolve.
    The copy keeps the episode's start safe from later writes to the caller's arrays.
    """
    if not isinstance(layout, Layout):
        raise ValueError(f"{name} must be a zandrel.layouts.Layout, got {type(layout).__name__}")
    counts = {
        "particles": ("n_agents", config.n_agents),
        "boulders": ("n_boulders", config.n_boulders),
        "landmarks": ("n_landmarks", config.n_landmarks),
    }
    parts = {}
    for part, (keyword, count) in counts.items():
        given = getattr(layout, part)
        try:
            points = np.array(given, dtype=np.float64)
        except (TypeError, ValueError):
            raise ValueError(f"{name}.{part} must hold real numbers, got {given!r}") from None
        if points.shape != (count, 2):
            raise ValueError(
                f"{name}.{part} must have shape ({count}, 2) ({keyword}, 2), got {points.shape}"
            )
        bad_rows = np.flatnonzero(~np.isfinite(points).all(axis=1))
        if bad_rows.size:
            row = int(bad_rows[0])
            raise ValueError(
                f"{name}.{part} must hold finite numbers, got {points[row].tolist()} in row {row}"
            )
        far_rows = np.flatnonzero((np.abs(points) > MAX_POSITION).any(axis=1))
        if far_rows.size:
            row = int(far_rows[0])
            bound, spawn = (
                f"{value:.0e}".replace("+", "") for value in (MAX_POSITION, MAX_SPAWN_SIZE)
            )
            raise ValueError(
                f"{name}.{part} must hold coordinates from -{bound} to {bound} (half the "
                f"largest spawn_size, {spawn}; beyond it a step's moves no longer resolve), "
                f"got {points[row].tolist()} in row {row}"
            )
        parts[part] = points
    return Layout(**parts)


def check_option_keys(options: object, known: Collection[str], caller: str) -> dict[str, Any]:
    """`options` of a reset as a dict; unknown keys are refused or warned of.

    A key that looks like a misspelt known one raises ValueError naming it, as it would
    otherwise be ignored without a word; any other unknown key warns (UserWarning, shown
    by default) and is ignored, since API checks such as PettingZoo's pass options of
    their own to see that reset takes them.
    """
    if options is None:
        return {}
    if not isinstance(options, Mapping):
        raise ValueError(f"options must be None or a dict, got {type(options).__name__}")
    for key in options:
        if key in known:
            continue
        close = difflib.get_close_matches(str(key), known, n=1)
        message = f"options holds {key!r}, which {caller} does not take" + (
            f" (did you mean {close[0]!r}?)" if close else ""
        )
        message += "; its options are " + ", ".join(repr(name) for name in known)
        if close:
            raise ValueError(message)
        warnings.warn(message + "; the key is ignored", UserWarning, stacklevel=3)
    return dict(options)


def seed_state(seed: int | None) -> npt.NDArray[np.uint64]:
    """The start state of a layout generator: 256 bits from NumPy's SeedSequence.

    Environments draw their start layouts natively (xoshiro256**, in the `_batch`
    module) from this state, so that the single and the batched environment give the
    same layouts for the same seed. None draws fresh entropy from the system.
    """
    if seed is not None and (
        isinstance(seed, bool) or not isinstance(seed, numbers.Integral) or seed < 0
    ):
        raise ValueError(f"seed must be None or an integer >= 0, got {seed!r}")
    entropy = None if seed is None else int(seed)
    return np.random.SeedSequence(entropy).generate_state(4, np.uint64)


def draw_layout(state: npt.NDArray[np.uint64], config: EnvConfig) -> Layout:
    """The next start layout from a generator state, which advances in place.

    Landmarks, then boulders, then particles are placed uniformly in the square of side
    `spawn_size` around the origin, with clearances between centres so that nothing
    touches or scores at the start: landmarks 13 units apart (their arrival zones do not
    overlap), boulders 12 units apart and 10 from every landmark, particles 7 from every
    boulder. ValueError when no such layout is found, as when the spawn area is too small.
    """
    particles, boulders, landmarks = _batch.draw_layout(
        state, config.n_agents, config.n_boulders, config.n_landmarks, config.spawn_size
    )
    return Layout(particles, boulders, landmarks)
