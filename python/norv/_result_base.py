"""One way to make a result class: a frozen dataclass with read-only arrays.

Declare the fields once, with their types, and decorate the class::

    @result_class
    class MyResult(Result):
        statistic: FloatArray
        count: int
        dimensions: list[Hashable] | None = None

        def to_frame(self) -> Any: ...

The declared type says how a value is taken in: ``FloatArray`` and
``IntArray`` fields become read-only float64 and int64 arrays (a view of
someone else's array is copied first), ``int``, ``float`` and ``str`` fields
become exactly that type, an optional field keeps ``None``, and any other
field is kept as given (a NumPy array among them is made read-only). A
result then gets:

- construction by keyword or position, which converts and checks every field
  (``_check`` adds a class's own rules: shapes agreeing, indices in range);
- read-only fields (assigning one raises an ``AttributeError`` naming it);
- a short repr, one line per field, long arrays summarised as NumPy does;
- checked pickling: the fields travel by value and are checked again on
  load, so a state that is short, missing, ``None`` or out of range is
  refused by ``pickle.loads``, not at first use;
- ``copy.copy`` and ``copy.deepcopy`` give the object itself.

A function wrapping the core makes its result with ``MyResult._lazy(source)``
or ``MyResult._lazy(source, labels)`` (the labels fill the field named by
``_labels_field``): the result keeps the core's output (its state tuple in
field order, a dict of fields or an object holding them) and converts each
field on its first read. ``_lazy`` is one native call (``norv._kernels``)
that allocates the instance and sets its two slots, which keeps a small call
close to the core's own cost; the core's output is trusted, so it is not
checked.

Why the fields are not slots: a field the core gave is converted by a
class-level descriptor on its first read and put in the instance dict, where
every later read finds it directly (a plain dict lookup, faster than any
descriptor); only the core's output and the labels a wrapper passed have
slots, so making a result never makes its dict.
"""
from __future__ import annotations

import dataclasses
import math
import numbers
import operator
from collections.abc import Callable
from typing import Any, ClassVar, TypeVar, cast, dataclass_transform

import numpy as np
from numpy.typing import NDArray

from . import _kernels
from ._validation import pandas

FloatArray = NDArray[np.float64]
IntArray = NDArray[np.int64]

R = TypeVar("R", bound="Result")

_F64 = np.dtype(np.float64)
_I64 = np.dtype(np.int64)


def frozen_array(value: Any, dtype: np.dtype[Any] | None = None) -> Any:
    """`value` as a read-only array of `dtype` that nobody else can edit."""
    array = np.asarray(value)
    if dtype is not None and array.dtype is not dtype and array.dtype.num != dtype.num:
        array = array.astype(dtype)  # also turns the core's longlong into plain int64
    elif isinstance(array.base, np.ndarray) or not array.flags.writeable:
        # A view may share memory with an array someone else holds: copy it.
        # Arrays the core made (their base is the core's buffer owner) or
        # this package made (no base) are referenced by the source alone.
        array = array.copy()
    array.setflags(write=False)
    return array


class _Refused(Exception):
    """A value that does not fit its field (turned into a named error)."""

    def __init__(self, error: type[Exception], expected: str) -> None:
        super().__init__(expected)
        self.error = error
        self.expected = expected


def _array_of(dtype: np.dtype[Any]) -> Callable[[Any], Any]:
    def convert(value: Any) -> Any:
        if value is None:
            raise _Refused(TypeError, f"an array of {dtype}")
        array = np.asarray(value)
        kind = array.dtype.kind
        fits = kind in "fiub" if dtype.kind == "f" else kind in "iu" or (
            kind == "f" and bool(np.all(np.isfinite(array) & (array == np.round(array)))))
        if not fits:
            raise _Refused(TypeError, f"an array of {dtype}")
        return frozen_array(array, dtype)
    return convert


def _as_int(value: Any) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise _Refused(TypeError, "an int")
    try:
        return operator.index(value)
    except TypeError:
        raise _Refused(TypeError, "an int") from None


def _as_float(value: Any) -> float:
    if not isinstance(value, numbers.Real) or isinstance(value, (bool, np.bool_)):
        raise _Refused(TypeError, "a float")
    return float(value)


def _as_str(value: Any) -> str:
    if not isinstance(value, str):
        raise _Refused(TypeError, "a str")
    return str(value)


def _kept(value: Any) -> Any:
    if isinstance(value, np.ndarray):
        return frozen_array(value)
    return value


_BY_TYPE: dict[str, Callable[[Any], Any]] = {
    "FloatArray": _array_of(_F64),
    "IntArray": _array_of(_I64),
    "int": _as_int,
    "float": _as_float,
    "str": _as_str,
}


