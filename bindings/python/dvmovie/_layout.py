"""Each record and element type's C layout, derived from its dataclass fields,
and the code that copies records out of the library's result lists, reads
their fields, and builds C records again for the library's export.

The dataclasses of _records are the package's one list of fields. A field's
type hint gives its kind, and so its C member: ``Optional[str]`` a text
(``char *``), ``int`` an int32 whose absent value is 0, ``Optional[int]`` an
int32 whose absent value is -1, ``Optional[bool]`` a tri-state int32,
``float`` a double whose absent value is 0, ``Optional[float]`` one whose
absent value is NaN, ``Tuple[str, ...]`` a list of texts and ``Tuple[E, ...]``
a list of elements (a pointer and a uint64 count). The members follow one
another at their natural alignment, as in dvmovie.h; the tests compare every
type with the record schema of the library (src/kit/dvmovie_schema.h) and fail
naming a field that is missing, moved or of another kind.

Copying is what a fetch does under the lock, and all it does: each text's
bytes (c_char_p arrays sliced in one go) and the numbers (one struct unpack
per list). Decoding and building the element objects wait until a field is
first read. The copying and reading functions are generated from the
layouts when the package is imported.
"""

from __future__ import annotations

import ctypes
import math
import struct
import typing
from dataclasses import fields
from typing import Any, Callable, Dict, List, Optional, Tuple, Type

from . import _records
from ._records import RAW, BasicRecord, DetailRecord, Translation

CP = ctypes.c_char_p
PTR = ctypes.sizeof(ctypes.c_void_p)
_PTR_CODE = "Q" if PTR == 8 else "I"
NaN = math.nan

#: The C struct each type stands for.
C_TYPES: Dict[type, str] = {
    _records.Rating: "dv_rating",
    _records.BasicRecord: "dv_basic",
    _records.CastMember: "dv_cast",
    _records.Picture: "dv_picture",
    _records.Provider: "dv_provider",
    _records.Video: "dv_video",
    _records.DetailRecord: "dv_detail",
    _records.TranslationItem: "dv_trans_item",
    _records.Translation: "dv_trans",
}


class Field:
    """One field: its name, kind (text, int, tri, real, texts, list), absent
    value, element layout (lists), and offsets in the C struct."""

    def __init__(self, name: str, kind: str, absent: Any, element: Optional["Layout"]) -> None:
        self.name = name
        self.kind = kind
        self.absent = absent
        self.element = element
        self.offset = 0
        self.count_offset: Optional[int] = None

    def __repr__(self) -> str:
        return "%s:%s" % (self.name, self.kind)


def _kind_of(cls: type, name: str, hint: Any) -> Tuple[str, Any, Optional[type]]:
    args = typing.get_args(hint)
    optional = typing.get_origin(hint) is typing.Union and type(None) in args
    if optional:
        inner = [a for a in args if a is not type(None)]
        hint = inner[0] if len(inner) == 1 else hint
    if hint is str and optional:
        return "text", None, None
    if hint is bool and optional:
        return "tri", -1, None
    if hint is int:
        return "int", -1 if optional else 0, None
    if hint is float:
        return "real", NaN if optional else 0.0, None
    if typing.get_origin(hint) is tuple:
        a = typing.get_args(hint)
        if len(a) == 2 and a[1] is Ellipsis:
            if a[0] is str:
                return "texts", None, None
            if isinstance(a[0], type) and issubclass(a[0], _records._Value):
                return "list", None, a[0]
    raise TypeError("%s.%s: no C kind for the type %r" % (cls.__name__, name, hint))


