"""The raw native simulation, for callers that drive `zandrel_cpp` themselves."""

from __future__ import annotations

import zandrel_cpp


def new_core() -> zandrel_cpp.Environment:
    """A native environment, without the line that `zandrel_cpp.Environment()` prints.

    Nothing process-wide changes: standard output is never redirected, so other threads
    and forked children keep theirs.
    """
    return zandrel_cpp.Environment._without_banner()
