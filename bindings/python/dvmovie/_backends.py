"""Backends: what the library makes its requests through.

Two sorts can be installed with :func:`dvmovie.set_backend`:

- **Python backends**: any object with ``get(url)`` and ``post(url, body,
  content_type)`` returning a :class:`Response` (or an object with its
  ``status``, ``body`` and ``headers``), best a subclass of :class:`Backend`.
  One that also has its own ``send(requests)`` is installed as a
  many-request table: a batch fetch hands it up to :func:`dvmovie.parallel`
  requests at once.
- **Native backends**, descriptions of the library's own tables, made when
  installed and released when replaced or at :func:`dvmovie.shutdown`:
  :class:`CannedBackend`, :class:`StubBackend`, :class:`CurlBackend`, and the
  layers that stack over any backend, Python or native
  (:class:`StoreLayer`, :class:`PolicyLayer`).

A Python backend is bridged into a C table with ctypes callbacks that never
let a Python exception into C: whatever the backend raises becomes a
transport failure whose text is the exception's message, and the fetch's
:class:`dvmovie.DvmovieError` has the exception as its ``__cause__`` (a
``KeyboardInterrupt`` or ``SystemExit`` is raised again as it is once the
library has returned). Bodies, error texts and headers are copied into C
memory from malloc, which the library frees. The callbacks and the backend
object are kept alive as long as their table is installed.
"""

from __future__ import annotations

import abc
import ctypes
import operator
import os
from dataclasses import dataclass, field
from typing import (Any, Callable, Iterable, List, Mapping, NamedTuple, Optional, Sequence,
                    Tuple, Union)

from . import _native
from ._errors import BackendSetupError
from ._layout import text_bytes
from ._native import (DV_ANSWER_UNSET, FREE_FN, GET_FN, POST_FN, SEND_FN, dravik_io,
                      dravik_io_many, dv_answer, dv_request)

__all__ = [
    "Header", "Response", "Request", "Backend", "NativeBackend", "CannedBackend",
    "StubBackend", "CurlOptions", "CurlBackend", "StoreLayer", "PolicyLayer",
]

MAX_HEADERS = 32
_NAME_BYTES = 63
_VALUE_BYTES = 255
MAX_CANNED_DIR_BYTES = 511


class Header(NamedTuple):
    """One response header."""

    name: str
    """The header name, such as ``"Retry-After"``."""
    value: str
    """Its value."""


def _same_ascii_case(a: str, b: str) -> bool:
    return len(a) == len(b) and (a == b or a.encode("utf-8", "replace").lower()
                                 == b.encode("utf-8", "replace").lower())


def find_header(headers: Iterable[Tuple[str, str]], name: Optional[str]) -> Optional[str]:
    """The value of the first header named `name`, ignoring ASCII case as the
    library does; None for none (and for a `name` of None)."""
    if name is None:
        return None
    for n, v in headers:
        if n is not None and _same_ascii_case(n, name):
            return "" if v is None else v
    return None


HeaderList = Union[Mapping[str, Optional[str]], Iterable[Tuple[str, Optional[str]]], None]


@dataclass(frozen=True)
class Response:
    """What a Python backend hands back when the server answered, whatever
    its status.

    The library reads a body up to its first NUL byte; a body of no bytes is
    no body (:class:`dvmovie.EmptyAnswerError`). Of the headers it keeps the
    first 32 that have a name, each name cut at 63 bytes and each value at
    255 bytes of their UTF-8 form.
    """

    status: int
    """The HTTP status."""
    body: Optional[bytes] = None
    """The body bytes; None or b"" when the answer has none."""
    headers: Tuple[Header, ...] = ()
    """The response headers in the order received: given as (name, value)
    pairs or a mapping, kept as :class:`Header` tuples. Texts go to the
    library as UTF-8; bytes go as they are (read back, bytes that are not
    UTF-8 are U+FFFD)."""

    def __post_init__(self) -> None:
        object.__setattr__(self, "headers", _header_tuple(self.headers))


def _header_tuple(headers: HeaderList) -> Tuple[Header, ...]:
    if headers is None:
        return ()
    items = headers.items() if isinstance(headers, Mapping) else headers
    return tuple(h if isinstance(h, Header) else Header(*h) for h in items)


