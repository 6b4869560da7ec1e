"""The operations: every call of the library, under one process-wide lock.

The library serves one caller at a time, so each call runs under the
package's lock, together with the copying of what it left (records, status,
headers), and other threads wait for it (ctypes lets them run meanwhile). A
backend runs inside the fetch that makes its request, on that fetch's thread
and under the lock: calling into the package from there raises
:class:`ReentrantCallError` before anything is called.

What a fetch left (its HTTP status, the library's message, the response
headers of its last request) is kept per thread: :func:`last_http_status`,
:func:`last_error` and :func:`last_response_header` give what the calling
thread's own last fetch left, whatever other threads fetched since, and take
no lock.
"""

from __future__ import annotations

import ctypes
import enum
import operator
import os
import sys
import threading
from pathlib import Path
from typing import Any, Callable, Iterable, List, NamedTuple, Optional, Tuple, TypeVar, Union

from . import _native
from ._backends import (CALL, FRONT, MAX_CANNED_DIR_BYTES, CannedBackend, CurlBackend,
                        CurlOptions, Header, StubBackend, build, find_header)
from ._errors import DvmovieError, DvmovieLoadError, ReentrantCallError
from ._layout import SNAP, text_bytes
from ._records import BasicRecord, DetailRecord, Translation

__all__ = [
    "__version__", "version", "Section", "CacheState", "set_backend", "installed_backend",
    "use_canned",
    "use_bundled_titles", "bundled_titles", "use_stub", "use_curl", "curl_available",
    "set_host", "set_batch_ceiling", "batch_ceiling", "set_parallel", "parallel",
    "set_cache_ttl", "set_cache_limit", "is_movie", "get_basic", "get_detail", "get_basics",
    "get_details", "get_translations", "cache_state", "cache_invalidate", "cache_clear",
    "last_http_status", "last_error", "last_response_header", "last_response_headers",
    "shutdown", "MAX_CANNED_DIR_BYTES",
]

__version__ = "0.1.0"


def version() -> str:
    """The version of the package and of the library it carries, such as
    ``"0.1.0"``."""
    return __version__


class Section(enum.Flag):
    """The optional lists of a detail record, with the library's section bits
    (``DV_DETAIL_*``). A detail fetch reads those it is given, combined with
    ``|``; None or an empty ``Section(0)`` reads them all."""

    CAST = 1
    """The cast, and the related titles with it."""
    PICTURES = 2
    """The pictures."""
    PROVIDERS = 4
    """The watch providers."""
    VIDEOS = 8
    """The videos."""
    ALL = 15
    """Every section."""


class CacheState(NamedTuple):
    """What the cache holds for one title (:func:`cache_state`)."""

    present: bool
    """Whether the cache has an entry for the title, fresh or not."""
    basic_fresh: bool
    """Whether the entry's basic copy is fresh."""
    detail_fresh: bool
    """Whether the entry's detail copy is fresh."""


# MARK: - the lock


_lock = threading.Lock()
_owner: Optional[int] = None
_natives: Optional[_native.Natives] = None
_load_error: Optional[DvmovieLoadError] = None
_get_ident = threading.get_ident
T = TypeVar("T")


def _load() -> _native.Natives:
    global _natives, _load_error
    if _load_error is not None:
        raise _load_error
    try:
        n = _native.Natives()
    except DvmovieLoadError as e:
        _load_error = e
        raise
    _natives = n
    # Until told otherwise, fetches answer from the bundled titles.
    titles = _find_bundled()
    if titles is not None:
        bundled = CannedBackend(titles)
        FRONT.install(n, bundled._build(n), bundled)
    return n


def _run(body: Callable[[_native.Natives], T]) -> T:
    """``body(natives)`` under the package's lock, refused to a thread already
    inside a call (a backend's request runs inside one).

    The lock is taken by ``with``, the lock's own entry in C: whatever is
    raised once it is held, an interrupt included, gives it back. The owner
    is noted first thing inside the ``try``, which clears it again.
    """
    global _owner
    me = _get_ident()
    if _owner == me:
        raise ReentrantCallError(
            "dvmovie: called from inside a backend request on the same thread; the library "
            "serves one call at a time, so a backend must not call dvmovie")
    with _lock:
        try:
            _owner = me
            return body(_natives if _natives is not None else _load())
        finally:
            _owner = None


