"""A Python backend through the bridge: the requests the library makes (URLs,
bodies, content types), what the answers become (statuses, bodies, headers,
texts of any bytes), failures of every kind, large bodies, and backends that
run many requests at once."""

from __future__ import annotations

import threading
from types import SimpleNamespace
from typing import Any, List, Sequence

import pytest

import dvmovie
from conftest import TITLES, Call, RecordingBackend, canned_answer

BASIC = b'{"imDbId":"tt0111161","title":"T"}'


def test_requests_have_the_librarys_urls_and_bodies() -> None:
    b = RecordingBackend(canned_answer)
    dvmovie.set_backend(b)
    dvmovie.set_host("http://127.0.0.1:9")
    assert dvmovie.is_movie("tt0111161") is True
    dvmovie.get_basic("tt0111161", "de-DE")
    dvmovie.get_detail("tt0068646")
    dvmovie.set_batch_ceiling(3)
    dvmovie.get_details(TITLES[:4])
    dvmovie.get_basics(TITLES[:2])
    dvmovie.get_translations(TITLES[:2], "de", "a b&c")
    base = "http://127.0.0.1:9/api/AAA/"
    assert b.calls == [
        Call("GET", base + "IsMovie?imdbId=tt0111161", None, None),
        Call("GET", base + "GetMovieBasic?imdbId=tt0111161&language=de-DE", None, None),
        Call("GET", base + "GetMovieDetail?imdbId=tt0068646&language=en-US", None, None),
        Call("POST", base + "GetMovieDetails?read=true&getKeys=false",
             b"tt0111161,tt0068646,tt0468569", "text/plain"),
        Call("POST", base + "GetMovieDetails?read=true&getKeys=false", b"tt0110912",
             "text/plain"),
        b.calls[5],  # basics: its query is the library's business
        Call("POST", base + "GetMovieTranslations?read=true&getKeys=false&part1=de"
             "&part2=a%20b%26c", b"tt0111161,tt0068646", "text/plain"),
    ]
    assert b.calls[5].body == b"tt0111161,tt0068646"
    assert b.calls[5].url.startswith(base + "GetMovieBasics?")
    # It runs on the caller's thread.
    assert set(b.threads) == {threading.get_ident()}
    # Without a scheme, https is put in front.
    dvmovie.set_host("movies.example.org")
    dvmovie.cache_clear()
    dvmovie.get_basic("tt0111161")
    assert b.calls[-1].url.startswith("https://movies.example.org/api/AAA/GetMovieBasic?")


def test_the_records_are_those_of_the_answers() -> None:
    dvmovie.set_backend(RecordingBackend(canned_answer))
    through_python = [dvmovie.get_detail(t) for t in TITLES]
    basics = dvmovie.get_basics(TITLES)
    dvmovie.shutdown()
    dvmovie.use_bundled_titles()
    assert through_python == [dvmovie.get_detail(t) for t in TITLES]
    assert basics == dvmovie.get_basics(TITLES)


@pytest.mark.parametrize("status, error", [
    (404, dvmovie.HttpStatusError), (500, dvmovie.HttpStatusError),
    (199, dvmovie.HttpStatusError), (0, dvmovie.HttpStatusError),
    (-7, dvmovie.HttpStatusError), (2 ** 40, dvmovie.HttpStatusError),
])
def test_statuses_outside_2xx_fail_with_theirs(status: int, error: type) -> None:
    headers = [("Retry-After", "120"), ("X-Request-Id", "abc")]
    dvmovie.set_backend(RecordingBackend(dvmovie.Response(status, b"oops", headers)))
    with pytest.raises(error) as got:
        dvmovie.get_basic("tt0111161")
    e = got.value
    assert (e.code, e.error_text, e.http_status) == (dvmovie.ResultCode.HTTP,
                                                     "HTTP %d" % status, status)
    assert e.headers == tuple(dvmovie.Header(*h) for h in headers)
    assert e.response_header("retry-after") == "120"
    assert dvmovie.last_http_status() == status
    assert dvmovie.last_response_header("RETRY-AFTER") == "120"


@pytest.mark.parametrize("status", [200, 204, 299])
def test_statuses_in_2xx_are_read(status: int) -> None:
    dvmovie.set_backend(RecordingBackend(dvmovie.Response(status, BASIC)))
    assert dvmovie.get_basic("tt0111161").title == "T"
    assert dvmovie.last_http_status() == status