@dataclass(frozen=True)
class Request:
    """One request of a many-request ``send`` call, as the library makes it."""

    method: str
    """``"GET"`` or ``"POST"``."""
    url: str
    """The whole URL, base URL included."""
    body: Optional[bytes] = None
    """A POST's body (a comma-separated id list in UTF-8); None for a GET."""
    content_type: Optional[str] = None
    """A POST's content type, ``"text/plain"``; None for a GET."""
    header_lines: Tuple[str, ...] = field(default=())
    """Extra request header lines, each ``"Name: value"``: none for the
    library's own fetches; a layer below which another layer sits may add
    some (conditional requests of :class:`StoreLayer`)."""

    @property
    def is_post(self) -> bool:
        """Whether this is a POST, which has a body."""
        return self.method == "POST"


Outcome = Union[Response, BaseException]


class Backend(abc.ABC):
    """Base of backends written in Python.

    Its methods run on the thread that called the fetch, inside that fetch
    and while it holds the package's lock: other threads wait meanwhile, and
    a call into dvmovie from inside them raises
    :class:`dvmovie.ReentrantCallError`.

    Return a :class:`Response` whenever the server answered, whatever its
    status; raise for a transport failure (no connection, a time-out, a body
    too large). Whatever is raised becomes the library's transport failure
    (:attr:`dvmovie.ResultCode.TRANSPORT`), whose text is the exception's
    message (its class name when it has none), and the fetch's
    :class:`dvmovie.DvmovieError` has the exception as its ``__cause__``.
    """

    @abc.abstractmethod
    def get(self, url: str) -> Response:
        """Performs a GET of `url`, the whole URL, base URL included."""

    @abc.abstractmethod
    def post(self, url: str, body: bytes, content_type: str) -> Response:
        """Performs a POST of `body` (a comma-separated id list in UTF-8) to
        `url`, with `content_type` ``"text/plain"``."""

    def send(self, requests: Sequence[Request]) -> List[Outcome]:
        """Performs several requests, concurrently if the backend can, and
        hands back one outcome per request, in order: the server's
        :class:`Response`, or the exception of a transport failure.

        This default runs them one after another through :meth:`get` and
        :meth:`post`; a backend that keeps it is asked one request at a time.
        One that overrides it is installed as a many-request table, and a
        batch fetch hands it up to :func:`dvmovie.parallel` requests at once.
        """
        out: List[Outcome] = []
        for r in requests:
            try:
                out.append(self.post(r.url, r.body or b"", r.content_type or "text/plain")
                           if r.is_post else self.get(r.url))
            except Exception as e:  # a transport failure of this request
                out.append(e)
        return out


def sends_many(backend: Any) -> bool:
    """Whether a Python backend offers its own send: a Backend that overrides
    the default, or another object with a send method."""
    send = getattr(type(backend), "send", None)
    if send is None or send is Backend.send:
        return False
    return callable(getattr(backend, "send", None))


# MARK: - native backends


class NativeBackend:
    """A table of the library or of its companions, made when it is installed
    (:func:`dvmovie.set_backend`) and released when it is replaced or at
    :func:`dvmovie.shutdown`. The same object may be installed again later,
    which makes a new table."""

    def _build(self, natives: _native.Natives) -> "Built":
        raise NotImplementedError


@dataclass(frozen=True)
class CannedBackend(NativeBackend):
    """The backend that answers from a directory of canned JSON files
    (``dravik_io_fake``), as the bundled ``canned/`` directory holds them. A
    title without a file fails as a transport failure. All canned tables
    share one process-wide directory."""

    directory: Union[str, "os.PathLike[str]"]
    """The directory."""

    def __post_init__(self) -> None:
        d = os.fsencode(self.directory)
        if b"\0" in d:
            raise ValueError("dvmovie: the canned directory's name holds U+0000")
        if len(d) > MAX_CANNED_DIR_BYTES:
            raise ValueError("dvmovie: the canned directory's name takes %d bytes, more than %d"
                             % (len(d), MAX_CANNED_DIR_BYTES))
        if not os.path.isdir(d):
            raise NotADirectoryError("dvmovie: no such directory: %s" % os.fsdecode(d))

    def _build(self, natives: _native.Natives) -> "Built":
        return Built(False, natives.lib.dravik_io_fake(os.fsencode(self.directory)))


@dataclass(frozen=True)
class StubBackend(NativeBackend):
    """The backend whose every request fails as a transport failure
    (``dravik_io_stub``); single-title fetches still answer from the cache."""

    def _build(self, natives: _native.Natives) -> "Built":
        return Built(False, natives.lib.dravik_io_stub())