# MARK: - per-thread status


class _Status(threading.local):
    http_status = 0
    error = ""
    headers: Tuple[Header, ...] = ()


_status = _Status()


def last_http_status() -> int:
    """The HTTP status of this thread's most recent fetch's last request, also
    after a transport failure (as the backend left it); 0 when that fetch
    made no request."""
    return _status.http_status


def last_error() -> str:
    """The message of this thread's most recent fetch: "" after a success."""
    return _status.error


def last_response_headers() -> Tuple[Header, ...]:
    """The response headers of the last request this thread's fetches made,
    in the order the backend gave them (at most 32). A fetch answered from
    the cache makes no request and leaves those of the one before."""
    return _status.headers


def last_response_header(name: Optional[str]) -> Optional[str]:
    """The value of the first of :func:`last_response_headers` named `name`,
    ignoring ASCII case; None when there is none (or `name` is None)."""
    return find_header(_status.headers, name)


def _headers_of(g: _native.dv_state) -> Tuple[Header, ...]:
    n = g.header_count
    if n <= 0:
        return ()
    slots = g.headers
    return tuple(Header(slots[k].name.decode("utf-8", "replace"),
                        slots[k].value.decode("utf-8", "replace"))
                 for k in range(min(n, len(slots))))


def _fetch(kind: Optional[type], call: Any, *args: Any) -> List[Any]:
    """Runs one fetch under the lock and settles what it left into this
    thread's status: gives the records of result list `kind`, or raises for
    a failure."""
    def run(n: _native.Natives) -> Tuple[int, int, str, Any, List[Any], Any]:
        requests = CALL.requests
        CALL.thrown = None
        rc = call(n.lib, *args)
        g = n.g
        error = g.last_error.decode("utf-8", "replace") if rc else ""
        headers = _headers_of(g) if CALL.requests != requests else None
        records: List[Any] = []
        if kind is BasicRecord:
            if g.basics_count:
                records = SNAP[kind](g.basics, g.basics_count)
        elif kind is DetailRecord:
            if g.details_count:
                records = SNAP[kind](g.details, g.details_count)
        elif kind is Translation:
            if g.translations_count:
                records = SNAP[kind](g.translations, g.translations_count)
        thrown, CALL.thrown = CALL.thrown, None
        return rc, g.last_http_code, error, headers, records, thrown

    rc, http_status, error, headers, records, thrown = _run(run)
    s = _status
    s.http_status = http_status
    s.error = error
    if headers is not None:
        s.headers = headers
    if thrown is not None and not isinstance(thrown, Exception):
        raise thrown
    if rc:
        e = DvmovieError.of(rc, error, http_status, headers or (), records)
        e.__cause__ = thrown
        raise e
    return records


def _first(records: List[Any]) -> Any:
    if not records:
        raise RuntimeError("dvmovie: a fetch succeeded without a record")
    return records[0]


# MARK: - arguments, checked before anything is called


def _id(what: str, s: Optional[str]) -> Optional[bytes]:
    b = text_bytes(what, s)
    if b is not None and b"," in b:
        raise ValueError("%s holds a comma at %d" % (what, s.index(",")))  # type: ignore[union-attr]
    return b


def _ids(what: str, ids: Optional[Iterable[str]]) -> Tuple[Any, int]:
    if ids is None:
        return None, 0
    if isinstance(ids, (str, bytes)):
        raise TypeError("%s must be an iterable of ids, not a single %s"
                        % (what, type(ids).__name__))
    out = []
    for k, i in enumerate(ids):
        if i is None:
            raise TypeError("%s[%d] is None" % (what, k))
        out.append(_id("%s[%d]" % (what, k), i))
    return (ctypes.c_char_p * len(out))(*out), len(out)


