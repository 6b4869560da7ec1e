"""Arguments the library would read otherwise are refused before any native
call: texts holding U+0000 (which would end them) or a lone surrogate (which
has no UTF-8 form), ids holding a comma (which separates the ids of a batch
request), None entries of id lists, values of the wrong type or range."""

from __future__ import annotations

from typing import Any, Callable

import pytest

import dvmovie
from conftest import RecordingBackend, canned_answer
from dvmovie import _api


class NoCalls:
    """Stands for the loaded libraries: any use fails the test."""

    def __getattr__(self, name: str) -> Any:
        raise AssertionError("a native call (%s) was made" % name)


@pytest.fixture()
def no_native_calls(monkeypatch: pytest.MonkeyPatch) -> None:
    dvmovie.batch_ceiling()  # loaded
    monkeypatch.setattr(_api, "_natives", NoCalls())


S = dvmovie.Section
REFUSED = [
    # (call, exception, words the message holds)
    (lambda: dvmovie.get_basic("tt01\0"), ValueError, "imdb_id holds U+0000 at 4"),
    (lambda: dvmovie.get_basic("tt\ud800x"), ValueError, "imdb_id holds a lone surrogate at 2"),
    (lambda: dvmovie.get_basic("tt1,tt2"), ValueError, "imdb_id holds a comma at 3"),
    (lambda: dvmovie.get_basic("tt1", "de\0DE"), ValueError, "language holds U+0000"),
    (lambda: dvmovie.get_basic(111161), TypeError, "imdb_id must be a str"),
    (lambda: dvmovie.get_basic(b"tt1"), TypeError, "imdb_id must be a str"),
    (lambda: dvmovie.get_detail("tt1", None, "cast"), TypeError, "sections"),
    (lambda: dvmovie.get_detail("tt1", "\udfff"), ValueError, "language holds a lone"),
    (lambda: dvmovie.is_movie("a,b"), ValueError, "comma"),
    (lambda: dvmovie.get_basics(["tt1", None]), TypeError, "imdb_ids[1] is None"),
    (lambda: dvmovie.get_basics("tt0111161"), TypeError, "not a single str"),
    (lambda: dvmovie.get_details(["tt1", "tt2,tt3"]), ValueError, "imdb_ids[1] holds a comma"),
    (lambda: dvmovie.get_details([b"tt1"]), TypeError, "imdb_ids[0] must be a str"),
    (lambda: dvmovie.get_details(["tt1"], [S.CAST, 2]), TypeError, "sections"),
    (lambda: dvmovie.get_translations([None]), TypeError, "imdb_ids[0] is None"),
    (lambda: dvmovie.get_translations(["tt1"], "z\0h"), ValueError, "part1 holds U+0000"),
    (lambda: dvmovie.get_translations(["tt1"], None, "\ud800"), ValueError, "part2"),
    (lambda: dvmovie.cache_state("tt\0"), ValueError, "U+0000"),
    (lambda: dvmovie.cache_invalidate("a,b"), ValueError, "comma"),
    (lambda: dvmovie.set_host("https://x\0.org"), ValueError, "url holds U+0000"),
    (lambda: dvmovie.set_batch_ceiling(-1), ValueError, "batch ceiling -1 < 0"),
    (lambda: dvmovie.set_batch_ceiling(2 ** 64), ValueError, "64 bits"),
    (lambda: dvmovie.set_parallel(-2), ValueError, "parallel -2 < 0"),
    (lambda: dvmovie.set_parallel(1.5), TypeError, ""),
    (lambda: dvmovie.set_cache_ttl(2 ** 31, 0), ValueError, "32 bits"),
    (lambda: dvmovie.set_cache_limit(0, -1), ValueError, "max_bytes"),
    (lambda: dvmovie.use_canned("canned\0"), ValueError, "U+0000"),
    (lambda: dvmovie.use_canned("d" * 600), ValueError, "more than 511"),
    (lambda: dvmovie.use_curl(dvmovie.CurlOptions(user_agent="a\r\nX-Evil: 1")), ValueError,
     "line break"),
    (lambda: dvmovie.use_curl(dvmovie.CurlOptions(connect_timeout_ms=2 ** 31)), ValueError,
     "connect_timeout_ms"),
    (lambda: dvmovie.CurlOptions(ca_file="a\0") and dvmovie.CurlBackend(
        dvmovie.CurlOptions(ca_file="a\0")), ValueError, "U+0000"),
    (lambda: dvmovie.StoreLayer(None, "x.db"), TypeError, "backend below"),
]


@pytest.mark.parametrize("call, error, words", REFUSED)
def test_refused_before_any_native_call(no_native_calls: None, call: Callable[[], Any],
                                        error: type, words: str) -> None:
    with pytest.raises(error) as got:
        call()
    assert words in str(got.value)


def test_what_is_refused_leaves_the_status_alone() -> None:
    b = RecordingBackend(canned_answer)
    dvmovie.set_backend(b)
    with pytest.raises(dvmovie.HttpStatusError):
        dvmovie.get_basic("tt0000001")
    before = (dvmovie.last_http_status(), dvmovie.last_error())
    for call, error, _ in REFUSED[:17]:
        with pytest.raises(error):
            call()
    assert (dvmovie.last_http_status(), dvmovie.last_error()) == before
    assert len(b.calls) == 1


def test_what_the_library_judges_reaches_it() -> None:
    # Four-byte characters are texts like any other, and None and "" are the
    # library's to refuse (ArgumentError).
    b = RecordingBackend(lambda call: dvmovie.Response(404, b""))
    dvmovie.set_backend(b)
    with pytest.raises(dvmovie.HttpStatusError):
        dvmovie.get_basic("tt\U0001F3AC", "de-\u00c4")
    assert b.calls[0].url.endswith("imdbId=tt%F0%9F%8E%AC&language=de-%C3%84")
    with pytest.raises(dvmovie.ArgumentError):
        dvmovie.get_basic("")
    with pytest.raises(dvmovie.ArgumentError):
        dvmovie.get_details(x for x in ())  # an empty iterable
    assert len(b.calls) == 1