@dataclass(frozen=True)
class CurlOptions:
    """The settings of the libcurl backend (``dvmovie_http_options``); None
    leaves the library's default."""

    connect_timeout_ms: Optional[int] = None
    """Connection set-up, TLS included, in milliseconds; default 10000."""
    total_timeout_ms: Optional[int] = None
    """One whole request attempt, in milliseconds; default 30000."""
    ca_file: Optional[str] = None
    """A PEM file of trusted CAs, besides libcurl's default directory."""
    ca_path: Optional[str] = None
    """A directory of hashed CA certificates."""
    user_agent: Optional[str] = None
    """The User-Agent header; default ``"dvmovie/"`` and the version."""
    max_body_bytes: Optional[int] = None
    """The cap on a decoded body, in bytes; default 64 MiB."""
    retry_max: Optional[int] = None
    """Retries per request of a 429 or 503 answer, at most 10; default none."""
    retry_base_ms: Optional[int] = None
    """Start of the exponential back-off, in milliseconds; default 500."""
    retry_max_wait_ms: Optional[int] = None
    """The longest wait before a retry, in milliseconds; default 30000."""


def _int_in(what: str, v: Optional[int], low: int, high: int) -> Optional[int]:
    if v is None:
        return None
    if isinstance(v, bool) or not isinstance(v, int):
        raise TypeError("%s must be an int, not %s" % (what, type(v).__name__))
    if not low <= v <= high:
        raise ValueError("%s %d is outside %d..%d" % (what, v, low, high))
    return v


_I32 = 2 ** 31 - 1
_U64 = 2 ** 64 - 1


def _path_bytes(what: str, p: Optional[Union[str, "os.PathLike[str]"]]) -> Optional[bytes]:
    if p is None:
        return None
    b = os.fsencode(p)
    if b"\0" in b:
        raise ValueError("%s holds U+0000" % what)
    return b


@dataclass(frozen=True)
class CurlBackend(NativeBackend):
    """The network backend of libdvmovie_http on libcurl: TLS always
    verified, at most 5 redirects and never from https to http, compressed
    answers accepted, the response headers reported.

    With `many` (the default) and a companion that has it, it is the
    many-request table (``dravik_io_http_many``), whose send runs a batch
    fetch's requests at once; otherwise the plain table (``dravik_io_http``).
    """

    options: CurlOptions = field(default_factory=CurlOptions)
    """Its settings."""
    many: bool = True
    """Whether to use the many-request table where the companion has it."""

    def __post_init__(self) -> None:
        o = self.options
        for name in ("connect_timeout_ms", "total_timeout_ms", "retry_max", "retry_base_ms",
                     "retry_max_wait_ms"):
            _int_in("CurlOptions." + name, getattr(o, name), -_I32 - 1, _I32)
        _int_in("CurlOptions.max_body_bytes", o.max_body_bytes, 0, _U64)
        for name in ("ca_file", "ca_path"):
            _path_bytes("CurlOptions." + name, getattr(o, name))
        agent = text_bytes("CurlOptions.user_agent", o.user_agent)
        if agent is not None and (b"\r" in agent or b"\n" in agent):
            raise ValueError("CurlOptions.user_agent holds a line break")

    def _c_options(self, http: ctypes.CDLL, keep: List[Any]) -> _native.dvmovie_http_options:
        c = _native.dvmovie_http_options()
        http.dvmovie_http_options_init(ctypes.byref(c))
        o = self.options
        for name in ("connect_timeout_ms", "total_timeout_ms", "max_body_bytes", "retry_max",
                     "retry_base_ms", "retry_max_wait_ms"):
            v = getattr(o, name)
            if v is not None:
                setattr(c, name, v)
        texts = (("ca_file", _path_bytes("ca_file", o.ca_file)),
                 ("ca_path", _path_bytes("ca_path", o.ca_path)),
                 ("user_agent", text_bytes("user_agent", o.user_agent)))
        for name, b in texts:
            if b is not None:
                keep.append(b)
                setattr(c, name, b)
        return c

    def _build(self, natives: _native.Natives) -> "Built":
        http = natives.http()
        keep: List[Any] = []
        o = self._c_options(http, keep)
        if self.many and hasattr(http, "dravik_io_http_many"):
            many = http.dravik_io_http_many(ctypes.byref(o))
            if not many.send:
                raise BackendSetupError("dvmovie: the libcurl backend could not be set up")
            return Built(True, many, lambda: http.dravik_io_http_many_free(ctypes.byref(many)))
        io = http.dravik_io_http(ctypes.byref(o))
        if not io.get:
            raise BackendSetupError("dvmovie: the libcurl backend could not be set up")
        return Built(False, io, lambda: http.dravik_io_http_free(ctypes.byref(io)))


