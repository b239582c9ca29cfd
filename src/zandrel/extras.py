"""A clear stop, naming the extra to install, for scripts whose libraries are optional."""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path


def require_extra(extra: str, *modules: str) -> None:
    """Exits with a message naming `extra` when any of the top-level `modules` is not
    installed; call it before importing them."""
    missing = [module for module in modules if importlib.util.find_spec(module) is None]
    if missing:
        script = Path(sys.argv[0]).name or "this script"
        raise SystemExit(
            f'{script} needs the {extra} extra: pip install ".[{extra}]" '
            f"(not installed: {', '.join(missing)})"
        )
