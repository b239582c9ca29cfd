import importlib.util
import os
import shutil
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

# the libraries (and programs) that the tests of each mark need, and the command that
# installs them
MARK_NEEDS = {
    "torch": (
        ("benchmarl", "matplotlib", "stable_baselines3", "torch", "torchrl"),
        (),
        'pip install "torch==2.13.*" ".[test,train,benchmarl]"',
    ),
    "ray": (("ray", "torch"), (), 'pip install "torch==2.13.*" ".[test,rllib]"'),
    "docs": (
        ("furo", "myst_parser", "sphinx"),
        ("chromium",),
        'pip install ".[test,docs]" and Debian\'s chromium (apt-get install chromium)',
    ),
}
# set to "required" (as CI does), a missing library fails those tests instead of skipping them
EXTRAS_VARIABLE = "ZANDREL_TEST_EXTRAS"


def pytest_collection_modifyitems(config, items):
    """Skips the tests of a mark whose libraries are not installed, naming the command."""
    if os.environ.get(EXTRAS_VARIABLE) == "required":
        return
    for mark, (libraries, programs, command) in MARK_NEEDS.items():
        missing = [name for name in libraries if importlib.util.find_spec(name) is None]
        missing += [name for name in programs if shutil.which(name) is None]
        if missing:
            skip = pytest.mark.skip(reason=f"{', '.join(missing)} not installed: {command}")
            for item in items:
                if item.get_closest_marker(mark):
                    item.add_marker(skip)


@pytest.fixture
def import_example(monkeypatch):
    """Import a script of examples/ by name, as a module registered for the test."""

    def load(name):
        module_spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
        module = importlib.util.module_from_spec(module_spec)
        # dataclasses and cloudpickle look the module up by name
        monkeypatch.setitem(sys.modules, name, module)
        module_spec.loader.exec_module(module)
        return module

    return load