def _mask(sections: Union[Section, Iterable[Section], None]) -> int:
    if sections is None:
        return 0
    if isinstance(sections, Section):
        return sections.value
    bits = 0
    for s in sections:
        if not isinstance(s, Section):
            raise TypeError("sections must be dvmovie.Section values, not %s"
                            % type(s).__name__)
        bits |= s.value
    return bits


def _count(what: str, n: int) -> int:
    if isinstance(n, bool):
        raise TypeError("%s must be an int, not bool" % what)
    n = operator.index(n)
    if n < 0:
        raise ValueError("%s %d < 0" % (what, n))
    if n >= 2 ** 64:
        raise ValueError("%s %d does not fit 64 bits" % (what, n))
    return n


def _i32(what: str, n: int) -> int:
    if isinstance(n, bool):
        raise TypeError("%s must be an int, not bool" % what)
    n = operator.index(n)
    if not -2 ** 31 <= n < 2 ** 31:
        raise ValueError("%s %d does not fit 32 bits" % (what, n))
    return n


# MARK: - backends


def set_backend(backend: Any) -> None:
    """Installs a backend; the library makes every request through it from
    then on, and the backend installed before is released.

    :param backend: a Python backend (see :class:`Backend`), a native one
        (:class:`CannedBackend`, :class:`StubBackend`, :class:`CurlBackend`,
        a layer such as :class:`StoreLayer` over any of them), or None to
        remove the backend, after which fetches fail with
        :class:`NoBackendError`
    :raises BackendSetupError: when a native backend cannot be made; the
        backend installed before stays
    :raises DvmovieLoadError: when a companion library it needs cannot be
        loaded
    """
    def install(n: _native.Natives) -> None:
        built = None if backend is None else build(backend, n)
        try:
            FRONT.install(n, built, backend)
        except BaseException:
            if built is not None:
                built.release()
            raise
    _run(install)


def installed_backend() -> Any:
    """The backend :func:`set_backend` (or one of the ``use_`` functions)
    installed last, None before that, after None was installed, and after
    :func:`shutdown`."""
    return _run(lambda n: FRONT.backend)


def _find_bundled() -> Optional[Path]:
    here = _native.PACKAGE_DIR
    places = [here / "canned", here.parent.parent.parent / "canned"]
    for prefix in (Path(sys.prefix), Path("/usr/local"), Path("/usr")):
        places.append(prefix / "share" / "dvmovie" / "canned")
    for p in places:
        if (p / "basic-tt0111161.json").is_file():
            return p
    return None


def bundled_titles() -> Path:
    """The directory of the bundled titles: the package's own copy
    (``dvmovie/canned``), else the project's ``canned/`` when run from a
    source checkout, else ``share/dvmovie/canned`` of the installation.

    :raises FileNotFoundError: when none of them is there
    """
    p = _find_bundled()
    if p is None:
        raise FileNotFoundError("dvmovie: the bundled titles are not found (looked in %s and "
                                "share/dvmovie/canned of the installation)"
                                % (_native.PACKAGE_DIR / "canned"))
    return p


def use_canned(directory: Union[str, "os.PathLike[str]", None] = None) -> None:
    """Installs the backend that answers from a directory of canned JSON
    files (:class:`CannedBackend`).

    :param directory: the directory; None: the bundled titles
        (:func:`bundled_titles`)
    :raises NotADirectoryError: when it is not a directory
    :raises ValueError: when its name takes more than
        :data:`MAX_CANNED_DIR_BYTES` bytes or holds U+0000
    """
    set_backend(CannedBackend(bundled_titles() if directory is None else directory))


def use_bundled_titles() -> None:
    """Installs the canned backend over the bundled titles, as the package
    does when it is first used."""
    use_canned(None)


def use_stub() -> None:
    """Installs the stub backend, whose every request fails as a transport
    failure; single-title fetches still answer from the cache."""
    set_backend(StubBackend())


