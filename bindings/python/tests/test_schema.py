"""The record classes and the package's ctypes layouts against the library:
the record schema (src/kit/dvmovie_schema.h) as a program built from it prints
it, and the offsets of the structs of dvmovie.h the package reads and
writes. A field the schema gained and the classes lack fails here, named."""

from __future__ import annotations

import ctypes
import math
import os
import re
from pathlib import Path
from typing import List, Optional, Tuple

import pytest

import dvmovie
from conftest import ROOT, Schema, SchemaField, parse_schema, schema
from dvmovie import _layout, _native

CLASSES = {c_name: cls for cls, c_name in _layout.C_TYPES.items()}


def python_kind(f: SchemaField) -> Tuple[str, object]:
    """The kind and absent value a field of the schema has in Python."""
    if f.kind in ("texts", "list", "text"):
        return f.kind, None
    if f.kind == "tri":
        return "tri", -1
    return f.kind, f.absent


def differences(s: Schema) -> List[str]:
    """What the package's classes and layouts lack or hold otherwise than
    the schema `s`, one text per difference, naming the field."""
    out: List[str] = []
    for c_name, fields in s.fields.items():
        cls = CLASSES.get(c_name)
        if cls is None:
            out.append("no class for %s" % c_name)
            continue
        layout = _layout.layout_of(cls)
        ours = {f.name: f for f in layout.fields}
        for k, f in enumerate(fields):
            mine = ours.get(f.name)
            if mine is None:
                out.append("%s lacks %s (%s)" % (cls.__name__, f, f.kind))
                continue
            kind, absent = python_kind(f)
            theirs_absent = mine.absent
            same_absent = (absent is None and theirs_absent is None) or (
                isinstance(absent, float) and math.isnan(absent)
                and isinstance(theirs_absent, float) and math.isnan(theirs_absent)) or (
                absent == theirs_absent)
            if mine.kind != kind or not same_absent:
                out.append("%s.%s is %s (absent %r), the schema has %s (absent %r)"
                           % (cls.__name__, f.name, mine.kind, theirs_absent, kind, absent))
            if k >= len(layout.fields) or layout.fields[k].name != f.name:
                out.append("%s.%s is not field %d, where the schema has it"
                           % (cls.__name__, f.name, k))
            if mine.offset != f.offset or mine.count_offset != f.count_offset:
                out.append("%s.%s sits at %s/%s, the library's at %s/%s"
                           % (cls.__name__, f.name, mine.offset, mine.count_offset, f.offset,
                              f.count_offset))
            if f.kind == "list" and (mine.element is None or mine.element.c_name != f.element):
                out.append("%s.%s holds %s, the schema's holds %s"
                           % (cls.__name__, f.name, mine.element, f.element))
        extra = set(ours) - {f.name for f in fields}
        for name in sorted(extra):
            out.append("%s has %s, which the schema lacks" % (cls.__name__, name))
        if s.sizes.get(c_name) != layout.size:
            out.append("%s takes %d bytes, %s %s" % (cls.__name__, layout.size, c_name,
                                                     s.sizes.get(c_name)))
    return out


def test_every_schema_type_has_its_class_with_its_fields() -> None:
    s = schema()
    assert set(s.fields) == set(CLASSES)
    assert differences(s) == []


def test_a_field_the_classes_lack_is_named() -> None:
    s = schema()
    grown = dict(s.fields)
    logo = next(f for f in grown["dv_detail"] if f.name == "logo_base64")
    grown["dv_detail"] = [f for f in grown["dv_detail"]] + [
        logo._replace(name="country", offset=s.sizes["dv_detail"])]
    told = differences(Schema(grown, s.sizes, s.members))
    assert told and "DetailRecord lacks dv_detail.country (text)" in told
    # A kind that changed is named as well, and so is a field moved.
    changed = dict(s.fields)
    changed["dv_basic"] = [f._replace(absent=0.0) if f.name == "year" else f
                           for f in changed["dv_basic"]]
    assert any("BasicRecord.year" in t for t in differences(Schema(changed, s.sizes, s.members)))
    moved = dict(s.fields)
    moved["dv_video"] = list(reversed(moved["dv_video"]))
    assert any("Video.size is not field 0" in t
               for t in differences(Schema(moved, s.sizes, s.members)))


def test_the_schema_text_is_read_as_printed() -> None:
    s = parse_schema("field\tdv_x\ty\tint\t-1\t4\t-\tdvmovie_x_y\t-\ty\t-\t-\t0\n"
                     "size\tdv_x\t8\nmember\tdv_state\tio\t0\n")
    f = s.fields["dv_x"][0]
    assert (f.name, f.kind, f.absent, f.offset, f.count_offset, f.accessor, f.key) == \
        ("y", "int", -1.0, 4, None, "dvmovie_x_y", "y")
    assert s.sizes == {"dv_x": 8} and s.members == {("dv_state", "io"): 0}


@pytest.mark.parametrize("struct, c_name", [
    (_native.dv_state, "dv_state"), (_native.dv_header, "dv_header"),
    (_native.dravik_io, "dravik_io"), (_native.dravik_io_many, "dravik_io_many"),
    (_native.dv_request, "dv_request"), (_native.dv_answer, "dv_answer"),
    (_native.dvmovie_http_options, "dvmovie_http_options"),
    (_native.dvmovie_store_options, "dvmovie_store_options"),
    (_native.dvmovie_policy_options, "dvmovie_policy_options"),
])
def test_the_structs_the_package_writes_are_the_headers(struct: type, c_name: str) -> None:
    s = schema()
    if c_name not in s.sizes:
        pytest.skip("the headers have no %s" % c_name)
    assert ctypes.sizeof(struct) == s.sizes[c_name]
    members = {m: at for (t, m), at in s.members.items() if t == c_name}
    assert members, c_name
    for m, at in members.items():
        assert getattr(struct, m).offset == at, "%s.%s" % (c_name, m)


def test_the_types_follow_the_kinds() -> None:
    # The hints the layouts are read from, as users see them.
    import typing
    for c_name, fields in schema().fields.items():
        hints = typing.get_type_hints(CLASSES[c_name])
        for f in fields:
            h = hints[f.name]
            want = {
                "text": Optional[str], "tri": Optional[bool],
                "int": int if f.absent == 0 else Optional[int],
                "real": float if f.absent == 0 else Optional[float],
                "texts": Tuple[str, ...],
            }.get(f.kind)
            if f.kind == "list":
                want = Tuple[CLASSES[f.element], ...]
            assert h == want, str(f)


def _version_in(path: Path, pattern: str) -> str:
    m = re.search(pattern, path.read_text(encoding="utf-8"), re.M)
    assert m, path
    return m.group(1)


def test_one_version_everywhere() -> None:
    header = Path(os.environ.get("DVMOVIE_TEST_HEADER") or ROOT / "include" / "dvmovie.h")
    want = _version_in(header, r'^#define DVMOVIE_VERSION_STRING "([^"]+)"')
    pyproject = ROOT / "bindings" / "python" / "pyproject.toml"
    assert dvmovie.version() == dvmovie.__version__ == want == \
        _version_in(pyproject, r'^version = "([^"]+)"')
