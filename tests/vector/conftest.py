import pytest

from zandrel import _batch


@pytest.fixture(params=_batch.simd_widths(), ids=lambda width: f"simd{width}")
def simd_width(request, monkeypatch):
    """Every SIMD lane width this CPU runs, 1 being the scalar engine; read per engine."""
    monkeypatch.setenv("ZANDREL_SIMD_WIDTH", str(request.param))
    return request.param
