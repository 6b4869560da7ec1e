"""The native libraries: where they are found, how they are loaded, and the C
types of the public headers that the package reads and writes with ctypes.

Nothing here takes the package's lock; the facade calls in under it.
"""

from __future__ import annotations

import ctypes
import os
import sys
import sysconfig
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from ._errors import DvmovieLoadError

PACKAGE_DIR = Path(__file__).resolve().parent
#: Where a wheel built by the project carries the shared libraries.
OWN_LIB_DIR = PACKAGE_DIR / "_lib"
#: The environment variable naming a build tree of the project.
BUILD_DIR_VARIABLE = "DVMOVIE_BUILD_DIR"

SONAME = "libdvmovie.so.0"
HTTP_SONAME = "libdvmovie_http.so.0"
STORE_SONAME = "libdvmovie_store.so.0"
# Where each library sits in a build tree, relative to its top.
_BUILD_SUBDIRS = {
    SONAME: (".",),
    HTTP_SONAME: ("src/http",),
    STORE_SONAME: ("src/store", "src/http", "."),
}

# MARK: - C types of dvmovie.h

PTR = ctypes.sizeof(ctypes.c_void_p)


class dv_header(ctypes.Structure):
    """One response header slot: name at offset 0, value at offset 64."""

    _fields_ = [("name", ctypes.c_char * 64), ("value", ctypes.c_char * 256)]


GET_FN = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p,
                          ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_int64),
                          ctypes.POINTER(ctypes.c_void_p))
POST_FN = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                           ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p),
                           ctypes.POINTER(ctypes.c_int64), ctypes.POINTER(ctypes.c_void_p))
FREE_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)


class dravik_io(ctypes.Structure):
    """The plain backend table: ctx and three callbacks, kept as addresses."""

    _fields_ = [("ctx", ctypes.c_void_p), ("get", ctypes.c_void_p), ("post", ctypes.c_void_p),
                ("free", ctypes.c_void_p)]


class dv_request(ctypes.Structure):
    """One request of a many-request send call."""

    _fields_ = [("method", ctypes.c_char_p), ("url", ctypes.c_char_p),
                ("body", ctypes.c_void_p), ("body_len", ctypes.c_uint64),
                ("content_type", ctypes.c_char_p),
                ("header_lines", ctypes.POINTER(ctypes.c_char_p)),
                ("header_line_count", ctypes.c_uint64)]


class dv_answer(ctypes.Structure):
    """What a many-request send call hands back for one request."""

    _fields_ = [("rc", ctypes.c_int32), ("status", ctypes.c_int64),
                ("body", ctypes.c_void_p), ("body_len", ctypes.c_uint64),
                ("headers", dv_header * 32), ("header_count", ctypes.c_uint64),
                ("error", ctypes.c_void_p)]


DV_ANSWER_UNSET = -32768

SEND_FN = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(dv_request),
                           ctypes.POINTER(dv_answer), ctypes.c_uint64)


class dravik_io_many(ctypes.Structure):
    """The many-request backend table, versioned by struct_size."""

    _fields_ = [("struct_size", ctypes.c_uint64), ("ctx", ctypes.c_void_p),
                ("send", ctypes.c_void_p), ("free", ctypes.c_void_p)]


class dv_state(ctypes.Structure):
    """The library's state object g_dv, in the order dvmovie.h fixes."""

    _fields_ = [("io", dravik_io), ("io_installed", ctypes.c_int32),
                ("host", ctypes.c_char * 256), ("last_error", ctypes.c_char * 512),
                ("last_http_code", ctypes.c_int64), ("headers", dv_header * 32),
                ("header_count", ctypes.c_int32),
                ("basics", ctypes.c_void_p), ("basics_count", ctypes.c_uint64),
                ("basics_cap", ctypes.c_uint64),
                ("details", ctypes.c_void_p), ("details_count", ctypes.c_uint64),
                ("details_cap", ctypes.c_uint64),
                ("translations", ctypes.c_void_p), ("translations_count", ctypes.c_uint64),
                ("translations_cap", ctypes.c_uint64),
                ("cache", ctypes.c_void_p), ("cache_count", ctypes.c_uint64),
                ("cache_cap", ctypes.c_uint64),
                ("ttl_basic", ctypes.c_int32), ("ttl_detail", ctypes.c_int32),
                ("batch_ceiling", ctypes.c_uint64)]


