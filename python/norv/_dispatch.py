"""Where a call on a Dask DataFrame goes.

The in-memory functions (:func:`norv.unit_networks`, :func:`norv.project`)
hand a Dask frame over to the Dask path through this module, and the Dask
path, which calls the in-memory functions partition by partition, registers
itself here when it is imported (``norv/__init__`` imports it). Both sides
import this module and neither imports the other for the hand-over.
"""
from __future__ import annotations

import sys
from typing import Any

_DASK_PATH: dict[str, Any] = {}


def is_dask_frame(value: object) -> bool:
    """Whether `value` is a Dask DataFrame (without importing Dask)."""
    dd = sys.modules.get("dask.dataframe")
    return dd is not None and isinstance(value, dd.DataFrame)


def register_dask(name: str, function: Any) -> None:
    _DASK_PATH[name] = function


def dask_path(name: str) -> Any:
    """The Dask version of the function `name`."""
    return _DASK_PATH[name]
