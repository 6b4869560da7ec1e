"""dvmovie for Python: the dvmovie library's operations, over its C ABI with
ctypes.

::

    import dvmovie

    r = dvmovie.get_basic("tt0111161")          # the bundled titles, offline
    print(r.title, r.year)                       # The Shawshank Redemption 1994
    for c in dvmovie.get_detail("tt0111161", sections=dvmovie.Section.CAST).cast:
        print(c.name, "as", c.role)

Until a backend is installed, fetches answer from the titles the package
carries (:func:`use_bundled_titles`). Install another with
:func:`set_backend`: a Python object with ``get`` and ``post``
(:class:`Backend`), or a native backend (:class:`CurlBackend`,
:class:`CannedBackend`, :class:`StubBackend`), with layers such as
:class:`StoreLayer` and :class:`PolicyLayer` stacked over either.

- **Records** are frozen dataclasses (:class:`BasicRecord`,
  :class:`DetailRecord`, :class:`Translation` and their elements) holding
  every field of the library's records; absent values are None, lists are
  tuples. ``to_dict()`` gives plain data, ``to_json()`` the library's own
  export of a basic or detail record.
- **Failures** raise :class:`DvmovieError` subclasses with the result code
  (:class:`ResultCode`), the library's message, the HTTP status and the
  response headers; a batch fetch that failed part-way keeps the records of
  the batches before the failing one in ``partial_results``. Texts the
  library would read otherwise (U+0000, lone surrogates, a comma in an id)
  and None entries in id lists are refused with ValueError or TypeError
  before anything is called.
- **Threads.** Every function may be called from any thread: each runs under
  one process-wide lock. What a fetch left (status, message, headers) is the
  calling thread's own (:func:`last_http_status`, :func:`last_error`,
  :func:`last_response_header`).
- **Loading.** The first call loads libdvmovie from the package's own copy
  (a wheel carries it), else from the build tree the package runs from (the
  one ``DVMOVIE_BUILD_DIR`` names, or ``build/release`` of the source
  checkout), else from the installed prefix. When none loads, calls raise
  :class:`DvmovieLoadError`, which names each place and why it failed.
"""

from ._api import (MAX_CANNED_DIR_BYTES, CacheState, Section, __version__, batch_ceiling,
                   bundled_titles, cache_clear, cache_invalidate, cache_state, curl_available,
                   get_basic, get_basics, get_detail, get_details, get_translations,
                   installed_backend, is_movie, last_error, last_http_status,
                   last_response_header, last_response_headers, parallel, set_backend,
                   set_batch_ceiling, set_cache_limit, set_cache_ttl, set_host, set_parallel,
                   shutdown, use_bundled_titles, use_canned, use_curl, use_stub, version)
from ._backends import (Backend, CannedBackend, CurlBackend, CurlOptions, Header,
                        NativeBackend, PolicyLayer, Request, Response, StoreLayer, StubBackend)
from ._errors import (ArgumentError, BackendSetupError, BadAnswerError, DvmovieError,
                      DvmovieLoadError, EmptyAnswerError, HttpStatusError, NoBackendError,
                      NoMemoryError, ReentrantCallError, ResultCode, TransportError)
from ._records import (BasicRecord, CastMember, DetailRecord, Picture, Provider, Rating,
                       Translation, TranslationItem, Video)

__all__ = [
    # operations
    "__version__", "version", "is_movie", "get_basic", "get_detail", "get_basics", "get_details",
    "get_translations", "Section",
    # backends
    "set_backend", "installed_backend", "use_canned", "use_bundled_titles", "bundled_titles",
    "use_stub", "use_curl", "curl_available", "Backend", "Response", "Request", "Header",
    "NativeBackend", "CannedBackend", "StubBackend", "CurlBackend", "CurlOptions",
    "StoreLayer", "PolicyLayer", "MAX_CANNED_DIR_BYTES",
    # configuration, cache and status
    "set_host", "set_batch_ceiling", "batch_ceiling", "set_parallel", "parallel",
    "set_cache_ttl", "set_cache_limit", "cache_state", "cache_invalidate", "cache_clear",
    "CacheState", "last_http_status", "last_error", "last_response_header",
    "last_response_headers", "shutdown",
    # records
    "BasicRecord", "Rating", "DetailRecord", "CastMember", "Picture", "Provider", "Video",
    "Translation", "TranslationItem",
    # failures
    "ResultCode", "DvmovieError", "TransportError", "HttpStatusError", "BadAnswerError",
    "EmptyAnswerError", "ArgumentError", "NoBackendError", "NoMemoryError",
    "ReentrantCallError", "BackendSetupError", "DvmovieLoadError",
]