def _core_array(dtype: np.dtype[Any]) -> Callable[[Any], Any]:
    def convert(value: Any) -> Any:
        # The core's arrays are fresh and referenced by its output alone (a
        # view among them is copied), so they are frozen where they are.
        if type(value) is not np.ndarray or value.dtype.num != dtype.num \
                or isinstance(value.base, np.ndarray):
            return frozen_array(value, dtype)
        value.setflags(write=False)
        return value
    return convert


# The core's output is trusted: its fields only change type.
_FROM_CORE: dict[str, Callable[[Any], Any]] = {
    "FloatArray": _core_array(_F64),
    "IntArray": _core_array(_I64),
    "int": int,
    "float": float,
    "str": str,
}


def _converter(annotation: Any, table: dict[str, Callable[[Any], Any]]) -> Callable[[Any], Any]:
    """The conversion a declared field type stands for."""
    if annotation is FloatArray or annotation is IntArray:
        annotation = "FloatArray" if annotation is FloatArray else "IntArray"
    text = (annotation if isinstance(annotation, str)
            else getattr(annotation, "__name__", "")).replace(" ", "")
    if text.endswith("|None"):
        inner = table.get(text[:-len("|None")])
        if inner is None:
            return _kept
        return lambda value: None if value is None else inner(value)
    return table.get(text, _kept)


def _format(value: Any, indent: int) -> str:
    if isinstance(value, np.ndarray):
        return np.array2string(value, precision=6, separator=", ", threshold=24, edgeitems=3,
                               prefix=" " * indent)
    return repr(value)


class _FromCore:
    """A field read from the core's output on first use (then held by the
    instance dict, which takes precedence over this non-data descriptor)."""

    __slots__ = ("name", "convert")

    def __init__(self, name: str, convert: Callable[[Any], Any]) -> None:
        self.name = name
        self.convert = convert

    def __get__(self, obj: Any, owner: Any = None) -> Any:
        if obj is None:
            return self
        try:
            source = obj._source
        except AttributeError:
            raise AttributeError(f"{type(obj).__name__} object has no field values") from None
        value = self.convert(obj._core_value(self.name, source))
        obj.__dict__[self.name] = value
        return value


class _LabelsFromCore:
    """The labels field of a result made by `_lazy`: read from its slot (None
    when the wrapper passed none) on first use, then held by the instance
    dict like any other field."""

    __slots__ = ("name",)

    def __init__(self, name: str) -> None:
        self.name = name

    def __get__(self, obj: Any, owner: Any = None) -> Any:
        if obj is None:
            return self
        try:
            value = obj._labels
        except AttributeError:
            value = None
        obj.__dict__[self.name] = value
        return value


class Result:
    """Base of the package's result classes (see :func:`result_class`)."""

    __slots__ = ("_source", "_labels", "__dict__")
    _source: Any
    _labels: Any

    # Filled by result_class: every field in order, and how each is taken in.
    _fields: ClassVar[tuple[str, ...]] = ()
    _converters: ClassVar[tuple[Callable[[Any], Any], ...]] = ()
    _index: ClassVar[dict[str, int]] = {}
    # The field holding the labels of the figures (shown first in the repr).
    _labels_field: ClassVar[str | None] = None

    def __new__(cls, *args: Any, **kwargs: Any) -> Any:
        if not args and not kwargs:
            # What a pickle that withholds the fields would call.
            raise TypeError(f"{cls.__name__} has no constructor without its fields")
        return object.__new__(cls)

    def __post_init__(self) -> None:
        cls = type(self)
        for name, convert in zip(cls._fields, cls._converters):
            try:
                value = convert(getattr(self, name))
            except _Refused as refused:
                got = getattr(self, name)
                raise refused.error(f"{cls.__name__}: {name!r} must be {refused.expected}, "
                                    f"got {_describe(got)}") from None
            object.__setattr__(self, name, value)
        self._check()

    def _check(self) -> None:
        """A class's own rules over its converted fields (shapes, ranges)."""

    @classmethod
    def _lazy(cls: type[R], source: Any, labels: Any = None) -> R:
        """A result over the core's output `source`, its fields converted on
        first read; `labels` (a list, or None) fills the field named by
        `_labels_field`. (Each result class has its own, made by
        `result_class`, which skips the binding of a class method.)"""
        return _lazy_maker(cls)(source, labels)

    def _core_value(self, name: str, source: Any) -> Any:
        """Field `name` read from the core's output, before conversion."""
        if type(source) is tuple:       # the core's state, in field order
            return source[self._index[name]]
        if type(source) is dict:
            return source[name]
        return getattr(source, name)

    def _values(self) -> tuple[Any, ...]:
        return tuple(getattr(self, name) for name in self._fields)

    def _asdict(self) -> dict[str, Any]:
        """The fields by name, in order (labels included)."""
        return {name: getattr(self, name) for name in self._fields}

    def __repr__(self) -> str:
        lines = [f"{type(self).__name__}("]
        names = list(self._fields)
        first = self._labels_field
        if first is not None:
            names.remove(first)
            if getattr(self, first) is not None:
                names.insert(0, first)
        for name in names:
            lead = f"    {name}="
            lines.append(f"{lead}{_format(getattr(self, name), len(lead))},")
        lines.append(")")
        return "\n".join(lines)

    def __reduce__(self) -> tuple[Any, ...]:
        return (_restore, (type(self), self._values()))

    def __copy__(self: R) -> R:
        return self          # immutable: a copy is the object itself

    def __deepcopy__(self: R, memo: dict[int, Any]) -> R:
        return self

    def to_frame(self) -> Any:
        """The figures as a tidy pandas DataFrame."""
        raise NotImplementedError  # pragma: no cover - every result class defines it