# MARK: - C types of dvmovie_http.h


class dvmovie_http_options(ctypes.Structure):
    """The settings of one libcurl backend table."""

    _fields_ = [("struct_size", ctypes.c_size_t), ("connect_timeout_ms", ctypes.c_int32),
                ("total_timeout_ms", ctypes.c_int32), ("ca_file", ctypes.c_char_p),
                ("ca_path", ctypes.c_char_p), ("user_agent", ctypes.c_char_p),
                ("max_body_bytes", ctypes.c_uint64), ("retry_max", ctypes.c_int32),
                ("retry_base_ms", ctypes.c_int32), ("retry_max_wait_ms", ctypes.c_int32)]


# MARK: - C types of dvmovie_store.h

CLOCK_FN = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p)


class dvmovie_store_options(ctypes.Structure):
    """The settings of one store layer."""

    _fields_ = [("struct_size", ctypes.c_size_t), ("path", ctypes.c_char_p),
                ("max_bytes", ctypes.c_uint64), ("is_movie_ttl_s", ctypes.c_int64),
                ("basic_ttl_s", ctypes.c_int64), ("detail_ttl_s", ctypes.c_int64),
                ("translations_ttl_s", ctypes.c_int64), ("max_stale_s", ctypes.c_int64),
                ("offline", ctypes.c_int32), ("busy_timeout_ms", ctypes.c_int32),
                ("clock", ctypes.c_void_p), ("clock_ctx", ctypes.c_void_p)]


# MARK: - C types of dvmovie_policy.h

POLICY_CLOCK_FN = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p)
POLICY_SLEEP_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int64)


class dvmovie_policy_options(ctypes.Structure):
    """The settings of one request-policy layer."""

    _fields_ = [("struct_size", ctypes.c_size_t), ("rate_per_second", ctypes.c_double),
                ("burst", ctypes.c_int32), ("retry_max", ctypes.c_int32),
                ("retry_base_ms", ctypes.c_int32), ("retry_max_wait_ms", ctypes.c_int32),
                ("deadline_ms", ctypes.c_int32), ("breaker_failures", ctypes.c_int32),
                ("breaker_cooldown_ms", ctypes.c_int32), ("clock_ctx", ctypes.c_void_p),
                ("clock_ms", ctypes.c_void_p), ("sleep_ms", ctypes.c_void_p),
                ("epoch_seconds", ctypes.c_void_p)]


# MARK: - the functions used, with their C types