class Layout:
    """A type's fields with their C offsets, and its ctypes struct."""

    def __init__(self, cls: type) -> None:
        self.cls = cls
        self.c_name = C_TYPES[cls]
        hints = typing.get_type_hints(cls)
        self.fields: List[Field] = []
        members: List[Tuple[str, Any]] = []
        for f in fields(cls):
            kind, absent, element = _kind_of(cls, f.name, hints[f.name])
            field = Field(f.name, kind, absent, layout_of(element) if element else None)
            self.fields.append(field)
            if kind == "text":
                members.append((f.name, ctypes.c_char_p))
            elif kind in ("int", "tri"):
                members.append((f.name, ctypes.c_int32))
            elif kind == "real":
                members.append((f.name, ctypes.c_double))
            else:
                target = ctypes.c_char_p if kind == "texts" else field.element.struct  # type: ignore[union-attr]
                members.append((f.name, ctypes.POINTER(target)))
                members.append((f.name + "__count", ctypes.c_uint64))
        self.struct: Type[ctypes.Structure] = type(self.c_name, (ctypes.Structure,),
                                                   {"_fields_": members})
        for field in self.fields:
            field.offset = getattr(self.struct, field.name).offset
            if field.kind in ("texts", "list"):
                field.count_offset = getattr(self.struct, field.name + "__count").offset
        self.size = ctypes.sizeof(self.struct)

    def __repr__(self) -> str:
        return "Layout(%s: %s)" % (self.c_name, self.fields)


_LAYOUTS: Dict[type, Layout] = {}


def layout_of(cls: type) -> Layout:
    """The layout of a record or element type."""
    got = _LAYOUTS.get(cls)
    if got is None:
        got = _LAYOUTS[cls] = Layout(cls)
    return got


# MARK: - generated code


def _view_at(address: int, n: int) -> Any:
    """The `n` bytes at `address`, in place: valid only while they are."""
    return (ctypes.c_char * n).from_address(address)


def _bytes_at(address: int, n: int) -> bytes:
    """A copy of the `n` bytes at `address`."""
    return (ctypes.c_char * n).from_address(address).raw


def _decode_all(texts: List[Optional[bytes]]) -> List[Optional[str]]:
    return [None if b is None else b.decode("utf-8", "replace") for b in texts]


def _numbers(layout: Layout) -> Tuple[struct.Struct, Dict[str, int]]:
    """A struct that unpacks every non-text member of a C record, and the
    index of each field's value (a list's pointer; its count follows)."""
    fmt = "="
    at = 0
    index: Dict[str, int] = {}
    k = 0
    for f in sorted(layout.fields, key=lambda f: f.offset):
        if f.kind == "text":
            continue
        if f.offset > at:
            fmt += "%dx" % (f.offset - at)
        index[f.name] = k
        if f.kind in ("int", "tri"):
            fmt += "i"
            at = f.offset + 4
            k += 1
        elif f.kind == "real":
            fmt += "d"
            at = f.offset + 8
            k += 1
        else:
            assert f.count_offset is not None
            if f.count_offset > f.offset + PTR:
                fmt += _PTR_CODE + "%dx" % (f.count_offset - f.offset - PTR) + "Q"
            else:
                fmt += _PTR_CODE + "Q"
            at = f.count_offset + 8
            k += 2
    if layout.size > at:
        fmt += "%dx" % (layout.size - at)
    s = struct.Struct(fmt)
    assert s.size == layout.size, (layout, fmt)
    return s, index


def _value_code(f: Field, v: str) -> str:
    """The expression turning the C number `v` of field `f` into its value."""
    if f.kind == "tri":
        return "(True if %s == 1 else False if %s == 0 else None)" % (v, v)
    if f.kind == "int" and f.absent != 0:
        return "(None if %s == %d else %s)" % (v, f.absent, v)
    if f.kind == "real" and f.absent != 0:
        return "(None if %s != %s else %s)" % (v, v, v)
    return v