_I64 = 2 ** 63 - 1


@dataclass(frozen=True)
class StoreLayer(NativeBackend):
    """The answer store of libdvmovie_store, a layer over any backend: it
    keeps the answers the backend below gives in an SQLite file, hands back
    fresh ones without a request, revalidates stale ones, and hands back a
    stale one, marked, when the backend fails (see ``dvmovie_store.h``).

    Over a many-request backend it is a many-request layer, over a plain one
    a plain layer. None leaves the library's default.
    """

    inner: Any
    """The backend below: a Python backend or a native one."""
    path: Union[str, "os.PathLike[str]"]
    """The database file, made when missing (its directory must exist)."""
    max_bytes: Optional[int] = None
    """The most bytes of answers kept; default 64 MiB."""
    is_movie_ttl_s: Optional[int] = None
    """Lifetime of the title-kind query's answers, in seconds; default 86400."""
    basic_ttl_s: Optional[int] = None
    """Lifetime of basic records' answers; default 86400."""
    detail_ttl_s: Optional[int] = None
    """Lifetime of detail records' answers; default 21600."""
    translations_ttl_s: Optional[int] = None
    """Lifetime of translations' answers; default 21600."""
    max_stale_s: Optional[int] = None
    """How far past its lifetime a stored answer may stand in for a failure;
    default 7 days; 0: never."""
    offline: bool = False
    """Offline mode: no request reaches the backend below."""
    busy_timeout_ms: Optional[int] = None
    """How long to wait for another connection's lock on the file; default 5000."""
    clock: Optional[Callable[[], int]] = None
    """The time in whole seconds since 1970 (for tests); default the system's."""

    def __post_init__(self) -> None:
        if self.inner is None:
            raise TypeError("StoreLayer needs a backend below it")
        _path_bytes("StoreLayer.path", self.path)
        _int_in("StoreLayer.max_bytes", self.max_bytes, 0, _U64)
        for name in ("is_movie_ttl_s", "basic_ttl_s", "detail_ttl_s", "translations_ttl_s",
                     "max_stale_s"):
            _int_in("StoreLayer." + name, getattr(self, name), -_I64 - 1, _I64)
        _int_in("StoreLayer.busy_timeout_ms", self.busy_timeout_ms, -_I32 - 1, _I32)

    def _build(self, natives: _native.Natives) -> "Built":
        store = natives.store()
        below = build(self.inner, natives)
        try:
            o = _native.dvmovie_store_options()
            store.dvmovie_store_options_init(ctypes.byref(o))
            path = _path_bytes("path", self.path)
            o.path = path
            for name in ("max_bytes", "is_movie_ttl_s", "basic_ttl_s", "detail_ttl_s",
                         "translations_ttl_s", "max_stale_s", "busy_timeout_ms"):
                v = getattr(self, name)
                if v is not None:
                    setattr(o, name, v)
            o.offline = 1 if self.offline else 0
            keep: List[Any] = [path]
            if self.clock is not None:
                clock = _clock_callback(self.clock)
                keep.append(clock)
                o.clock = ctypes.cast(clock, ctypes.c_void_p).value
            why = ctypes.c_void_p()
            if below.many:
                table: Any = store.dvmovie_store_many(ctypes.byref(below.table),
                                                      ctypes.byref(o), ctypes.byref(why))
                made = bool(table.struct_size or table.send or table.free)
                release_fn = store.dvmovie_store_many_free
            else:
                table = store.dvmovie_store_plain(ctypes.byref(below.table), ctypes.byref(o),
                                                  ctypes.byref(why))
                made = bool(table.ctx or table.get or table.post or table.free)
                release_fn = store.dvmovie_store_plain_free
            if not made:
                text = ctypes.string_at(why.value).decode("utf-8", "replace") if why.value \
                    else "store: out of memory"
                _native.free(why.value)
                raise BackendSetupError("dvmovie: %s" % text)
        except BaseException:
            below.release()
            raise
        return Built(below.many, table, lambda: release_fn(ctypes.byref(table)), keep, [below])