def _lazy_maker(cls: type[R]) -> Callable[..., R]:
    # One native call allocates the instance and sets its slots: no Python
    # frame, no object.__new__ or __set__ call, no instance dict.
    return cast("Callable[..., R]", _kernels.result_maker(cls, Result._source, Result._labels))


def _describe(value: Any) -> str:
    if isinstance(value, np.ndarray):
        return f"an array of {value.dtype} and shape {value.shape}"
    return f"{type(value).__name__} {value!r}" if value is not None else "None"


def _read_only(self: Any, name: str, value: Any = None) -> None:
    raise dataclasses.FrozenInstanceError(f"{type(self).__name__}.{name} is read-only")


@dataclass_transform(frozen_default=True, eq_default=False)
def result_class(cls: type[R]) -> type[R]:
    """Make `cls` (a subclass of :class:`Result`) a frozen dataclass of its
    declared fields, with read-only arrays and checked pickling."""
    made = dataclasses.dataclass(frozen=True, eq=False, repr=False)(cls)
    declared = dataclasses.fields(made)  # type: ignore[arg-type]
    made._fields = tuple(f.name for f in declared)
    made._converters = tuple(_converter(f.type, _BY_TYPE) for f in declared)
    made._index = {name: i for i, name in enumerate(made._fields)}
    # A plain function, not a staticmethod: `Cls._lazy(...)` is then a
    # specialised class-attribute call, without a descriptor to unwrap.
    setattr(made, "_lazy", _lazy_maker(made))
    for f in declared:
        if f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING:
            setattr(made, f.name, _FromCore(f.name, _converter(f.type, _FROM_CORE)))
    if made._labels_field is not None:
        # The constructor's default (None) is its own; a result made by
        # `_lazy` finds its labels (or None) in its slot.
        setattr(made, made._labels_field, _LabelsFromCore(made._labels_field))
    # Assigning a field names it as read-only (the dataclass's own message
    # would say "cannot assign to field").
    setattr(made, "__setattr__", _read_only)
    setattr(made, "__delattr__", _read_only)
    return made


def _restore(cls: type[R], state: Any) -> R:
    """Unpickle: rebuild through the constructor, which checks every field."""
    if not (isinstance(cls, type) and issubclass(cls, Result)):
        raise TypeError(f"expected a norv result class, got {cls!r}")
    n = len(cls._fields)
    if type(state) is not tuple:
        raise TypeError(f"{cls.__name__}: expected a tuple of {n} fields, "
                        f"got {type(state).__name__}")
    if len(state) != n:
        raise ValueError(f"{cls.__name__}: expected a tuple of {n} fields, got {len(state)}")
    return cls(*state)


def need(ok: Any, result: Result, name: str, expected: str, got: Any) -> None:
    """Refuse field `name` of `result` unless `ok`: what was expected, what came."""
    if not ok:
        raise ValueError(f"{type(result).__name__}: {name!r} must be {expected}, got {got}")


def need_shape(result: Result, name: str, shape: tuple[int | None, ...]) -> None:
    """Field `name` must have `shape` (None: any length in that place)."""
    actual = getattr(result, name).shape
    ok = len(actual) == len(shape) and all(s is None or s == a for s, a in zip(shape, actual))
    wanted = "(" + ", ".join("n" if s is None else str(s) for s in shape) + \
        ("," if len(shape) == 1 else "") + ")"
    need(ok, result, name, f"of shape {wanted}", f"shape {actual}")


def need_within(result: Result, name: str, low: float, high: float, what: str,
                nan: bool = True) -> None:
    """Every value of field `name` in [low, high] (or NaN where `nan`)."""
    values = np.asarray(getattr(result, name), dtype=np.float64)
    inside = (values >= low) & (values <= high)
    if nan:
        inside |= np.isnan(values)
    if not inside.all():
        bad = values[~inside].flat[0]
        need(False, result, name, f"{what} in [{low:g}, {high:g}]" + (" or NaN" if nan else ""),
             f"{bad!r}" if not math.isnan(bad) else "nan")


__all__ = ["FloatArray", "IntArray", "Result", "frozen_array", "need", "need_shape",
           "need_within", "pandas", "result_class"]