@pytest.mark.parametrize("body, error, text", [
    (None, dvmovie.EmptyAnswerError, "empty body"),
    (b"", dvmovie.EmptyAnswerError, "empty body"),
    (b"{}", dvmovie.EmptyAnswerError, ""),
    (b"<html>", dvmovie.BadAnswerError, "yyjson parse failed"),
    (b"[1,2", dvmovie.BadAnswerError, "yyjson parse failed"),
    (b"\0" + BASIC, dvmovie.BadAnswerError, "yyjson parse failed"),  # read up to its NUL
])
def test_bodies_the_library_cannot_use(body: Any, error: type, text: str) -> None:
    dvmovie.set_backend(RecordingBackend(dvmovie.Response(200, body)))
    with pytest.raises(error) as got:
        dvmovie.get_basic("tt0111161")
    assert got.value.error_text == text
    assert str(got.value) == (text or got.value.code.description)


def test_a_body_is_read_up_to_its_nul_and_may_be_any_bytes_like() -> None:
    for body in (BASIC + b"\0garbage", bytearray(BASIC), memoryview(BASIC)):
        dvmovie.cache_clear()
        dvmovie.set_backend(RecordingBackend(dvmovie.Response(200, body)))
        assert dvmovie.get_basic("tt0111161").title == "T"


def test_texts_of_any_bytes() -> None:
    body = ('{"imDbId":"tt1","title":"\U0001F3AC \u00e9\u4e2d","plot":"a\\u0000b",'
            '"tagLine":"').encode() + b"\xff\xfe\xc3(\xe2\x82 x" + b'"}'
    dvmovie.set_backend(RecordingBackend(dvmovie.Response(200, body)))
    with pytest.raises(dvmovie.BadAnswerError):
        # The reader takes UTF-8 only.
        dvmovie.get_basic("tt1")
    # Header values pass as they are, and read back with invalid bytes as
    # U+FFFD; four-byte characters survive.
    headers = [("X-Bytes", b"\xff\xfe ok \xe2\x82"), ("X-Text", "\u00ff \U0001F3AC")]
    dvmovie.set_backend(RecordingBackend(dvmovie.Response(
        200, body.replace(b"\xff\xfe\xc3(\xe2\x82 x", b"plain"), headers)))
    r = dvmovie.get_basic("tt1")
    assert r.title == "\U0001F3AC \u00e9\u4e2d"
    assert r.plot == "a"  # \u0000 ends a text for the library
    assert dvmovie.last_response_header("x-bytes") == "\ufffd\ufffd ok \ufffd"
    assert dvmovie.last_response_header("x-text") == "\u00ff \U0001F3AC"


def test_invalid_utf8_in_the_librarys_texts_reads_as_replacement_characters() -> None:
    # The library's export passes bytes on as they are; the records of a
    # Python backend's answer decode what the library holds.
    from dvmovie._layout import _decode_all
    assert _decode_all([b"\xff\xfeok", b"\xe2\x82", None, b"\xf0\x9f\x8e\xac"]) == \
        ["\ufffd\ufffdok", "\ufffd", None, "\U0001F3AC"]


def test_headers_as_the_library_keeps_them() -> None:
    many = [("H%02d" % k, "v%d" % k) for k in range(40)]
    long_name = "N" * 100
    headers = [("", "no name"), (None, "none"), (long_name, "x" * 300), ("Empty", None)] + many
    dvmovie.set_backend(RecordingBackend(dvmovie.Response(200, BASIC, headers)))
    dvmovie.get_basic("tt0111161")
    got = dvmovie.last_response_headers()
    assert len(got) == 32
    assert got[0] == ("N" * 63, "x" * 255)
    assert got[1] == ("Empty", "")
    assert got[2:] == tuple(dvmovie.Header(*h) for h in many[:30])
    assert dvmovie.last_response_header("h05") == "v5"
    # A mapping works too; a fetch from the cache leaves the headers as they were.
    dvmovie.set_backend(RecordingBackend(dvmovie.Response(200, BASIC, {"A": "1"})))
    dvmovie.get_basic("tt0111161")
    assert dvmovie.last_response_headers() == got
    dvmovie.cache_clear()
    dvmovie.get_basic("tt0111161")
    assert dvmovie.last_response_headers() == (("A", "1"),)
    # A request that brings none leaves none.
    dvmovie.set_backend(RecordingBackend(dvmovie.Response(200, BASIC)))
    dvmovie.get_basic("tt0068646")
    assert dvmovie.last_response_headers() == ()


class Quiet(Exception):
    pass


class Loud(Exception):
    def __str__(self) -> str:
        raise RuntimeError("no text")


class NotAResponse:
    status = "200"
    body = BASIC
    headers = ()


