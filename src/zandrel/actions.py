"""What an action may hold, in the single and the batched environments alike."""

from __future__ import annotations

import numbers
from typing import Any

import numpy as np
import numpy.typing as npt

from zandrel import _batch

# array kinds whose values convert to float64 as numbers: bool, signed and unsigned
# integer, float; an object array qualifies when every element is a real number itself
REAL_KINDS = "biuf"
OBJECT_KIND = "O"
NON_REAL_KINDS = {"U": "text", "S": "bytes", "c": "complex values", "M": "dates", "m": "durations"}


def holds_real_numbers(values: npt.NDArray[Any]) -> bool:
    """Whether every value of the array is a real number, by its dtype or its elements."""
    kind = values.dtype.kind
    if kind == OBJECT_KIND:
        return all(isinstance(value, numbers.Real) for value in values.flat)
    return kind in REAL_KINDS


def described(values: npt.NDArray[Any], given: object) -> str:
    """The refused action as an error message shows it: its kind of values, then its repr."""
    kind = values.dtype.kind
    return f"{NON_REAL_KINDS[kind]} {given!r}" if kind in NON_REAL_KINDS else repr(given)


# The discrete actions: index i moves as row i does, the two numbers that the
# continuous intake then receives, so a discrete episode is the continuous one under
# these rows, bit for bit. The native engine maps with this same table.
DISCRETE_ACTIONS: npt.NDArray[np.float64] = _batch.discrete_actions
DISCRETE_ACTION_COUNT = len(DISCRETE_ACTIONS)
# the rows as tuples of Python floats, the form the single environment's core takes
DISCRETE_ACTION_ROWS: tuple[tuple[float, float], ...] = tuple(
    (x, y) for x, y in DISCRETE_ACTIONS.tolist()
)
INTEGER_KINDS = "iu"
DISCRETE_RANGE = f"an integer in [0, {DISCRETE_ACTION_COUNT})"


def discrete_index(agent: str, action: object) -> int:
    """The table index that `agent`'s discrete action names: an integer (a Python or NumPy
    integer, or a 0-d integer array) in [0, DISCRETE_ACTION_COUNT); ValueError otherwise."""
    if isinstance(action, np.ndarray) and action.ndim == 0 and action.dtype.kind in INTEGER_KINDS:
        action = action.item()
    # bool is an Integral to Python, but True is no choice of move
    if isinstance(action, bool | np.bool_) or not isinstance(action, numbers.Integral):
        raise ValueError(f"the action of {agent} must be {DISCRETE_RANGE}, got {action!r}")
    index = int(action)
    if not 0 <= index < DISCRETE_ACTION_COUNT:
        raise ValueError(f"the action of {agent} must be {DISCRETE_RANGE}, got {index}")
    return index


def nearest_discrete_action(action: npt.NDArray[np.float64]) -> int:
    """The discrete action whose move points most along `action`; 0 (stay) for no move."""
    if not action.any():
        return 0
    return int(np.argmax(DISCRETE_ACTIONS @ action))