@dataclass(frozen=True)
class PolicyLayer(NativeBackend):
    """The request policy of libdvmovie, a layer over any backend: a
    throttle, bounded and jittered retries of transport failures and of 429,
    502, 503 and 504 answers (following Retry-After), a deadline for each
    call, and a circuit breaker (see ``dvmovie_policy.h``). With every option
    left at None it passes requests through as they are.

    Over a many-request backend it is a many-request layer, over a plain one
    a plain layer. None leaves the library's default.
    """

    inner: Any
    """The backend below: a Python backend or a native one."""
    rate_per_second: Optional[float] = None
    """Requests a second the throttle lets through; default none."""
    burst: Optional[int] = None
    """The most tokens the throttle's bucket holds; default 1."""
    retry_max: Optional[int] = None
    """Retries per request, at most 10; default none."""
    retry_base_ms: Optional[int] = None
    """Start of the exponential back-off, in milliseconds; default 500."""
    retry_max_wait_ms: Optional[int] = None
    """The longest wait before a retry, in milliseconds; default 30000."""
    deadline_ms: Optional[int] = None
    """The deadline of each call, in milliseconds from its start; default none."""
    breaker_failures: Optional[int] = None
    """Consecutive failures that open the circuit breaker; default none."""
    breaker_cooldown_ms: Optional[int] = None
    """How long the breaker stays open, in milliseconds; default 30000."""
    clock_ms: Optional[Callable[[], int]] = None
    """A clock in milliseconds that never goes back (for tests); default the
    system's monotonic clock."""
    sleep_ms: Optional[Callable[[int], None]] = None
    """Sleeps for so many milliseconds of clock_ms's clock (for tests);
    default a real sleep, during which other threads run."""
    epoch_seconds: Optional[Callable[[], int]] = None
    """The time of day in seconds since 1970, to read a Retry-After date
    (for tests); default the system's clock."""

    _INTS = ("burst", "retry_max", "retry_base_ms", "retry_max_wait_ms", "deadline_ms",
             "breaker_failures", "breaker_cooldown_ms")

    def __post_init__(self) -> None:
        if self.inner is None:
            raise TypeError("PolicyLayer needs a backend below it")
        for name in self._INTS:
            _int_in("PolicyLayer." + name, getattr(self, name), -_I32 - 1, _I32)
        if self.rate_per_second is not None and not isinstance(self.rate_per_second,
                                                               (int, float)):
            raise TypeError("PolicyLayer.rate_per_second must be a number")

    def _build(self, natives: _native.Natives) -> "Built":
        lib = natives.lib
        if not natives.has("dvmovie_policy_many"):
            raise BackendSetupError("dvmovie: this libdvmovie has no request policy")
        o = _native.dvmovie_policy_options()
        lib.dvmovie_policy_options_init(ctypes.byref(o))
        if self.rate_per_second is not None:
            o.rate_per_second = float(self.rate_per_second)
        for name in self._INTS:
            v = getattr(self, name)
            if v is not None:
                setattr(o, name, v)
        keep: List[Any] = []
        if self.clock_ms is not None:
            keep.append(_clock_callback(self.clock_ms, _native.POLICY_CLOCK_FN))
            o.clock_ms = ctypes.cast(keep[-1], ctypes.c_void_p).value
        if self.sleep_ms is not None:
            keep.append(_sleep_callback(self.sleep_ms))
            o.sleep_ms = ctypes.cast(keep[-1], ctypes.c_void_p).value
        if self.epoch_seconds is not None:
            keep.append(_clock_callback(self.epoch_seconds, _native.POLICY_CLOCK_FN))
            o.epoch_seconds = ctypes.cast(keep[-1], ctypes.c_void_p).value
        below = build(self.inner, natives)
        try:
            if below.many:
                table: Any = lib.dvmovie_policy_many(ctypes.byref(below.table), ctypes.byref(o))
                made = bool(table.send)
                release_fn = lib.dvmovie_policy_many_free
            else:
                table = lib.dvmovie_policy_plain(ctypes.byref(below.table), ctypes.byref(o))
                made = bool(table.get or table.post)
                release_fn = lib.dvmovie_policy_plain_free
            if not made:
                raise BackendSetupError("dvmovie: the request policy could not be made over %s"
                                        % type(self.inner).__name__)
        except BaseException:
            below.release()
            raise
        return Built(below.many, table, lambda: release_fn(ctypes.byref(table)), keep, [below])


def _sleep_callback(sleep: Callable[[int], None]) -> Any:
    def wait(ctx: Any, ms: int) -> None:
        try:
            sleep(ms)
        except BaseException:  # noqa: BLE001 - nothing may cross into C
            pass
    return _native.POLICY_SLEEP_FN(wait)