@pytest.mark.parametrize("raised, text", [
    (ConnectionRefusedError(111, "Connection refused"), "[Errno 111] Connection refused"),
    (TimeoutError("timed out after 5 s"), "timed out after 5 s"),
    (OSError("no route"), "no route"),
    (ValueError("bad"), "bad"),
    (RuntimeError("\u00fcber \U0001F3AC"), "\u00fcber \U0001F3AC"),
    (MemoryError(), "MemoryError"),
    (RecursionError("too deep"), "too deep"),
    (Quiet(), "Quiet"),
    (Loud(), "Loud"),
    (KeyError("k"), "'k'"),
    (StopIteration(), "StopIteration"),
    (ValueError("with\0nul"), "with"),
])
def test_what_a_backend_raises_is_a_transport_failure_with_it_as_cause(
        raised: BaseException, text: str) -> None:
    dvmovie.set_backend(RecordingBackend(raised))
    with pytest.raises(dvmovie.TransportError) as got:
        dvmovie.get_basic("tt0111161")
    e = got.value
    assert e.error_text == "transport: " + text
    assert e.__cause__ is raised
    assert e.http_status == 0 == dvmovie.last_http_status()
    assert dvmovie.last_error() == e.error_text
    # The backend goes on serving.
    dvmovie.set_backend(RecordingBackend(dvmovie.Response(200, BASIC)))
    assert dvmovie.get_basic("tt0111161").title == "T"


@pytest.mark.parametrize("answer, cause, text", [
    (None, TypeError, "RecordingBackend returned no response"),
    (NotAResponse(), TypeError, "'str' object cannot be interpreted as an integer"),
    (dvmovie.Response(True, BASIC), TypeError, "not bool"),
    (dvmovie.Response(200, "text"), TypeError, "body must be bytes, not str"),
    (dvmovie.Response(2 ** 64, BASIC), ValueError, "does not fit 64 bits"),
    (SimpleNamespace(status=200, body=BASIC, headers=[("a", "b", "c")]), ValueError,
     "too many values"),
])
def test_answers_that_are_no_response_fail_the_request(answer: Any, cause: type,
                                                       text: str) -> None:
    dvmovie.set_backend(RecordingBackend(lambda call: answer))
    with pytest.raises(dvmovie.TransportError) as got:
        dvmovie.get_basic("tt0111161")
    assert isinstance(got.value.__cause__, cause)
    assert text in got.value.error_text


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit(3), GeneratorExit])
def test_an_interrupt_is_raised_again_as_it_is(raised: Any) -> None:
    b = RecordingBackend(raised)
    dvmovie.set_backend(b)
    with pytest.raises(raised if isinstance(raised, type) else type(raised)):
        dvmovie.get_details(TITLES)
    # The library returned first: its state is the failed fetch's.
    assert dvmovie.last_error().startswith("transport: ")
    dvmovie.set_backend(RecordingBackend(canned_answer))
    assert len(dvmovie.get_details(TITLES)) == len(TITLES)


def test_a_batch_that_fails_part_way_keeps_the_batches_before() -> None:
    def script(call: Call) -> Any:
        if b"tt0110912" in (call.body or b""):
            return dvmovie.Response(503, b"busy", [("Retry-After", "7")])
        return canned_answer(call)

    dvmovie.set_backend(RecordingBackend(script))
    dvmovie.set_batch_ceiling(2)
    with pytest.raises(dvmovie.HttpStatusError) as got:
        dvmovie.get_details(TITLES)
    e = got.value
    assert [r.imdb_id for r in e.partial_results] == TITLES[:2]
    assert all(isinstance(r, dvmovie.DetailRecord) for r in e.partial_results)
    assert e.partial_results[0].cast[0].name == "Tim Robbins"
    assert (e.http_status, e.response_header("Retry-After")) == (503, "7")

    def failing(call: Call) -> Any:
        if b"tt0468569" in (call.body or b""):
            raise ConnectionResetError("reset")
        return canned_answer(call)

    dvmovie.set_backend(RecordingBackend(failing))
    with pytest.raises(dvmovie.TransportError) as got:
        dvmovie.get_basics(["tt0111161", "tt0068646", "tt0468569"])
    assert isinstance(got.value.__cause__, ConnectionResetError)
    assert len(got.value.partial_results) == 7  # the basics file holds every title


def test_a_body_of_50_megabytes() -> None:
    plot = b"x" * (50 * 1024 * 1024)
    body = b'{"imDbId":"tt1","plot":"' + plot + b'"}'
    dvmovie.set_backend(RecordingBackend(dvmovie.Response(200, body)))
    r = dvmovie.get_basic("tt1")
    assert len(r.plot) == len(plot) and r.plot[:3] == "xxx"


