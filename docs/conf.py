"""Sphinx configuration of the Zandrel documentation site.

Build: python -m sphinx -W --keep-going -b html docs docs/_build/html
"""

import sys
from importlib import metadata
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "Zandrel"
author = "the Zandrel developers"
copyright = "the Zandrel developers, MIT licence"
release = metadata.version("zandrel")
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "zandrel_docs",
]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
# the baselines' output folders hold their own tables, kept as data beside the pages
exclude_patterns = ["_build", "_generated", "baselines/**", "sb3/**", "Thumbs.db", ".DS_Store"]

# headings up to ### get anchors that links may name (page.md#a-heading)
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence", "deflist", "attrs_inline"]
# a link to a path that is no page of the site is an error, not a guess
myst_all_links_external = False

# docstrings write `code` in single backticks
default_role = "literal"
# option names keep their two hyphens
smartquotes = False
autodoc_member_order = "bysource"
autodoc_typehints = "description"
autodoc_typehints_format = "short"
autodoc_class_signature = "separated"
autodoc_default_options = {"members": True, "show-inheritance": True}
# the adapters' libraries need not be installed to document the adapters
autodoc_mock_imports = [
    "benchmarl",
    "hydra",
    "omegaconf",
    "ray",
    "stable_baselines3",
    "tensordict",
    "torch",
    "torchrl",
]

html_theme = "furo"
html_title = f"Zandrel {release}"
html_static_path = []
html_copy_source = False
html_show_sourcelink = False
