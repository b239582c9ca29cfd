"""Pages of the site generated from the package itself, so that they cannot drift from it.

- ``zandrel-options``: the table of every environment keyword, from the one declaration of
  the options (`zandrel.options.EnvConfig`): keyword, command-line option, accepted values,
  default and meaning.
- ``zandrel-observation-lengths``: each observation mode's length at a few team sizes,
  computed by the configuration itself.
- At the start of each build, one episode of the scripted team is recorded as
  ``_generated/episode.gif`` for the pages to show.
"""

from __future__ import annotations

import importlib
import inspect
import math
import re
from dataclasses import fields
from pathlib import Path
from typing import Any

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.application import Sphinx
from sphinx.util.docutils import SphinxDirective

from zandrel.options import (
    INT32_MAX,
    INT64_MAX,
    OBSERVATION_MODES,
    Choice,
    Count,
    CountTuple,
    EnvConfig,
    Flag,
    Real,
    option_name,
)

EPISODE_GIF = Path("_generated") / "episode.gif"
EPISODE_SEED = 0
POWER_BOUNDS = {INT32_MAX: "2**31", INT64_MAX: "2**63"}


def accepted_values(check: Any) -> str:
    """What a declared option accepts, in words, from its check."""
    if isinstance(check, Count):
        text = f"int >= {check.minimum}"
        if check.maximum in POWER_BOUNDS:
            text += f", < {POWER_BOUNDS[check.maximum]}"
        elif math.isfinite(check.maximum):
            text += f", <= {check.maximum:g}"
        return text + ", or None" if check.optional else text
    if isinstance(check, Real):
        text = f"finite float {check.bound}".rstrip()
        return text + (f", <= {check.maximum:g}" if math.isfinite(check.maximum) else "")
    if isinstance(check, Flag):
        return "bool"
    if isinstance(check, Choice):
        return ", ".join(f'"{name}"' for name in check.names)
    if isinstance(check, CountTuple):
        return f"({', '.join(check.names)}), ints >= 0"
    raise TypeError(f"no description of the check {check!r}")


def _default_text(value: Any) -> str:
    return f'"{value}"' if isinstance(value, str) else str(value)


Cell = tuple[str, bool]  # text, and whether it is code


class OptionsTable(SphinxDirective):
    """Every keyword of `zandrel.options.EnvConfig` as a table."""

    def run(self) -> list[nodes.Node]:
        header = ["Keyword", "Option", "Accepts", "Default", "Meaning"]
        rows = [
            [
                (declared.name, True),
                (option_name(declared.name), True),
                (accepted_values(declared.metadata["check"]), False),
                (_default_text(declared.default), True),
                (declared.metadata["help"], False),
            ]
            for declared in fields(EnvConfig)
        ]
        return [table(header, rows, "zandrel-options")]


class ObservationLengths(SphinxDirective):
    """Observation length per mode at a few team sizes, from EnvConfig."""

    TEAMS = ((1, 1, 1), (2, 2, 2), (3, 3, 3), (16, 16, 8))

    def run(self) -> list[nodes.Node]:
        header = ["Mode", *(f"{a} / {b} / {c}" for a, b, c in self.TEAMS)]
        rows = []
        for mode in OBSERVATION_MODES:
            row = [(f'"{mode}"', True)]
            for agents, boulders, landmarks in self.TEAMS:
                config = EnvConfig(
                    n_agents=agents, n_boulders=boulders, n_landmarks=landmarks, observation=mode
                )
                row.append((str(config.observation_length), False))
            rows.append(row)
        return [table(header, rows, "zandrel-observation-lengths")]


def table(header: list[str], rows: list[list[Cell]], name: str) -> nodes.table:
    """A docutils table with one header row."""
    result = nodes.table(classes=[name])
    group = nodes.tgroup(cols=len(header))
    result += group
    group.extend(nodes.colspec(colwidth=1) for _ in header)
    head, body = nodes.thead(), nodes.tbody()
    head += _row([(text, False) for text in header])
    body.extend(_row(cells) for cells in rows)
    group += head
    group += body
    return result


def _row(cells: list[Cell]) -> nodes.row:
    row = nodes.row()
    for text, code in cells:
        content = nodes.literal(text=text) if code else nodes.Text(text)
        row += nodes.entry("", nodes.paragraph("", "", content))
    return row


def record_episode(app: Sphinx) -> None:
    """One episode of the scripted team on the default task, as the pages' GIF."""
    import zandrel
    from zandrel.animation import write_animation
    from zandrel.policies import HeuristicPolicy

    path = Path(app.srcdir) / EPISODE_GIF
    path.parent.mkdir(exist_ok=True)
    env = zandrel.parallel_env(render_mode="rgb_array")
    policy = HeuristicPolicy()
    env.reset(seed=EPISODE_SEED)
    frames = [env.render()]
    while env.agents:
        env.step(policy(env))
        frames.append(env.render())
    env.close()
    write_animation(path, frames, env.metadata["render_fps"])


class MarkdownDocstring(SphinxDirective):
    """Its content parsed as MyST Markdown: the package's docstrings are written in Markdown
    (pipe tables, `code`, lists without blank lines before them)."""

    has_content = True

    def run(self) -> list[nodes.Node]:
        from docutils.utils import new_document
        from myst_parser.parsers.sphinx_ import MystParser

        source, _ = self.get_source_info()
        document = new_document(source, self.state.document.settings)
        MystParser().parse("\n".join(self.content), document)
        return list(document.children)


class DocstringSection(MarkdownDocstring):
    """One "## Section" of an object's docstring, e.g. ``zandrel.ZandrelEnv Rewards``: the
    pages quote the docstrings rather than repeat them."""

    has_content = False
    required_arguments = 2
    final_argument_whitespace = True

    def run(self) -> list[nodes.Node]:
        path, section = self.arguments
        module, _, name = path.rpartition(".")
        obj = getattr(importlib.import_module(module), name)
        lines = inspect.getdoc(obj).splitlines()
        heading = f"## {section}"
        if heading not in lines:
            raise self.error(f"{path}'s docstring has no section {heading!r}")
        start = lines.index(heading) + 1
        end = next((i for i in range(start, len(lines)) if lines[i].startswith("## ")), len(lines))
        self.content = StringList(markdown_lines(lines[start:end]), source=path)
        return super().run()


ROLE = re.compile(r":(func|class|meth|attr|mod|data|exc|obj):`([^`]+)`")


def markdown_docstring(
    app: Sphinx, what: str, name: str, obj: Any, options: Any, lines: list[str]
) -> None:
    """Hands a docstring to MyST: "## Heading" lines become rubrics (no sections inside an
    object's description), reST roles MyST roles, and a paragraph ending in "::" one ending
    in ":" before its indented code."""
    if lines:
        lines[:] = [".. zandrel-markdown::", "", *(f"   {line}" for line in markdown_lines(lines))]


def markdown_lines(lines: list[str]) -> list[str]:
    markdown = []
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("## "):
            markdown += [f"```{{rubric}} {stripped[3:]}", "```"]
            continue
        line = ROLE.sub(lambda match: f"{{{match[1]}}}`{match[2]}`", line)
        markdown.append(line[:-1] if line.endswith("::") else line)
    return markdown


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_directive("zandrel-options", OptionsTable)
    app.add_directive("zandrel-observation-lengths", ObservationLengths)
    app.connect("builder-inited", record_episode)
    app.add_directive("zandrel-markdown", MarkdownDocstring)
    app.add_directive("zandrel-docstring", DocstringSection)
    app.connect("autodoc-process-docstring", markdown_docstring)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