def _clock_callback(clock: Callable[[], int], kind: Any = None) -> Any:
    def now(ctx: Any) -> int:
        try:
            return int(clock())
        except BaseException:  # noqa: BLE001 - nothing may cross into C
            return 0
    return (kind or _native.CLOCK_FN)(now)


# MARK: - tables the package owns


class Built:
    """A backend made into a C table: the table (a copy), whether it is a
    many-request one, what releases it, the Python objects its callbacks
    need, and the tables below it, released after it."""

    def __init__(self, many: bool, table: Any, release: Optional[Callable[[], None]] = None,
                 keep: Sequence[Any] = (), below: Sequence["Built"] = ()) -> None:
        self.many = many
        self.table = table
        self._release = release
        self.keep = list(keep)
        self.below = list(below)

    def release(self) -> None:
        """Releases this table, then those below it; a second call does nothing."""
        r, self._release = self._release, None
        if r is not None:
            r()
        for b in self.below:
            b.release()
        self.below = []
        self.keep = []


def build(backend: Any, natives: _native.Natives) -> Built:
    """The C table of a native backend or a Python one."""
    if isinstance(backend, NativeBackend):
        return backend._build(natives)
    if not (callable(getattr(backend, "get", None)) or callable(getattr(backend, "post", None))
            or sends_many(backend)):
        raise TypeError("dvmovie: a backend needs get and post methods (see dvmovie.Backend), "
                        "not %s" % type(backend).__name__)
    return _bridge(backend, natives)


class CallState:
    """What the native call in progress left for the facade: what a Python
    backend raised first (one not an Exception before any other), and the
    requests made through the installed table. Read and written under the
    package's lock."""

    def __init__(self) -> None:
        self.thrown: Optional[BaseException] = None
        self.requests = 0

    def raised(self, e: BaseException) -> None:
        t = self.thrown
        if t is None or (not isinstance(e, Exception) and isinstance(t, Exception)):
            self.thrown = e


CALL = CallState()

_TRANSPORT_FAILURE = -1


def describe(e: BaseException) -> str:
    """What the library reports after "transport: " for an exception: its
    message, or its class name when it has none."""
    try:
        text = str(e)
    except BaseException:  # noqa: BLE001 - a broken __str__ is still a failure
        text = ""
    return text or type(e).__name__


def _c_text(text: str) -> Optional[int]:
    return _native.c_copy(text.encode("utf-8", "replace"))


def _status(resp: Any, backend: Any) -> int:
    if resp is None:
        raise TypeError("%s returned no response" % type(backend).__name__)
    status = resp.status
    if isinstance(status, bool):
        raise TypeError("the response's status must be an int, not bool")
    status = operator.index(status)
    if not -2 ** 63 <= status < 2 ** 63:
        raise ValueError("the response's status %d does not fit 64 bits" % status)
    return status


def _body(resp: Any) -> Optional[bytes]:
    body = resp.body
    if body is None:
        return None
    if not isinstance(body, (bytes, bytearray, memoryview)):
        raise TypeError("the response's body must be bytes, not %s" % type(body).__name__)
    return bytes(body) if body else None


def _encoded(s: Any, limit: int) -> bytes:
    b = s if isinstance(s, bytes) else str(s).encode("utf-8", "replace")
    return b[:limit]


def _header_bytes(resp: Any) -> List[Tuple[bytes, bytes]]:
    headers = getattr(resp, "headers", None)
    out: List[Tuple[bytes, bytes]] = []
    if headers is None:
        return out
    items = headers.items() if isinstance(headers, Mapping) else headers
    for h in items:
        if len(out) == MAX_HEADERS:
            break
        name, value = h
        if not name:
            continue
        out.append((_encoded(name, _NAME_BYTES), b"" if value is None
                    else _encoded(value, _VALUE_BYTES)))
    return out


def _write_headers(slots: Any, headers: List[Tuple[bytes, bytes]]) -> None:
    for k, (name, value) in enumerate(headers):
        slot = slots[k]
        slot.name = name
        slot.value = value


def _fail(e: BaseException, error_out: Any) -> int:
    """A transport failure for what a backend raised, kept for the facade."""
    try:
        CALL.raised(e)
        p = _c_text(describe(e))
        if p:
            error_out[0] = p
    except BaseException:  # noqa: BLE001 - nothing may cross into C
        pass
    return _TRANSPORT_FAILURE


