"""Refuses, naming both versions, an interpreter other than the one the package was built for.

Runs before anything else of the package is imported: another interpreter that finds the
package (on PYTHONPATH, say) does not find its extension modules, whose file names carry the
version they were built for, and would otherwise fail on a confusing import error.
"""

from __future__ import annotations

import importlib.machinery
import re
import sys
from pathlib import Path

EXTENSION = "_batch"  # the package's extension module; its file name tells the build's version


def check_interpreter() -> None:
    package = Path(__file__).parent
    suffixes = importlib.machinery.EXTENSION_SUFFIXES
    built = sorted(package.glob(f"{EXTENSION}.*.so")) + sorted(package.glob(f"{EXTENSION}.*.pyd"))
    if not built or any((package / f"{EXTENSION}{suffix}").exists() for suffix in suffixes):
        return
    version = re.search(r"\.cpython-(\d)(\d+)", built[0].name)
    compiled = f"Python {version[1]}.{version[2]}" if version else built[0].name
    running = sys.version.split()[0]
    raise ImportError(
        f"Python version mismatch: zandrel was compiled for {compiled} ({built[0].name}), "
        f"but this interpreter is Python {running} ({sys.executable}); install zandrel "
        "with this interpreter (python -m pip install ...) or run the one it was built for"
    )