_c = ctypes
_IDS = _c.c_void_p  # const char *const *: a ctypes array of c_char_p, or None
_SIGNATURES: Dict[str, Tuple[object, List[object]]] = {
    "dravik_io_fake": (dravik_io, [_c.c_char_p]),
    "dravik_io_stub": (dravik_io, []),
    "dvmovie_set_io": (None, [_c.POINTER(dravik_io)]),
    "dvmovie_set_io_many": (None, [_c.POINTER(dravik_io_many)]),
    "dvmovie_set_parallel": (None, [_c.c_uint64]),
    "dvmovie_parallel": (_c.c_uint64, []),
    "dvmovie_set_host": (None, [_c.c_char_p]),
    "dvmovie_set_batch_ceiling": (None, [_c.c_uint64]),
    "dvmovie_batch_ceiling": (_c.c_uint64, []),
    "dvmovie_is_movie": (_c.c_int32, [_c.c_char_p, _c.POINTER(_c.c_int32)]),
    "dvmovie_get_basic": (_c.c_int32, [_c.c_char_p, _c.c_char_p]),
    "dvmovie_get_detail": (_c.c_int32, [_c.c_char_p, _c.c_char_p, _c.c_uint32]),
    "dvmovie_get_basics": (_c.c_int32, [_IDS, _c.c_uint64]),
    "dvmovie_get_details": (_c.c_int32, [_IDS, _c.c_uint64, _c.c_void_p, _c.c_uint32]),
    "dvmovie_get_translations": (_c.c_int32, [_IDS, _c.c_uint64, _c.c_char_p, _c.c_char_p]),
    "dvmovie_cache_set_ttl": (None, [_c.c_int32, _c.c_int32]),
    "dvmovie_cache_has": (_c.c_int32, [_c.c_char_p, _c.POINTER(_c.c_int32),
                                       _c.POINTER(_c.c_int32)]),
    "dvmovie_cache_invalidate": (None, [_c.c_char_p]),
    "dvmovie_cache_clear": (None, []),
    "dvmovie_shutdown": (None, []),
    "dv_export_basic": (_c.c_void_p, [_c.c_void_p]),
    "dv_export_detail": (_c.c_void_p, [_c.c_void_p]),
}
# Present in newer libraries only; looked up when asked for.
_OPTIONAL_SIGNATURES: Dict[str, Tuple[object, List[object]]] = {
    "dvmovie_cache_set_limit": (None, [_c.c_uint64, _c.c_uint64]),
    "dvmovie_policy_options_init": (None, [_c.POINTER(dvmovie_policy_options)]),
    "dvmovie_policy_many": (dravik_io_many, [_c.POINTER(dravik_io_many),
                                             _c.POINTER(dvmovie_policy_options)]),
    "dvmovie_policy_many_free": (None, [_c.POINTER(dravik_io_many)]),
    "dvmovie_policy_plain": (dravik_io, [_c.POINTER(dravik_io),
                                         _c.POINTER(dvmovie_policy_options)]),
    "dvmovie_policy_plain_free": (None, [_c.POINTER(dravik_io)]),
}
_HTTP_SIGNATURES: Dict[str, Tuple[object, List[object]]] = {
    "dvmovie_http_options_init": (None, [_c.POINTER(dvmovie_http_options)]),
    "dravik_io_http": (dravik_io, [_c.POINTER(dvmovie_http_options)]),
    "dravik_io_http_free": (None, [_c.POINTER(dravik_io)]),
}
_HTTP_MANY_SIGNATURES: Dict[str, Tuple[object, List[object]]] = {
    "dravik_io_http_many": (dravik_io_many, [_c.POINTER(dvmovie_http_options)]),
    "dravik_io_http_many_free": (None, [_c.POINTER(dravik_io_many)]),
}

_STORE_SIGNATURES: Dict[str, Tuple[object, List[object]]] = {
    "dvmovie_store_options_init": (None, [_c.POINTER(dvmovie_store_options)]),
    "dvmovie_store_many": (dravik_io_many, [_c.POINTER(dravik_io_many),
                                            _c.POINTER(dvmovie_store_options),
                                            _c.POINTER(_c.c_void_p)]),
    "dvmovie_store_many_free": (None, [_c.POINTER(dravik_io_many)]),
    "dvmovie_store_plain": (dravik_io, [_c.POINTER(dravik_io),
                                        _c.POINTER(dvmovie_store_options),
                                        _c.POINTER(_c.c_void_p)]),
    "dvmovie_store_plain_free": (None, [_c.POINTER(dravik_io)]),
}


def _declare(lib: ctypes.CDLL, table: Dict[str, Tuple[object, List[object]]],
             optional: bool = False) -> None:
    for name, (restype, argtypes) in table.items():
        try:
            f = getattr(lib, name)
        except AttributeError:
            if optional:
                continue
            raise
        f.restype = restype
        f.argtypes = argtypes


# MARK: - finding the libraries


def _checkout_build_dir() -> Optional[Path]:
    """build/release of the source checkout the package is imported from."""
    root = PACKAGE_DIR.parent.parent.parent
    if (root / "include" / "dvmovie.h").is_file() and (root / "bindings" / "python").is_dir():
        return root / "build" / "release"
    return None


def build_dir() -> Optional[Path]:
    """The build tree the package runs from: the one DVMOVIE_BUILD_DIR names,
    else build/release of the source checkout the package lies in, if any."""
    named = os.environ.get(BUILD_DIR_VARIABLE)
    if named:
        return Path(named)
    return _checkout_build_dir()


def _installed_dirs() -> List[Path]:
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    dirs = [Path(sys.prefix) / "lib", Path("/usr/local/lib")]
    if multiarch:
        dirs += [Path("/usr/local/lib") / multiarch, Path("/usr/lib") / multiarch]
    dirs.append(Path("/usr/lib"))
    seen: List[Path] = []
    for d in dirs:
        if d not in seen:
            seen.append(d)
    return seen


