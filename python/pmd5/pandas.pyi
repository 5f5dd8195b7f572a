from collections.abc import Sequence
from typing import Literal

import pandas

__all__ = ["digest_series"]

FORMS: tuple[str, ...]

def digest_series(
    series: pandas.Series,
    parameter: int | Sequence[int] = 0,
    *,
    form: Literal["hex", "bytes", "uint64"] = "hex",
) -> pandas.Series: ...