def _bridge(backend: Any, natives: _native.Natives) -> Built:
    """A Python backend as a C table: plain, or many-request when it has its
    own send."""
    g = natives.g

    def answered(resp: Any, body_out: Any, status_out: Any) -> int:
        status = _status(resp, backend)
        body = _body(resp)
        headers = _header_bytes(resp)
        if body is not None:
            p = _native.c_copy(body)
            if not p:
                raise MemoryError("out of memory for the response body")
            body_out[0] = p
        status_out[0] = status
        if headers:
            # As a backend of C does: the table is written only with headers.
            _write_headers(g.headers, headers)
            g.header_count = len(headers)
        return 0

    def c_free(ctx: Any, p: Any) -> None:
        _native.free(p)

    keep: List[Any] = [backend]
    free_cb = FREE_FN(c_free)
    keep.append(free_cb)
    free_addr = ctypes.cast(free_cb, ctypes.c_void_p).value

    if sends_many(backend):
        def c_send(ctx: Any, requests: Any, answers: Any, count: int) -> int:
            try:
                return _send_many(backend, requests, answers, count)
            except BaseException:  # noqa: BLE001 - nothing may cross into C
                return _TRANSPORT_FAILURE

        send_cb = SEND_FN(c_send)
        keep.append(send_cb)
        table = dravik_io_many(ctypes.sizeof(dravik_io_many), None,
                               ctypes.cast(send_cb, ctypes.c_void_p).value, free_addr)
        return Built(True, table, None, keep)

    get_addr = post_addr = None
    if callable(getattr(backend, "get", None)):
        def c_get(ctx: Any, url: Any, body_out: Any, status_out: Any, error_out: Any) -> int:
            try:
                u = ctypes.string_at(url).decode("utf-8", "replace")
                return answered(backend.get(u), body_out, status_out)
            except BaseException as e:  # noqa: BLE001 - nothing may cross into C
                return _fail(e, error_out)

        get_cb = GET_FN(c_get)
        keep.append(get_cb)
        get_addr = ctypes.cast(get_cb, ctypes.c_void_p).value
    if callable(getattr(backend, "post", None)):
        def c_post(ctx: Any, url: Any, body: Any, content_type: Any, body_out: Any,
                   status_out: Any, error_out: Any) -> int:
            try:
                u = ctypes.string_at(url).decode("utf-8", "replace")
                b = ctypes.string_at(body) if body else b""
                t = ctypes.string_at(content_type).decode("utf-8", "replace") \
                    if content_type else "text/plain"
                return answered(backend.post(u, b, t), body_out, status_out)
            except BaseException as e:  # noqa: BLE001 - nothing may cross into C
                return _fail(e, error_out)

        post_cb = POST_FN(c_post)
        keep.append(post_cb)
        post_addr = ctypes.cast(post_cb, ctypes.c_void_p).value
    return Built(False, dravik_io(None, get_addr, post_addr, free_addr), None, keep)


def _request_of(r: dv_request) -> Request:
    method = (r.method or b"GET").decode("utf-8", "replace")
    url = (r.url or b"").decode("utf-8", "replace")
    body = ctypes.string_at(r.body, r.body_len) if r.body else None
    if body is None and method == "POST":
        body = b""
    ct = r.content_type.decode("utf-8", "replace") if r.content_type else None
    lines: Tuple[str, ...] = ()
    if r.header_line_count and r.header_lines:
        lines = tuple((r.header_lines[k] or b"").decode("utf-8", "replace")
                      for k in range(r.header_line_count))
    return Request(method, url, body, ct, lines)


def _answer_failed(a: dv_answer, text: str) -> None:
    a.rc = _TRANSPORT_FAILURE
    p = _c_text(text)
    if p:
        a.error = p