class _Code:
    """Functions generated from the layouts, in one namespace."""

    def __init__(self) -> None:
        self.ns: Dict[str, Any] = {
            "CP": CP, "new": object.__new__, "bytes_at": _bytes_at, "view_at": _view_at,
            "decode_all": _decode_all, "RAW": RAW,
        }
        self.done: Dict[type, str] = {}

    def define(self, name: str, lines: List[str]) -> Any:
        exec("\n".join(lines), self.ns)  # noqa: S102 - code made here from the layouts
        return self.ns[name]

    def element(self, layout: Layout) -> str:
        """Defines take_<type>(p, count) -> raw and build_<type>(raw) ->
        tuple of elements; gives the type's name."""
        n = layout.c_name
        if layout.cls in self.done:
            return n
        self.done[layout.cls] = n
        for f in layout.fields:
            if f.kind in ("texts", "list"):
                raise TypeError("%s: an element type with a list" % n)
        words = layout.size // PTR
        texts = [f for f in layout.fields if f.kind == "text"]
        nums = [f for f in layout.fields if f.kind != "text"]
        self.ns["E_" + n] = layout.cls
        take = ["def take_%s(p, c):" % n]
        build = ["def build_%s(raw):" % n, "    out = []", "    app = out.append"]
        if not nums and len(texts) == words:
            # Every slot a text: one slice, columns taken after decoding.
            take.append("    return (CP * (%d * c)).from_address(p)[:]" % words)
            build.append("    t = decode_all(raw)")
            cols = ["t[%d::%d]" % (f.offset // PTR, words) for f in texts]
        else:
            parts = []
            take.append("    a = (CP * (%d * c)).from_address(p)" % words)
            for f in texts:
                parts.append("a[%d::%d]" % (f.offset // PTR, words))
            s, _ = _numbers(layout)
            self.ns["S_" + n] = s
            parts.append("bytes_at(p, %d * c)" % layout.size)
            take.append("    return (%s,)" % ", ".join(parts))
            cols = ["decode_all(raw[%d])" % k for k in range(len(texts))]
            cols.append("S_%s.iter_unpack(raw[%d])" % (n, len(texts)))
        names = ["v_" + f.name for f in texts]
        target = ", ".join(names)
        if nums:
            target += (", " if names else "") + "(%s,)" % ", ".join("v_" + f.name for f in nums)
        build.append("    for %s in zip(%s):" % (target, ", ".join(cols)))
        build.append("        o = new(E_%s)" % n)
        build.append("        d = o.__dict__")
        for f in layout.fields:
            build.append("        d[%r] = %s" % (f.name, _value_code(f, "v_" + f.name)))
        build.append("        app(o)")
        build.append("    return tuple(out)")
        self.define("take_" + n, take)
        self.define("build_" + n, build)
        return n

    def record(self, layout: Layout) -> Tuple[Callable[[int, int], List[Any]],
                                              Dict[str, Callable[[Any], Any]]]:
        """snap(address, count): the records of a C array as fetched
        records holding their raw copies; and each field's reader of a raw
        copy."""
        n = layout.c_name
        s, index = _numbers(layout)
        self.ns["S_" + n] = s
        self.ns["R_" + n] = layout.cls
        texts = [f for f in layout.fields if f.kind == "text"]
        lists = [f for f in layout.fields if f.kind in ("texts", "list")]
        # Runs of adjacent texts, each one slice.
        runs: List[List[Field]] = []
        for f in texts:
            if runs and f.offset == runs[-1][-1].offset + PTR:
                runs[-1].append(f)
            else:
                runs.append([f])
        slices = []
        for r in runs:
            arr = "A_%s_%d" % (n, r[0].offset)
            self.ns[arr] = CP * len(r)
            slices.append("%s.from_address(base + %d)[:]" % (arr, r[0].offset))
        takes = []
        for f in lists:
            k = index[f.name]
            if f.kind == "texts":
                take = "(CP * nums[%d]).from_address(nums[%d])[:]" % (k + 1, k)
            else:
                take = "take_%s(nums[%d], nums[%d])" % (self.element(f.element), k, k + 1)  # type: ignore[arg-type]
            takes.append("(%s if nums[%d] and nums[%d] else None)" % (take, k, k + 1))
        snap = [
            "def snap_%s(addr, count):" % n,
            "    out = []",
            "    app = out.append",
            "    base = addr",
            "    for nums in S_%s.iter_unpack(view_at(addr, %d * count)):" % (n, layout.size),
            "        o = new(R_%s)" % n,
            "        o.__dict__[RAW] = (%s, nums%s)" % (" + ".join(slices) or "[]",
                                                    "".join(", " + t for t in takes)),
            "        app(o)",
            "        base += %d" % layout.size,
            "    return out",
        ]
        snap_fn = self.define("snap_" + n, snap)

        readers: Dict[str, Callable[[Any], Any]] = {}
        for f in layout.fields:
            fn = "read_%s_%s" % (n, f.name)
            if f.kind == "text":
                body = ["    b = raw[0][%d]" % texts.index(f),
                        "    return None if b is None else b.decode('utf-8', 'replace')"]
            elif f.kind == "texts":
                body = ["    x = raw[%d]" % (2 + lists.index(f)),
                        "    return () if x is None else tuple(decode_all(x))"]
            elif f.kind == "list":
                body = ["    x = raw[%d]" % (2 + lists.index(f)),
                        "    return () if x is None else build_%s(x)" % f.element.c_name]  # type: ignore[union-attr]
            else:
                body = ["    v = raw[1][%d]" % index[f.name], "    return " + _value_code(f, "v")]
            readers[f.name] = self.define(fn, ["def %s(raw):" % fn] + body)
        return snap_fn, readers


_code = _Code()
#: snap functions of the record types, by type.
SNAP: Dict[type, Callable[[int, int], List[Any]]] = {}
_record_types: Tuple[Type[_records._Record], ...] = (BasicRecord, DetailRecord, Translation)
for _cls in _record_types:
    SNAP[_cls], _cls._dvmovie_readers = _code.record(layout_of(_cls))
for _cls in C_TYPES:
    layout_of(_cls)


# MARK: - C records for the export


def text_bytes(what: str, s: Optional[str]) -> Optional[bytes]:
    """A text's UTF-8 form for the library; None for None. A text the
    library would read otherwise is refused: U+0000 would end it, and a lone
    surrogate has no UTF-8 form."""
    if s is None:
        return None
    if not isinstance(s, str):
        raise TypeError("%s must be a str, not %s" % (what, type(s).__name__))
    try:
        b = s.encode("utf-8")
    except UnicodeEncodeError as e:
        raise ValueError("%s holds a lone surrogate at %d" % (what, e.start)) from None
    if b"\0" in b:
        raise ValueError("%s holds U+0000 at %d" % (what, s.index("\0")))
    return b


def to_c(value: Any, layout: Layout, keep: List[Any]) -> ctypes.Structure:
    """A C record holding `value`'s fields; `keep` receives everything it
    points to, which must outlive its use."""
    s = layout.struct()
    keep.append(s)
    owner = type(value).__name__
    for f in layout.fields:
        v = getattr(value, f.name)
        where = "%s.%s" % (owner, f.name)
        if f.kind == "text":
            setattr(s, f.name, text_bytes(where, v))
        elif f.kind == "tri":
            setattr(s, f.name, -1 if v is None else 1 if v else 0)
        elif f.kind in ("int", "real"):
            setattr(s, f.name, f.absent if v is None else v)
        elif v:
            if f.kind == "texts":
                arr: Any = (CP * len(v))(*[text_bytes("%s[%d]" % (where, k), t)
                                           for k, t in enumerate(v)])
            else:
                assert f.element is not None
                arr = (f.element.struct * len(v))()
                for k, e in enumerate(v):
                    arr[k] = to_c(e, f.element, keep)
            keep.append(arr)
            setattr(s, f.name, arr)
            setattr(s, f.name + "__count", len(v))
    return s