def candidates(soname: str, first: Optional[Path] = None) -> List[Tuple[str, Optional[Path]]]:
    """The places a library is looked for, in order, as (description, path);
    a path of None stands for the dynamic loader's own search by soname.

    The package's own copy comes first, then the build tree, then the
    installed prefix. `first` is a directory to try before all of them: the
    one libdvmovie came from, for its companions."""
    out: List[Tuple[str, Optional[Path]]] = []
    if first is not None:
        out.append(("beside libdvmovie", first / soname))
    out.append(("the package's own copy", OWN_LIB_DIR / soname))
    tree = build_dir()
    if tree is not None:
        where = ("the build tree named by " + BUILD_DIR_VARIABLE
                 if os.environ.get(BUILD_DIR_VARIABLE) else "the build tree of this checkout")
        for sub in _BUILD_SUBDIRS[soname]:
            out.append((where, (tree / sub / soname).resolve()))
    out.append(("the dynamic loader's search", None))
    for d in _installed_dirs():
        out.append(("the installed prefix", d / soname))
    unique: List[Tuple[str, Optional[Path]]] = []
    for c in out:
        if c[1] is None or all(c[1] != u[1] for u in unique):
            unique.append(c)
    return unique


def load_first(soname: str, places: Sequence[Tuple[str, Optional[Path]]]
               ) -> Tuple[ctypes.CDLL, Optional[Path]]:
    """The first of `places` that loads, with the directory it came from; a
    DvmovieLoadError naming each place and why it failed otherwise."""
    tried: List[str] = []
    for what, path in places:
        if path is not None and not path.exists():
            tried.append("  %s: %s: not there" % (what, path))
            continue
        try:
            lib = ctypes.CDLL(str(path) if path is not None else soname)
        except OSError as e:
            tried.append("  %s: %s: %s" % (what, path if path is not None else soname, e))
            continue
        return lib, (path.parent if path is not None else None)
    raise DvmovieLoadError(soname, tried)


class Natives:
    """The loaded libraries and what the package reads of them."""

    def __init__(self) -> None:
        self.lib, self.dir = load_first(SONAME, candidates(SONAME))
        _declare(self.lib, _SIGNATURES)
        _declare(self.lib, _OPTIONAL_SIGNATURES, optional=True)
        self.g = dv_state.in_dll(self.lib, "g_dv")
        self.g_address = ctypes.addressof(self.g)
        self._http: Optional[ctypes.CDLL] = None
        self._http_error: Optional[DvmovieLoadError] = None
        self._store: Optional[ctypes.CDLL] = None
        self._store_error: Optional[DvmovieLoadError] = None

    def has(self, name: str) -> bool:
        """Whether libdvmovie exports `name`."""
        return hasattr(self.lib, name)

    def http(self) -> ctypes.CDLL:
        """libdvmovie_http, loaded the first time it is asked for."""
        if self._http is None:
            if self._http_error is not None:
                raise self._http_error
            try:
                lib, _ = load_first(HTTP_SONAME, candidates(HTTP_SONAME, self.dir))
            except DvmovieLoadError as e:
                self._http_error = e
                raise
            _declare(lib, _HTTP_SIGNATURES)
            _declare(lib, _HTTP_MANY_SIGNATURES, optional=True)
            self._http = lib
        return self._http

    def store(self) -> ctypes.CDLL:
        """libdvmovie_store, loaded the first time it is asked for."""
        if self._store is None:
            if self._store_error is not None:
                raise self._store_error
            try:
                lib, _ = load_first(STORE_SONAME, candidates(STORE_SONAME, self.dir))
            except DvmovieLoadError as e:
                self._store_error = e
                raise
            _declare(lib, _STORE_SIGNATURES)
            self._store = lib
        return self._store


# MARK: - C memory the library may free

# The process's malloc and free: those the library's free() is, also when a
# sanitizer's runtime stands in for the C library's.
_libc = ctypes.CDLL(None)
_libc.malloc.restype = ctypes.c_void_p
_libc.malloc.argtypes = [ctypes.c_size_t]
_libc.free.restype = None
_libc.free.argtypes = [ctypes.c_void_p]
malloc: Callable[[int], Optional[int]] = _libc.malloc
free: Callable[[Optional[int]], None] = _libc.free


def c_copy(data: bytes) -> Optional[int]:
    """A malloc'd block holding `data` and a NUL, or None when memory ran out."""
    n = len(data)
    p = malloc(n + 1)
    if not p:
        return None
    ctypes.memmove(p, data, n)
    ctypes.memset(p + n, 0, 1)
    return p
