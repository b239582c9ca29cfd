"""The documentation site: it builds with warnings as errors, its links resolve, and a
browser shows the environment page's GIF and tables and the API reference."""

import io
import re
import shutil
import subprocess
import sys
from dataclasses import fields
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

import numpy as np
import pytest
from PIL import Image

from zandrel.options import EnvConfig
from zandrel.rendering import ZONE_EMPTY

pytestmark = pytest.mark.docs

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    output = tmp_path_factory.mktemp("site")
    sphinx = [sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html"]
    build = subprocess.run(
        [*sphinx, str(REPO / "docs"), str(output)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert build.returncode == 0, build.stderr
    return output


def chromium(*arguments):
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    run = subprocess.run(
        [browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", *arguments],
        capture_output=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    return run.stdout


class Page(HTMLParser):
    """The ids, links and images of one HTML page."""

    def __init__(self, text):
        super().__init__()
        self.ids, self.links, self.images = set(), [], []
        self.feed(text)

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        if "id" in attributes:
            self.ids.add(attributes["id"])
        if tag == "a" and attributes.get("href"):
            self.links.append(attributes["href"])
        if tag == "img":
            self.images.append(attributes["src"])


def gif_frames(path):
    with Image.open(path) as gif:
        assert gif.format == "GIF"
        frames = []
        for index in range(gif.n_frames):
            gif.seek(index)
            frames.append(gif.convert("RGB").tobytes())
    return frames


def test_every_link_and_image_between_the_pages_resolves(site):
    pages = {path: Page(path.read_text()) for path in site.rglob("*.html")}
    broken = []
    for path, page in pages.items():
        for target in page.links + page.images:
            parts = urlsplit(target)
            if parts.scheme or target.startswith("mailto:"):
                continue  # external: not reachable offline
            file = (path.parent / unquote(parts.path)).resolve() if parts.path else path
            if not file.exists():
                broken.append(f"{path.relative_to(site)}: {target}")
            elif file.suffix == ".html" and unquote(parts.fragment) not in pages[file].ids | {""}:
                broken.append(f"{path.relative_to(site)}: {target} (no such anchor)")
    assert broken == []
    assert len(pages) > 15


def test_the_browser_shows_the_environment_page_with_its_gif_and_tables(site, tmp_path):
    page = (site / "environment.html").as_uri()
    dom = chromium("--dump-dom", page).decode()
    assert re.search(r'<img[^>]+src="_images/episode\.gif"', dom)
    # the README's copy shows what the site records now, frame for frame
    assert gif_frames(site / "_images/episode.gif") == gif_frames(REPO / "docs/episode.gif")
    options = dom.split('class="zandrel-options')[1].split("</table>")[0]
    for declared in fields(EnvConfig):
        assert f'<span class="pre">{declared.name}</span>' in options
    assert 'class="zandrel-observation-lengths' in dom
    # the first frame of the GIF is drawn: its landmarks' colour fills part of the screen
    screenshot = tmp_path / "environment.png"
    chromium(f"--screenshot={screenshot}", "--window-size=1280,1200", page)
    pixels = np.asarray(Image.open(io.BytesIO(screenshot.read_bytes())).convert("RGB"))
    assert np.all(pixels == ZONE_EMPTY, axis=2).sum() > 2000


def test_the_browser_shows_the_api_reference_from_the_docstrings(site):
    dom = chromium("--dump-dom", (site / "api.html").as_uri()).decode()
    for name in ("parallel_env", "ZandrelVectorEnv", "agent_vector_env", "EnvConfig"):
        assert f'id="zandrel.{name}"' in dom
    # a section of a docstring, and one of its tables, rendered from its Markdown
    environment = dom.split('id="zandrel.ZandrelEnv"')[1]
    assert re.search(r'<p class="rubric"[^>]*>Rewards</p>', environment)
    assert "<table" in environment.split('id="zandrel.ZandrelTeamEnv"')[0]
