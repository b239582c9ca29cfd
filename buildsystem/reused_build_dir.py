"""scikit-build-core's build backend, keeping the CMake build directory across pip's isolated
build environments.

pip builds each install in a new temporary environment, and scikit-build-core clears the
build directory's CMake cache and objects whenever its own location changes, so that adding
an extra (`pip install ".[train]"` after `pip install .`) recompiled the whole module. The
cache holds nothing of that environment that survives a reconfigure: pybind11 is found and
its headers copied afresh at every configure (CMakeLists.txt). So a build directory made by
the same scikit-build-core release, with a CMake that still exists, is handed on to the new
environment; anything else is cleared as before.
"""

from __future__ import annotations

import json
from pathlib import Path

import scikit_build_core
from scikit_build_core import build
from scikit_build_core.build import *  # noqa: F403 - every hook of the wrapped backend
from scikit_build_core.cmake import DIR

BUILD_INFO_GLOB = "build/*/.skbuild-info.json"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    _hand_on_build_dirs()
    return build.build_wheel(wheel_directory, config_settings, metadata_directory)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    _hand_on_build_dirs()
    return build.build_editable(wheel_directory, config_settings, metadata_directory)


def _hand_on_build_dirs() -> None:
    for info_path in Path().glob(BUILD_INFO_GLOB):
        try:
            info = json.loads(info_path.read_text(encoding="utf-8"))
            reusable = (
                info["skbuild_version"] == scikit_build_core.__version__
                and Path(info["cmake_path"]).is_file()
            )
        except (OSError, ValueError, KeyError, TypeError):
            continue  # left to scikit-build-core, which clears what it cannot read
        if reusable and info["skbuild_path"] != str(DIR):
            info["skbuild_path"] = str(DIR)
            info_path.write_text(json.dumps(info, indent=2), encoding="utf-8")