def curl_available() -> bool:
    """Whether the libcurl backend of :func:`use_curl` can be had: whether
    libdvmovie_http is found and loads."""
    def loads(n: _native.Natives) -> bool:
        try:
            n.http()
        except DvmovieLoadError:
            return False
        return True
    return _run(loads)


def use_curl(options: Optional[CurlOptions] = None, many: bool = True) -> None:
    """Installs the libcurl network backend of libdvmovie_http
    (:class:`CurlBackend`), released when it is replaced and at
    :func:`shutdown`.

    :param options: its settings; None: the defaults
    :param many: use the many-request table where the companion has it
    :raises DvmovieLoadError: when libdvmovie_http cannot be loaded
    :raises BackendSetupError: when libcurl cannot set the backend up
    """
    set_backend(CurlBackend(options if options is not None else CurlOptions(), many))


# MARK: - configuration


def set_host(url: Optional[str]) -> None:
    """Sets the base URL written in front of every request path. A text that
    begins with neither ``http://`` nor ``https://`` gets ``https://`` in
    front; it is stored cut at 255 bytes.

    :param url: the base URL, without a trailing slash; None or "" restores
        the build's default
    :raises ValueError: for a text holding U+0000 or a lone surrogate
    """
    u = text_bytes("url", url)
    _run(lambda n: n.lib.dvmovie_set_host(u))


def set_batch_ceiling(ceiling: int) -> None:
    """Sets the most ids sent in one batch request of :func:`get_basics` and
    :func:`get_details`; 0 stands for the default, 24.

    :raises ValueError: for a negative number
    """
    c = _count("batch ceiling", ceiling)
    _run(lambda n: n.lib.dvmovie_set_batch_ceiling(c))


def batch_ceiling() -> int:
    """The batch ceiling in force: 24 until it is set."""
    return int(_run(lambda n: n.lib.dvmovie_batch_ceiling()))


def set_parallel(requests: int) -> None:
    """Sets the most requests a fetch hands a many-request backend in one
    call (a Python backend with its own ``send``, the libcurl backend), and
    so the most it has in flight: the batches of :func:`get_basics` and
    :func:`get_details` go out that many at a time, and are read in order. A
    backend that runs one request at a time gets one at a time.

    :param requests: the number; 0 stands for the default, 16; 1 sends the
        batches one by one
    :raises ValueError: for a negative number
    """
    r = _count("parallel", requests)
    _run(lambda n: n.lib.dvmovie_set_parallel(r))


def parallel() -> int:
    """The most requests in flight: 16 until it is set."""
    return int(_run(lambda n: n.lib.dvmovie_parallel()))


def set_cache_ttl(basic_seconds: int, detail_seconds: int) -> None:
    """Sets the lifetimes of cached copies, applied to those already stored
    too; 0 or negative means no expiry for that kind. The pair (0, 0) lasts
    only until the next backend change, :func:`set_host` or fetch, which
    restores the defaults (86400, 21600).

    :raises ValueError: for a number outside 32 bits
    """
    b = _i32("basic_seconds", basic_seconds)
    d = _i32("detail_seconds", detail_seconds)
    _run(lambda n: n.lib.dvmovie_cache_set_ttl(b, d))


def set_cache_limit(max_entries: int = 0, max_bytes: int = 0) -> None:
    """Bounds the cache in entries and in bytes (``dvmovie_cache_set_limit``);
    0 leaves that measure unbounded, and (0, 0), the state at load, leaves
    the cache as large as it grows. While a limit is in force, the least
    recently used entries go first. The limit stays through
    :func:`cache_clear` and :func:`shutdown`.

    :raises ValueError: for a negative number
    :raises NotImplementedError: when the library loaded has no such bound
    """
    e = _count("max_entries", max_entries)
    b = _count("max_bytes", max_bytes)
    def limit(n: _native.Natives) -> None:
        if not n.has("dvmovie_cache_set_limit"):
            raise NotImplementedError("dvmovie: this libdvmovie has no cache limit")
        n.lib.dvmovie_cache_set_limit(e, b)
    _run(limit)


