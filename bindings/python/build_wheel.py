"""Builds the wheel of the package dvmovie with the standard library alone: a
wheel is a zip of the package and its .dist-info.

The wheel holds the package's modules and py.typed, the bundled titles in
dvmovie/canned/, and the shared libraries of a build of the project in
dvmovie/_lib/ (libdvmovie.so.0 and the companions that were built), where
the package looks first. It is tagged for this platform and any Python 3
(py3-none-<platform>): the package has no compiled extension, but the
libraries are of one processor. Entries are written in a fixed order with
a fixed time stamp, so the same inputs give the same bytes.

From CMake (the python_wheel target)::

    python3 build_wheel.py --out DIR --canned CANNED_DIR \\
        --lib libdvmovie.so.0=PATH [libdvmovie_http.so.0=PATH ...] [--clean]

As a PEP 517 backend (``pip wheel bindings/python``): the libraries come from
the build tree that DVMOVIE_BUILD_DIR names, else build/release of the
checkout.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import os
import re
import sys
import sysconfig
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
# 1980-01-01, the earliest time a zip entry can hold.
_STAMP = (1980, 1, 1, 0, 0, 0)


def project_metadata(pyproject: Path = HERE / "pyproject.toml") -> Dict[str, object]:
    """The [project] table of pyproject.toml."""
    text = pyproject.read_text(encoding="utf-8")
    try:
        import tomllib
    except ImportError:  # Python before 3.11: the few keys this file writes
        meta: Dict[str, object] = {}
        section = None
        for line in text.splitlines():
            m = re.match(r"^\[(.+)\]\s*$", line)
            if m:
                section = m.group(1)
                continue
            m = re.match(r'^([A-Za-z-]+)\s*=\s*"(.*)"\s*$', line)
            if section == "project" and m:
                meta[m.group(1)] = m.group(2)
        return meta
    project: Dict[str, object] = tomllib.loads(text)["project"]
    return project


def platform_tag() -> str:
    """This platform's wheel tag, such as linux_x86_64."""
    return re.sub(r"[-.]", "_", sysconfig.get_platform())


def _record_hash(data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode("ascii")


def _metadata_text(meta: Dict[str, object]) -> str:
    lines = ["Metadata-Version: 2.1", "Name: %s" % meta["name"], "Version: %s" % meta["version"]]
    if meta.get("description"):
        lines.append("Summary: %s" % meta["description"])
    if meta.get("requires-python"):
        lines.append("Requires-Python: %s" % meta["requires-python"])
    for c in meta.get("classifiers", []) or []:  # type: ignore[union-attr]
        lines.append("Classifier: %s" % c)
    return "\n".join(lines) + "\n"


def wheel_name(meta: Dict[str, object]) -> str:
    """The wheel's file name."""
    return "%s-%s-py3-none-%s.whl" % (meta["name"], meta["version"], platform_tag())


def build(out_dir: Path, libs: Sequence[Tuple[str, Path]], canned: Path,
          clean: bool = False) -> Path:
    """Writes the wheel into `out_dir` and gives its path. `libs` are
    (name in dvmovie/_lib, file) pairs, libdvmovie first."""
    meta = project_metadata()
    out_dir.mkdir(parents=True, exist_ok=True)
    if clean:
        for old in out_dir.glob("%s-*.whl" % meta["name"]):
            old.unlink()
    package = HERE / "dvmovie"
    entries: List[Tuple[str, bytes, int]] = []
    for f in sorted(package.glob("*.py")) + [package / "py.typed"]:
        entries.append(("dvmovie/" + f.name, f.read_bytes(), 0o644))
    titles = sorted(canned.glob("*.json"))
    if not titles:
        raise SystemExit("build_wheel: no bundled titles in %s" % canned)
    for f in titles:
        entries.append(("dvmovie/canned/" + f.name, f.read_bytes(), 0o644))
    if not libs or not libs[0][0].startswith("libdvmovie.so"):
        raise SystemExit("build_wheel: libdvmovie must come first among the libraries")
    for name, path in libs:
        entries.append(("dvmovie/_lib/" + name, path.read_bytes(), 0o755))

    info = "%s-%s.dist-info" % (meta["name"], meta["version"])
    wheel = ("Wheel-Version: 1.0\nGenerator: dvmovie build_wheel.py\nRoot-Is-Purelib: false\n"
             "Tag: py3-none-%s\n" % platform_tag())
    entries.append((info + "/METADATA", _metadata_text(meta).encode("utf-8"), 0o644))
    entries.append((info + "/WHEEL", wheel.encode("utf-8"), 0o644))
    entries.append((info + "/top_level.txt", b"dvmovie\n", 0o644))
    record = "".join("%s,%s,%d\n" % (n, _record_hash(d), len(d)) for n, d, _ in entries)
    record += "%s/RECORD,,\n" % info
    entries.append((info + "/RECORD", record.encode("utf-8"), 0o644))

    target = out_dir / wheel_name(meta)
    partial = target.with_suffix(".partial")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in entries:
            zi = zipfile.ZipInfo(name, _STAMP)
            zi.compress_type = zipfile.ZIP_DEFLATED
            zi.external_attr = (0o100000 | mode) << 16
            z.writestr(zi, data)
    os.replace(partial, target)
    return target


def _build_tree_libs(tree: Path) -> List[Tuple[str, Path]]:
    out = []
    for name, subs in (("libdvmovie.so.0", ["."]), ("libdvmovie_http.so.0", ["src/http"]),
                       ("libdvmovie_store.so.0", ["src/store"])):
        for sub in subs:
            p = tree / sub / name
            if p.exists():
                out.append((name, p.resolve()))
                break
        else:
            if name == "libdvmovie.so.0":
                raise RuntimeError("build_wheel: no %s in the build tree %s: build the project "
                                   "first (cmake --build %s)" % (name, tree, tree))
    return out


# MARK: - PEP 517


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    """Nothing beyond the standard library."""
    return []


def build_wheel(wheel_directory: str, config_settings: Optional[dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    """PEP 517: the wheel, with the libraries of the build tree that
    DVMOVIE_BUILD_DIR names, else build/release of the checkout."""
    tree = Path(os.environ.get("DVMOVIE_BUILD_DIR") or ROOT / "build" / "release")
    path = build(Path(wheel_directory), _build_tree_libs(tree), ROOT / "canned")
    return path.name


def main(argv: Optional[Sequence[str]] = None) -> int:
    p = argparse.ArgumentParser(description="Builds the wheel of the Python package dvmovie.")
    p.add_argument("--out", required=True, type=Path, help="the directory of the wheel")
    p.add_argument("--canned", required=True, type=Path, help="the bundled titles")
    p.add_argument("--lib", nargs="+", required=True, metavar="NAME=FILE",
                   help="a library for dvmovie/_lib, libdvmovie first")
    p.add_argument("--clean", action="store_true", help="remove older wheels of the package")
    a = p.parse_args(argv)
    libs = []
    for pair in a.lib:
        name, sep, path = pair.partition("=")
        if not sep or not name or not path:
            p.error("--lib wants NAME=FILE, not %r" % pair)
        libs.append((name, Path(path)))
    print(build(a.out, libs, a.canned, a.clean))
    return 0


if __name__ == "__main__":
    sys.exit(main())