def test_methods_a_backend_lacks_fail_as_no_backend() -> None:
    class GetOnly:
        def get(self, url: str) -> dvmovie.Response:
            return dvmovie.Response(200, BASIC)

    class PostOnly:
        def post(self, url: str, body: bytes, content_type: str) -> dvmovie.Response:
            return canned_answer(Call("POST", url, body, content_type))

    dvmovie.set_backend(GetOnly())  # any object with the methods
    assert dvmovie.get_basic("tt0111161").title == "T"
    with pytest.raises(dvmovie.NoBackendError):
        dvmovie.get_details(TITLES)
    dvmovie.set_backend(PostOnly())
    assert len(dvmovie.get_details(TITLES)) == len(TITLES)
    with pytest.raises(dvmovie.NoBackendError):
        dvmovie.get_detail("tt0000002")
    with pytest.raises(TypeError):
        dvmovie.set_backend(object())
    assert isinstance(dvmovie.installed_backend(), PostOnly)
    with pytest.raises(TypeError):
        dvmovie.Backend()  # type: ignore[abstract]


class ManyBackend(dvmovie.Backend):
    """Overrides send: answers each request of a call from the canned data,
    or with what `special` gives for its body."""

    def __init__(self, special: Any = None) -> None:
        self.sends: List[List[dvmovie.Request]] = []
        self.special = special

    def get(self, url: str) -> dvmovie.Response:
        raise AssertionError("send is used")

    def post(self, url: str, body: bytes, content_type: str) -> dvmovie.Response:
        raise AssertionError("send is used")

    def send(self, requests: Sequence[dvmovie.Request]) -> List[Any]:
        self.sends.append(list(requests))
        out: List[Any] = []
        for r in requests:
            got = self.special(r) if self.special else None
            out.append(got if got is not None else canned_answer(
                Call(r.method, r.url, r.body, r.content_type)))
        return out


def test_a_backend_with_its_own_send_gets_the_batches_together() -> None:
    b = ManyBackend()
    dvmovie.set_backend(b)
    dvmovie.set_batch_ceiling(1)
    dvmovie.set_parallel(3)
    got = dvmovie.get_details(TITLES)
    assert [r.imdb_id for r in got] == TITLES
    assert [len(s) for s in b.sends] == [3, 3, 1]
    first = b.sends[0][0]
    assert (first.method, first.is_post, first.content_type, first.header_lines) == \
        ("POST", True, "text/plain", ())
    assert [r.body for s in b.sends for r in s] == [t.encode() for t in TITLES]
    # Single-title fetches go the same way, one request a call.
    dvmovie.get_basic("tt0111161")
    assert b.sends[-1][0].method == "GET" and b.sends[-1][0].body is None
    assert dvmovie.last_response_header("content-type") == "application/json"


@pytest.mark.parametrize("special, error, text", [
    (lambda r: OSError("down") if r.body == b"tt0468569" else None, dvmovie.TransportError,
     "transport: down"),
    (lambda r: dvmovie.Response(500, b"", [("X-Why", "w")]) if r.body == b"tt0468569"
     else None, dvmovie.HttpStatusError, "HTTP 500"),
])
def test_a_failing_request_of_a_send_ends_the_fetch_there(special: Any, error: type,
                                                          text: str) -> None:
    dvmovie.set_backend(ManyBackend(special))
    dvmovie.set_batch_ceiling(1)
    with pytest.raises(error) as got:
        dvmovie.get_details(TITLES)
    assert got.value.error_text == text
    assert [r.imdb_id for r in got.value.partial_results] == TITLES[:2]


def test_sends_that_fail_as_a_whole_or_give_too_little() -> None:
    class Raising(ManyBackend):
        def send(self, requests: Sequence[dvmovie.Request]) -> List[Any]:
            raise ConnectionAbortedError("pool closed")

    class Short(ManyBackend):
        def send(self, requests: Sequence[dvmovie.Request]) -> List[Any]:
            return super().send(requests)[:1]

    dvmovie.set_batch_ceiling(1)
    dvmovie.set_backend(Raising())
    with pytest.raises(dvmovie.TransportError) as got:
        dvmovie.get_details(TITLES)
    assert got.value.error_text == "transport: pool closed"
    assert isinstance(got.value.__cause__, ConnectionAbortedError)
    dvmovie.set_backend(Short())
    with pytest.raises(dvmovie.TransportError) as got:
        dvmovie.get_details(TITLES)
    assert got.value.error_text.startswith("transport: Short gave no outcome for POST ")
    assert [r.imdb_id for r in got.value.partial_results] == TITLES[:1]


def test_the_default_send_runs_requests_one_by_one() -> None:
    b = RecordingBackend(canned_answer)
    reqs = [dvmovie.Request("GET", "http://h/api/AAA/GetMovieBasic?imdbId=tt0111161"),
            dvmovie.Request("POST", "http://h/api/AAA/GetMovieDetails", b"tt0111161",
                            "text/plain"),
            dvmovie.Request("GET", "http://h/api/AAA/Nothing")]
    b.script = lambda call: OSError("x") if "Nothing" in call.url else canned_answer(call)
    out = b.send(reqs)
    assert [type(o).__name__ for o in out] == ["Response", "Response", "OSError"]
    assert [c.method for c in b.calls] == ["GET", "POST", "GET"]