# MARK: - fetches


def _is_movie(lib: Any, imdb_id: Optional[bytes], out: Any) -> int:
    return lib.dvmovie_is_movie(imdb_id, ctypes.byref(out))


def is_movie(imdb_id: Optional[str]) -> bool:
    """Asks the service whether a title is a movie; never answered from the
    cache, and leaves the results of the last record fetch alone.

    :param imdb_id: the title's IMDb id, such as ``"tt0111161"``
    :raises DvmovieError: when the fetch fails
    :raises ValueError: for an id holding U+0000, a lone surrogate or a comma
    """
    i = _id("imdb_id", imdb_id)
    out = ctypes.c_int32(0)
    _fetch(None, _is_movie, i, out)
    return out.value == 1


def _get_basic(lib: Any, i: Optional[bytes], lang: Optional[bytes]) -> int:
    return lib.dvmovie_get_basic(i, lang)


def get_basic(imdb_id: Optional[str], language: Optional[str] = None) -> BasicRecord:
    """Fetches one title's basic record. A fresh cached copy answers without
    a request, whatever the language.

    :param imdb_id: the title's IMDb id
    :param language: the answer's language, such as ``"de-DE"``; None or "":
        ``"en-US"``
    :raises DvmovieError: when the fetch fails (:class:`EmptyAnswerError`
        when the answer holds no record; :class:`ArgumentError` for None or
        "")
    :raises ValueError: for an id holding U+0000, a lone surrogate or a
        comma, or a language holding either of the first two
    """
    i = _id("imdb_id", imdb_id)
    lang = text_bytes("language", language)
    return _first(_fetch(BasicRecord, _get_basic, i, lang))


def _get_detail(lib: Any, i: Optional[bytes], lang: Optional[bytes], mask: int) -> int:
    return lib.dvmovie_get_detail(i, lang, mask)


def get_detail(imdb_id: Optional[str], language: Optional[str] = None,
               sections: Union[Section, Iterable[Section], None] = None) -> DetailRecord:
    """Fetches one title's detail record. A fresh cached copy answers without
    a request, with the sections of the fetch that stored it.

    :param imdb_id: the title's IMDb id
    :param language: as for :func:`get_basic`
    :param sections: the lists to read, such as ``Section.CAST |
        Section.VIDEOS``; None or ``Section(0)``: all of them
    :raises DvmovieError: when the fetch fails
    :raises ValueError: as for :func:`get_basic`
    """
    i = _id("imdb_id", imdb_id)
    lang = text_bytes("language", language)
    mask = _mask(sections)
    return _first(_fetch(DetailRecord, _get_detail, i, lang, mask))


def _get_basics(lib: Any, ids: Any, count: int) -> int:
    return lib.dvmovie_get_basics(ids, count)


def get_basics(imdb_ids: Optional[Iterable[str]]) -> List[BasicRecord]:
    """Fetches many titles' basic records in batches of at most
    :func:`batch_ceiling` ids, one request each, in order; every record is
    cached, and the cache is never read.

    :param imdb_ids: the ids, any iterable of texts
    :return: the records of every answer, in the answers' order
    :raises DvmovieError: when a batch fails, with the records of the
        batches before it in ``partial_results``; :class:`ArgumentError` for
        None or no ids
    :raises TypeError: for an entry of None, or a single text in place of
        the iterable
    :raises ValueError: for an id holding U+0000, a lone surrogate or a comma
    """
    ids, count = _ids("imdb_ids", imdb_ids)
    return _fetch(BasicRecord, _get_basics, ids, count)


def _get_details(lib: Any, ids: Any, count: int, mask: int) -> int:
    return lib.dvmovie_get_details(ids, count, None, mask)