def _send_many(backend: Any, requests: Any, answers: Any, count: int) -> int:
    reqs = [_request_of(requests[i]) for i in range(count)]
    try:
        outcomes = backend.send(reqs)
        got = list(outcomes) if outcomes is not None else []
    except BaseException as e:  # noqa: BLE001 - the call as a whole failed
        CALL.raised(e)
        text = describe(e)
        for i in range(count):
            if answers[i].rc == DV_ANSWER_UNSET:
                _answer_failed(answers[i], text)
        return _TRANSPORT_FAILURE
    for i in range(count):
        a = answers[i]
        try:
            o = got[i] if i < len(got) else None
            if o is None:
                _answer_failed(a, "%s gave no outcome for %s %s"
                               % (type(backend).__name__, reqs[i].method, reqs[i].url))
            elif isinstance(o, BaseException):
                CALL.raised(o)
                _answer_failed(a, describe(o))
            else:
                status = _status(o, backend)
                body = _body(o)
                headers = _header_bytes(o)
                if body is not None:
                    p = _native.c_copy(body)
                    if not p:
                        raise MemoryError("out of memory for the response body")
                    a.body = p
                    a.body_len = len(body)
                a.status = status
                _write_headers(a.headers, headers)
                a.header_count = len(headers)
                a.rc = 0
        except BaseException as e:  # noqa: BLE001 - this answer fails alone
            CALL.raised(e)
            if a.body:
                _native.free(a.body)
                a.body = None
                a.body_len = 0
            _answer_failed(a, describe(e))
    return 0


# MARK: - the table the library holds


class Front:
    """The one table the package installs in the library, in front of the
    installed backend's: it counts the requests (so a call can tell whether
    it made one, and so whether the header table is its own) and passes
    each to the backend's table. Its callbacks live as long as the process;
    the backend's table is released only once the library no longer
    reaches it."""

    def __init__(self) -> None:
        self.top: Optional[Built] = None
        self.backend: Any = None
        self._get: Any = None
        self._post: Any = None
        self._send: Any = None
        self._free: Any = None
        self._ctx: Any = None
        self.c_get = GET_FN(self._on_get)
        self.c_post = POST_FN(self._on_post)
        self.c_send = SEND_FN(self._on_send)
        self.c_free = FREE_FN(self._on_free)

    @staticmethod
    def _addr(cb: Any) -> Optional[int]:
        return ctypes.cast(cb, ctypes.c_void_p).value

    def _on_get(self, ctx: Any, url: Any, body_out: Any, status_out: Any, error_out: Any) -> int:
        try:
            CALL.requests += 1
            return self._get(self._ctx, url, body_out, status_out, error_out)
        except BaseException as e:  # noqa: BLE001 - nothing may cross into C
            return _fail(e, error_out)

    def _on_post(self, ctx: Any, url: Any, body: Any, content_type: Any, body_out: Any,
                 status_out: Any, error_out: Any) -> int:
        try:
            CALL.requests += 1
            return self._post(self._ctx, url, body, content_type, body_out, status_out,
                              error_out)
        except BaseException as e:  # noqa: BLE001 - nothing may cross into C
            return _fail(e, error_out)

    def _on_send(self, ctx: Any, requests: Any, answers: Any, count: int) -> int:
        try:
            CALL.requests += count
            return self._send(self._ctx, requests, answers, count)
        except BaseException:  # noqa: BLE001 - nothing may cross into C
            return _TRANSPORT_FAILURE

    def _on_free(self, ctx: Any, p: Any) -> None:
        try:
            if self._free is not None:
                self._free(self._ctx, p)
            else:
                _native.free(p)
        except BaseException:  # noqa: BLE001 - nothing may cross into C
            pass

    def install(self, natives: _native.Natives, built: Optional[Built], backend: Any) -> None:
        """Puts `built` behind the front (None: no backend) and releases the
        table it replaces, once the library reaches only the new one."""
        old = self.top
        lib = natives.lib
        if built is None:
            lib.dvmovie_set_io(None)
        else:
            t = built.table
            self._ctx = t.ctx
            self._free = FREE_FN(t.free) if t.free else None
            if built.many:
                self._send = SEND_FN(t.send) if t.send else None
                front = dravik_io_many(ctypes.sizeof(dravik_io_many), None,
                                       self._addr(self.c_send) if t.send else None,
                                       self._addr(self.c_free))
                lib.dvmovie_set_io_many(ctypes.byref(front))
            else:
                self._get = GET_FN(t.get) if t.get else None
                self._post = POST_FN(t.post) if t.post else None
                front_plain = dravik_io(None, self._addr(self.c_get) if t.get else None,
                                        self._addr(self.c_post) if t.post else None,
                                        self._addr(self.c_free))
                lib.dvmovie_set_io(ctypes.byref(front_plain))
        self.top = built
        self.backend = backend
        if old is not None:
            old.release()

    def removed(self) -> None:
        """The library no longer holds the front (dvmovie_shutdown): releases
        the backend's table."""
        old, self.top, self.backend = self.top, None, None
        if old is not None:
            old.release()


FRONT = Front()
