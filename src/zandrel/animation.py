"""Episodes recorded as animations: the formats Pillow writes, and the checked output path
that the command line and the examples take."""

from __future__ import annotations

import argparse
import os
from collections.abc import Sequence
from pathlib import Path

import numpy as np
import numpy.typing as npt
from PIL import Image, features

# file extensions of the animation formats Pillow writes, with the format and its name
ANIMATIONS: dict[str, tuple[str, str]] = {
    ".gif": ("GIF", "GIF"),
    ".png": ("PNG", "animated PNG"),
    ".apng": ("PNG", "animated PNG"),
    **({".webp": ("WEBP", "animated WebP")} if features.check("webp") else {}),
}


def animation_path(text: str) -> Path:
    """A path whose extension names a format Pillow animates, in a writable directory;
    an argparse type."""
    path = Path(text)
    expected = "expected a file name ending in " + ", ".join(ANIMATIONS)
    if path.suffix.lower() not in ANIMATIONS:
        came = f"the extension {path.suffix!r}" if path.suffix else "no extension"
        raise argparse.ArgumentTypeError(f"{expected}, got {came} in {text!r}")
    directory = path.parent
    if not directory.is_dir():
        raise argparse.ArgumentTypeError(f"the directory {str(directory)!r} does not exist")
    if path.is_dir():
        raise argparse.ArgumentTypeError(f"{expected}, got the directory {text!r}")
    if not os.access(directory, os.W_OK):
        raise argparse.ArgumentTypeError(f"the directory {str(directory)!r} is not writable")
    return path


def write_animation(path: Path, frames: Sequence[npt.NDArray[np.uint8]], fps: int) -> str:
    """Writes the frames, looping, in the format of the path's extension; returns the
    format's name."""
    image_format, name = ANIMATIONS[path.suffix.lower()]
    images = [Image.fromarray(frame) for frame in frames]
    images[0].save(
        path,
        format=image_format,
        save_all=True,
        append_images=images[1:],
        duration=round(1000 / fps),
        loop=0,
    )
    return name
