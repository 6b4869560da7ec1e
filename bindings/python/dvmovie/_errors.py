"""What the package raises: the library's result codes and its failures."""

from __future__ import annotations

import enum
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Type

__all__ = [
    "ResultCode", "DvmovieError", "TransportError", "HttpStatusError", "BadAnswerError",
    "EmptyAnswerError", "ArgumentError", "NoBackendError", "NoMemoryError",
    "ReentrantCallError", "BackendSetupError", "DvmovieLoadError",
]


class ResultCode(enum.IntEnum):
    """The library's result codes, with the numbers the C API returns."""

    OK = 0
    """Success."""
    TRANSPORT = 1
    """The backend reported a transport failure."""
    HTTP = 2
    """The server answered with a status outside 200..299."""
    BAD_ANSWER = 3
    """The answer is not JSON, of the wrong shape, or not a known word."""
    EMPTY = 4
    """The request succeeded but carried no usable payload."""
    ARG = 6
    """A required argument is missing."""
    NO_BACKEND = 7
    """No backend is installed, or it lacks the callback the request needs."""
    NO_MEMORY = 8
    """Memory ran out."""

    @property
    def description(self) -> str:
        """A short description, for the messages the library leaves empty."""
        return _DESCRIPTIONS[self]


_DESCRIPTIONS = {
    ResultCode.OK: "success",
    ResultCode.TRANSPORT: "transport failure",
    ResultCode.HTTP: "HTTP status outside 200..299",
    ResultCode.BAD_ANSWER: "unreadable answer",
    ResultCode.EMPTY: "no usable payload",
    ResultCode.ARG: "required argument missing",
    ResultCode.NO_BACKEND: "no backend",
    ResultCode.NO_MEMORY: "out of memory",
}


class DvmovieError(Exception):
    """A fetch that did not succeed.

    It carries the result code, the library's message
    (``dvmovie_last_error()``), the HTTP status and the response headers of
    the fetch's last request, and, for a batch fetch that failed part-way,
    the records of the batches before the failing one. When a Python backend
    raised, the exception is this error's ``__cause__``.

    ``str(error)`` is the library's message, or the code's description where
    the library leaves the message empty (out of memory, an answer without a
    record). Each code has its subclass (:class:`TransportError`,
    :class:`HttpStatusError`, ...); :meth:`of` picks it.
    """

    #: The code every instance of this class carries, for the subclasses.
    default_code: Optional[ResultCode] = None

    def __init__(self, code: ResultCode, error_text: str = "", http_status: int = 0,
                 headers: Iterable[Tuple[str, str]] = (),
                 partial_results: Sequence[Any] = ()) -> None:
        """
        :param code: the result code, not :attr:`ResultCode.OK`
        :param error_text: the library's message, possibly empty
        :param http_status: the HTTP status of the last request, 0 when none
            was made
        :param headers: the response headers of the last request, as
            (name, value) pairs
        :param partial_results: the records fetched before the failure
        """
        self.code = ResultCode(code)
        self.error_text = error_text or ""
        self.http_status = int(http_status)
        from ._backends import Header
        self.headers: Tuple[Header, ...] = tuple(Header(n, v) for n, v in headers)
        self.partial_results: List[Any] = list(partial_results)
        super().__init__(self.error_text or self.code.description)

    def __reduce__(self) -> Any:
        return (type(self), (self.code, self.error_text, self.http_status,
                             tuple(self.headers), tuple(self.partial_results)))

    def response_header(self, name: Optional[str]) -> Optional[str]:
        """The value of the first of :attr:`headers` named `name`, ignoring
        ASCII case as the library does; None when there is none."""
        from ._backends import find_header
        return find_header(self.headers, name)

    @staticmethod
    def of(code: int, error_text: str = "", http_status: int = 0,
           headers: Iterable[Tuple[str, str]] = (),
           partial_results: Sequence[Any] = ()) -> "DvmovieError":
        """The error for a result code, of the code's own subclass."""
        c = ResultCode(code)
        return _BY_CODE.get(c, DvmovieError)(c, error_text, http_status, headers,
                                              partial_results)


class TransportError(DvmovieError):
    """The backend reported a transport failure (:attr:`ResultCode.TRANSPORT`)."""

    default_code = ResultCode.TRANSPORT


class HttpStatusError(DvmovieError):
    """The server answered with a status outside 200..299 (:attr:`ResultCode.HTTP`)."""

    default_code = ResultCode.HTTP


class BadAnswerError(DvmovieError):
    """The answer could not be read (:attr:`ResultCode.BAD_ANSWER`)."""

    default_code = ResultCode.BAD_ANSWER


class EmptyAnswerError(DvmovieError):
    """The answer carried no usable payload (:attr:`ResultCode.EMPTY`)."""

    default_code = ResultCode.EMPTY


class ArgumentError(DvmovieError):
    """The library refused a missing argument (:attr:`ResultCode.ARG`): no id,
    an empty id, no ids."""

    default_code = ResultCode.ARG


class NoBackendError(DvmovieError):
    """No backend is installed, or it lacks the callback the request needs
    (:attr:`ResultCode.NO_BACKEND`)."""

    default_code = ResultCode.NO_BACKEND


class NoMemoryError(DvmovieError):
    """The library ran out of memory (:attr:`ResultCode.NO_MEMORY`)."""

    default_code = ResultCode.NO_MEMORY


_BY_CODE: Dict[ResultCode, Type[DvmovieError]] = {
    c.default_code: c for c in (TransportError, HttpStatusError, BadAnswerError,
                                EmptyAnswerError, ArgumentError, NoBackendError,
                                NoMemoryError)
    if c.default_code is not None
}


class ReentrantCallError(RuntimeError):
    """A call into the package from inside a backend's request on the same
    thread. The library serves one call at a time and the request runs
    inside a call, so it is refused before anything is called. Left uncaught
    in the backend, it fails that request as a transport failure, and the
    fetch's :class:`DvmovieError` has it as its ``__cause__``."""


class BackendSetupError(RuntimeError):
    """A native backend could not be made: libcurl could not set its table
    up, or a store layer's file cannot be opened, made or written, is not a
    store, is damaged or of a newer schema. The message is the library's
    reason where it gives one; the backend installed before stays."""


class DvmovieLoadError(OSError):
    """A native library could not be loaded. The message names the library
    and every place it was looked for, in order, with the reason each gave."""

    def __init__(self, library: str, tried: Sequence[str]) -> None:
        self.library = library
        self.tried = list(tried)
        super().__init__("dvmovie: cannot load %s; looked in order:\n%s"
                         % (library, "\n".join(self.tried)))

    def __reduce__(self) -> Any:
        return (type(self), (self.library, self.tried))

    def __str__(self) -> str:
        return str(self.args[0])