def get_details(imdb_ids: Optional[Iterable[str]],
                sections: Union[Section, Iterable[Section], None] = None) -> List[DetailRecord]:
    """As :func:`get_basics`, for detail records.

    :param imdb_ids: the ids
    :param sections: as for :func:`get_detail`
    :raises DvmovieError: as for :func:`get_basics`, with detail records
    """
    ids, count = _ids("imdb_ids", imdb_ids)
    mask = _mask(sections)
    return _fetch(DetailRecord, _get_details, ids, count, mask)


def _get_translations(lib: Any, ids: Any, count: int, p1: Optional[bytes],
                      p2: Optional[bytes]) -> int:
    return lib.dvmovie_get_translations(ids, count, p1, p2)


def get_translations(imdb_ids: Optional[Iterable[str]], part1: Optional[str] = None,
                     part2: Optional[str] = None) -> List[Translation]:
    """Fetches the translations of all ids in one request, whatever the batch
    ceiling. Not cached.

    :param imdb_ids: the ids
    :param part1: the request's part1 value; None: ``"zh"``
    :param part2: the request's part2 value; None: ``"CN"``
    :return: the translation sets in the answer's order, possibly none
    :raises DvmovieError: when the fetch fails; :class:`ArgumentError` for
        None or no ids
    :raises TypeError: as for :func:`get_basics`
    :raises ValueError: as for :func:`get_basics`, and for a part holding
        U+0000 or a lone surrogate
    """
    ids, count = _ids("imdb_ids", imdb_ids)
    p1 = text_bytes("part1", part1)
    p2 = text_bytes("part2", part2)
    return _fetch(Translation, _get_translations, ids, count, p1, p2)


# MARK: - cache


def cache_state(imdb_id: Optional[str]) -> CacheState:
    """Whether the cache has an entry for a title, and which of its copies
    are fresh. The id is compared byte for byte; None has no entry."""
    i = _id("imdb_id", imdb_id)
    basic = ctypes.c_int32(0)
    detail = ctypes.c_int32(0)
    present = _run(lambda n: n.lib.dvmovie_cache_has(i, ctypes.byref(basic),
                                                     ctypes.byref(detail)))
    return CacheState(bool(present), bool(basic.value), bool(detail.value))


def cache_invalidate(imdb_id: Optional[str]) -> None:
    """Removes the cache entry of a title with both its copies; None or an
    unknown id does nothing."""
    i = _id("imdb_id", imdb_id)
    _run(lambda n: n.lib.dvmovie_cache_invalidate(i))


def cache_clear() -> None:
    """Removes every cache entry; the lifetimes and the limit stay."""
    _run(lambda n: n.lib.dvmovie_cache_clear())


# MARK: - lifecycle


def shutdown() -> None:
    """Empties the results and the cache, clears this thread's status, and
    removes and releases the backend: fetches then fail with
    :class:`NoBackendError` until a backend is installed again. The host, the
    batch ceiling, the requests in flight, the lifetimes and the cache limit
    stay. Calling it twice is harmless."""
    def stop(n: _native.Natives) -> None:
        n.lib.dvmovie_shutdown()
        FRONT.removed()
    _run(stop)
    s = _status
    s.http_status = 0
    s.error = ""
    s.headers = ()


# The library's export of a record made from its fields.


def _exporter(kind: type, c_name: str) -> Any:
    from ._layout import layout_of, to_c
    layout = layout_of(kind)

    def export(record: Any) -> str:
        keep: List[Any] = []
        c = to_c(record, layout, keep)
        n = _natives if _natives is not None else _run(lambda loaded: loaded)
        # The export reads nothing but the record: it needs no lock, and a
        # backend may export too.
        fn = n.lib.dv_export_basic if kind is BasicRecord else n.lib.dv_export_detail
        p = fn(ctypes.byref(c))
        if not p:
            raise MemoryError("dvmovie: out of memory for the export of a %s" % c_name)
        try:
            return ctypes.string_at(p).decode("utf-8", "replace")
        finally:
            _native.free(p)
    return export


BasicRecord._dvmovie_export = staticmethod(_exporter(BasicRecord, "dv_basic"))
DetailRecord._dvmovie_export = staticmethod(_exporter(DetailRecord, "dv_detail"))
