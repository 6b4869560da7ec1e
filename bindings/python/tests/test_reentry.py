"""Backends that call back in: the library serves one call at a time and a
request runs inside one, so every call into the package from a backend on
the same thread is refused with ReentrantCallError before anything is
called; left uncaught it fails the request, as its cause."""

from __future__ import annotations

from typing import Any, Callable, List, Sequence

import pytest

import dvmovie
from conftest import CANNED, TITLES, Call, RecordingBackend, canned_answer

CALLS = [
    ("is_movie", lambda: dvmovie.is_movie("tt0111161")),
    ("get_basic", lambda: dvmovie.get_basic("tt0111161")),
    ("get_detail", lambda: dvmovie.get_detail("tt0111161")),
    ("get_basics", lambda: dvmovie.get_basics(TITLES)),
    ("get_details", lambda: dvmovie.get_details(TITLES)),
    ("get_translations", lambda: dvmovie.get_translations(TITLES)),
    ("cache_state", lambda: dvmovie.cache_state("tt0111161")),
    ("cache_invalidate", lambda: dvmovie.cache_invalidate("tt0111161")),
    ("cache_clear", dvmovie.cache_clear),
    ("set_host", lambda: dvmovie.set_host("http://elsewhere")),
    ("set_batch_ceiling", lambda: dvmovie.set_batch_ceiling(1)),
    ("batch_ceiling", dvmovie.batch_ceiling),
    ("set_parallel", lambda: dvmovie.set_parallel(1)),
    ("parallel", dvmovie.parallel),
    ("set_cache_ttl", lambda: dvmovie.set_cache_ttl(1, 1)),
    ("set_cache_limit", lambda: dvmovie.set_cache_limit(1)),
    ("set_backend", lambda: dvmovie.set_backend(None)),
    ("use_stub", dvmovie.use_stub),
    ("use_canned", lambda: dvmovie.use_canned(CANNED)),
    ("curl_available", dvmovie.curl_available),
    ("installed_backend", dvmovie.installed_backend),
    ("shutdown", dvmovie.shutdown),
]


@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
def test_a_call_from_inside_a_request_is_refused(name: str, call: Callable[[], Any]) -> None:
    raised: List[BaseException] = []

    def calling_back(c: Call) -> Any:
        try:
            call()
        except BaseException as e:
            raised.append(e)
            raise
        return canned_answer(c)

    b = RecordingBackend(calling_back)
    dvmovie.set_backend(b)
    with pytest.raises(dvmovie.TransportError) as got:
        dvmovie.get_basic("tt0068646")
    assert len(raised) == 1 and isinstance(raised[0], dvmovie.ReentrantCallError)
    assert got.value.__cause__ is raised[0]
    assert "called from inside a backend request" in got.value.error_text
    # Nothing it asked for happened, and the package serves on.
    assert dvmovie.installed_backend() is b
    assert dvmovie.batch_ceiling() == 24 and dvmovie.parallel() == 16
    b.script = canned_answer
    assert dvmovie.get_basic("tt0068646").title == "The Godfather"


def test_a_backend_that_catches_the_refusal_answers_as_usual() -> None:
    def polite(c: Call) -> Any:
        with pytest.raises(dvmovie.ReentrantCallError):
            dvmovie.get_basic("tt0111161")
        # What needs no lock is there to read, and so is a record's export.
        assert dvmovie.last_error() == "" and dvmovie.version()
        assert dvmovie.BasicRecord("tt1", None, None, None, None, None, 0, None, None, None,
                                   (), (), ()).to_json().startswith('{"imDbId":"tt1"')
        return canned_answer(c)

    dvmovie.set_backend(RecordingBackend(polite))
    assert [r.imdb_id for r in dvmovie.get_details(TITLES)] == TITLES


def test_a_send_that_calls_back_in() -> None:
    class Sending(dvmovie.Backend):
        def get(self, url: str) -> dvmovie.Response:
            raise AssertionError

        def post(self, url: str, body: bytes, content_type: str) -> dvmovie.Response:
            raise AssertionError

        def send(self, requests: Sequence[dvmovie.Request]) -> List[Any]:
            dvmovie.cache_clear()
            return []

    dvmovie.set_backend(Sending())
    with pytest.raises(dvmovie.TransportError) as got:
        dvmovie.get_details(TITLES)
    assert isinstance(got.value.__cause__, dvmovie.ReentrantCallError)
