"""The library's own backends from Python: the stub, none at all, the libcurl
backend of libdvmovie_http (plain and many-request) against a local HTTP
server, the store layer of libdvmovie_store over Python and native
backends; and where the libraries are looked for when they are loaded."""

from __future__ import annotations

import ctypes.util
import http.server
import os
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any, Dict, Iterator, List, Tuple

import pytest

import dvmovie
from conftest import CANNED, HERE, TITLES, Call, RecordingBackend, canned_answer, child_env
from dvmovie import _api, _native


def test_the_stub_fails_every_request_and_the_cache_still_answers() -> None:
    r = dvmovie.get_basic("tt0111161")
    dvmovie.use_stub()
    assert isinstance(dvmovie.installed_backend(), dvmovie.StubBackend)
    assert dvmovie.get_basic("tt0111161") == r
    for call in (lambda: dvmovie.is_movie("tt0111161"), lambda: dvmovie.get_basics(TITLES),
                 lambda: dvmovie.get_translations(TITLES)):
        with pytest.raises(dvmovie.TransportError) as got:
            call()
        assert got.value.error_text == \
            "transport: stub IO: not implemented (plug in platform backend)"
        assert got.value.http_status == 0


def test_no_backend() -> None:
    dvmovie.set_backend(None)
    assert dvmovie.installed_backend() is None
    with pytest.raises(dvmovie.NoBackendError):
        dvmovie.get_details(TITLES)


# MARK: a local server over the canned data


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self) -> None:
        super().__init__(("127.0.0.1", 0), Handler)
        self.seen: List[Tuple[str, str, Dict[str, str]]] = []
        self.lock = threading.Lock()

    @property
    def url(self) -> str:
        return "http://127.0.0.1:%d" % self.server_address[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args: Any) -> None:
        pass

    def answer(self, method: str, body: bytes = None) -> None:
        server: Server = self.server  # type: ignore[assignment]
        with server.lock:
            server.seen.append((method, self.path, dict(self.headers)))
        r = canned_answer(Call(method, self.path, body, self.headers.get("Content-Type")))
        payload = r.body or b""
        self.send_response(r.status)
        for name, value in r.headers:
            self.send_header(name, value)
        self.send_header("X-Served-By", "test")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def do_GET(self) -> None:  # noqa: N802 - http.server's name
        self.answer("GET")

    def do_POST(self) -> None:  # noqa: N802 - http.server's name
        n = int(self.headers.get("Content-Length") or 0)
        self.answer("POST", self.rfile.read(n))


@pytest.fixture()
def server() -> Iterator[Server]:
    s = Server()
    t = threading.Thread(target=s.serve_forever, daemon=True)
    t.start()
    yield s
    s.shutdown()
    s.server_close()


def needs_curl() -> None:
    if not dvmovie.curl_available():
        pytest.skip("libdvmovie_http is not built")


@pytest.mark.parametrize("many", [False, True])
def test_the_libcurl_backend_against_a_local_server(server: Server, many: bool) -> None:
    needs_curl()
    want = [dvmovie.get_detail(t) for t in TITLES]
    want_basics = dvmovie.get_basics(TITLES)
    dvmovie.use_curl(dvmovie.CurlOptions(total_timeout_ms=10000, user_agent="dvmovie-test/1"),
                     many=many)
    dvmovie.set_host(server.url)
    dvmovie.cache_clear()
    assert [dvmovie.get_detail(t) for t in TITLES] == want
    assert dvmovie.last_response_header("x-served-by") == "test"
    assert dvmovie.last_response_header("Content-Type") == "application/json"
    dvmovie.set_batch_ceiling(2)
    dvmovie.set_parallel(4)
    assert dvmovie.get_details(TITLES) == want
    assert dvmovie.get_basics(TITLES[:2]) == want_basics
    assert dvmovie.is_movie("tt0111161") is True
    with pytest.raises(dvmovie.HttpStatusError) as got:
        dvmovie.get_basic("tt0000001")
    assert got.value.http_status == 404 and got.value.response_header("X-Served-By") == "test"
    assert {h.get("User-Agent") for _, _, h in server.seen} == {"dvmovie-test/1"}
    assert sum(1 for m, p, _ in server.seen if m == "POST" and "GetMovieDetails" in p) == 4


def test_the_libcurl_backends_options_apply(server: Server) -> None:
    needs_curl()
    dvmovie.use_curl(dvmovie.CurlOptions(max_body_bytes=100), many=False)
    dvmovie.set_host(server.url)
    with pytest.raises(dvmovie.TransportError) as got:
        dvmovie.get_detail("tt0111161")
    assert "response too large" in got.value.error_text
    # Nothing listens on the server's port once it is closed.
    port = server.server_address[1]
    server.shutdown()
    server.server_close()
    dvmovie.use_curl(dvmovie.CurlOptions(connect_timeout_ms=2000))
    dvmovie.set_host("http://127.0.0.1:%d" % port)
    with pytest.raises(dvmovie.TransportError) as got:
        dvmovie.get_basic("tt0111161")
    assert got.value.error_text.startswith("transport: ")


# MARK: the store layer


def needs_store() -> None:
    try:
        _api._run(lambda n: n.store())
    except dvmovie.DvmovieLoadError:
        pytest.skip("libdvmovie_store is not built")


class ManyCanned(RecordingBackend):
    def send(self, requests: Any) -> List[Any]:
        return [self.get(r.url) if not r.is_post else self.post(r.url, r.body, r.content_type)
                for r in requests]


@pytest.mark.parametrize("below", ["python", "python-many", "native"])
def test_the_store_answers_what_it_keeps(tmp_path: Path, below: str) -> None:
    needs_store()
    now = [1_000_000]
    inner: Any = {"python": lambda: RecordingBackend(canned_answer),
                  "python-many": lambda: ManyCanned(canned_answer),
                  "native": lambda: dvmovie.CannedBackend(CANNED)}[below]()
    layer = dvmovie.StoreLayer(inner, tmp_path / "answers.db", clock=lambda: now[0])
    dvmovie.set_backend(layer)
    first = dvmovie.get_detail("tt0111161")
    dvmovie.cache_clear()
    now[0] += 10
    assert dvmovie.get_detail("tt0111161") == first
    assert dvmovie.last_response_header("Age") == "10"
    if below != "native":
        assert len(inner.calls) == 1
    # Offline, over a backend that would fail: what is kept, and a failure
    # for what is not.
    dvmovie.set_backend(dvmovie.StoreLayer(RecordingBackend(OSError("down")),
                                           tmp_path / "answers.db", offline=True))
    dvmovie.cache_clear()
    assert dvmovie.get_detail("tt0111161") == first
    with pytest.raises(dvmovie.TransportError) as got:
        dvmovie.get_detail("tt0068646")
    assert got.value.error_text == "transport: store: offline, the answer is not stored"


def test_a_store_over_a_failing_backend_hands_back_a_stale_answer(tmp_path: Path) -> None:
    needs_store()
    now = [1_000_000]
    b = RecordingBackend(canned_answer)
    dvmovie.set_backend(dvmovie.StoreLayer(b, tmp_path / "a.db", basic_ttl_s=60,
                                           clock=lambda: now[0]))
    r = dvmovie.get_basic("tt0111161")
    now[0] += 600
    b.script = ConnectionResetError("gone")
    dvmovie.cache_clear()
    assert dvmovie.get_basic("tt0111161") == r
    assert dvmovie.last_response_header("X-Dvmovie-Stale") == "540"


def test_a_store_that_cannot_be_made_leaves_the_backend_before(tmp_path: Path) -> None:
    needs_store()
    bad = tmp_path / "not-a-store.db"
    bad.write_bytes(b"this is no database file" * 100)
    before = dvmovie.installed_backend()
    with pytest.raises(dvmovie.BackendSetupError) as got:
        dvmovie.set_backend(dvmovie.StoreLayer(dvmovie.StubBackend(), bad))
    assert str(got.value).startswith("dvmovie: store: ")
    assert dvmovie.installed_backend() is before
    assert dvmovie.get_basic("tt0111161").title == "The Shawshank Redemption"


def test_a_layer_over_a_backend_that_calls_back_in(tmp_path: Path) -> None:
    needs_store()

    def calling_back(call: Call) -> Any:
        dvmovie.cache_clear()
        return canned_answer(call)

    dvmovie.set_backend(dvmovie.StoreLayer(RecordingBackend(calling_back), tmp_path / "r.db"))
    with pytest.raises(dvmovie.TransportError) as got:
        dvmovie.get_basic("tt0111161")
    assert isinstance(got.value.__cause__, dvmovie.ReentrantCallError)


# MARK: the request policy


class Clock:
    """A clock the policy layer reads and sleeps on, in milliseconds."""

    def __init__(self) -> None:
        self.now = 5_000_000
        self.sleeps: List[int] = []

    def ms(self) -> int:
        return self.now

    def sleep(self, ms: int) -> None:
        self.sleeps.append(ms)
        self.now += ms


@pytest.mark.parametrize("below", ["python", "python-many"])
def test_the_policy_retries_what_retry_after_asks(below: str) -> None:
    answers = [dvmovie.Response(503, b"", [("Retry-After", "2")]), OSError("reset")]

    def script(call: Call) -> Any:
        return answers.pop(0) if answers else canned_answer(call)

    b = RecordingBackend(script) if below == "python" else ManyCanned(script)
    clock = Clock()
    dvmovie.set_backend(dvmovie.PolicyLayer(b, retry_max=3, retry_base_ms=100,
                                            clock_ms=clock.ms, sleep_ms=clock.sleep))
    assert dvmovie.get_basic("tt0111161").title == "The Shawshank Redemption"
    assert len(b.calls) == 3
    # Retry-After and its jitter, then the back-off of the second retry.
    assert len(clock.sleeps) == 2 and 2000 <= clock.sleeps[0] <= 2050
    assert 100 <= clock.sleeps[1] <= 200


def test_the_policys_breaker_fails_fast_without_the_backend() -> None:
    b = RecordingBackend(OSError("down"))
    clock = Clock()
    dvmovie.set_backend(dvmovie.PolicyLayer(b, breaker_failures=2, breaker_cooldown_ms=1000,
                                            clock_ms=clock.ms, sleep_ms=clock.sleep))
    for _ in range(2):
        with pytest.raises(dvmovie.TransportError) as got:
            dvmovie.get_basic("tt0111161")
        assert got.value.error_text == "transport: down"
        assert isinstance(got.value.__cause__, OSError)
    with pytest.raises(dvmovie.TransportError) as got:
        dvmovie.get_basic("tt0111161")
    assert "circuit breaker open after 2 consecutive failures" in got.value.error_text
    assert got.value.__cause__ is None and len(b.calls) == 2
    # After the cool-down a probe goes through.
    clock.now += 1000
    b.script = canned_answer
    assert dvmovie.get_basic("tt0111161").imdb_id == "tt0111161"


def test_layers_stack(tmp_path: Path) -> None:
    needs_store()
    b = ManyCanned(canned_answer)
    dvmovie.set_backend(dvmovie.PolicyLayer(dvmovie.StoreLayer(b, tmp_path / "s.db"),
                                            retry_max=1))
    first = dvmovie.get_details(TITLES)
    dvmovie.set_backend(dvmovie.PolicyLayer(dvmovie.StoreLayer(
        dvmovie.CannedBackend(CANNED), tmp_path / "s.db")))
    assert dvmovie.get_details(TITLES) == first
    assert len(b.calls) == 1


# MARK: loading


def test_the_places_looked_in_come_in_order(monkeypatch: pytest.MonkeyPatch,
                                            tmp_path: Path) -> None:
    monkeypatch.setenv("DVMOVIE_BUILD_DIR", str(tmp_path / "tree"))
    places = _native.candidates(_native.SONAME)
    kinds = [what for what, _ in places]
    assert kinds[0] == "the package's own copy"
    assert places[0][1] == _native.OWN_LIB_DIR / _native.SONAME
    assert kinds[1] == "the build tree named by DVMOVIE_BUILD_DIR"
    assert places[1][1] == (tmp_path / "tree" / _native.SONAME).resolve()
    assert kinds[2] == "the dynamic loader's search" and places[2][1] is None
    assert set(kinds[3:]) == {"the installed prefix"}
    # A companion is looked for beside libdvmovie first.
    assert _native.candidates(_native.HTTP_SONAME, tmp_path)[0] == \
        ("beside libdvmovie", tmp_path / _native.HTTP_SONAME)


def test_a_failed_load_names_the_library_each_place_and_why(tmp_path: Path) -> None:
    junk = tmp_path / "libdvmovie_none.so.0"
    junk.write_bytes(b"not a shared library")
    places = [("here", tmp_path / "missing" / "libdvmovie_none.so.0"), ("there", junk),
              ("the dynamic loader's search", None)]
    with pytest.raises(dvmovie.DvmovieLoadError) as got:
        _native.load_first("libdvmovie_none.so.0", places)
    e = got.value
    lines = str(e).splitlines()
    assert lines[0] == "dvmovie: cannot load libdvmovie_none.so.0; looked in order:"
    assert lines[1] == "  here: %s: not there" % places[0][1]
    assert lines[2].startswith("  there: %s: " % junk) and len(lines[2]) > len(str(junk)) + 12
    assert lines[3].startswith("  the dynamic loader's search: libdvmovie_none.so.0: ")
    assert e.library == "libdvmovie_none.so.0" and len(e.tried) == 3


def test_a_package_that_finds_no_library_says_where_it_looked(tmp_path: Path) -> None:
    if ctypes.util.find_library("dvmovie") or any(
            (d / _native.SONAME).exists() for d in _native._installed_dirs()):
        pytest.skip("libdvmovie is installed on this machine")
    copy = tmp_path / "dvmovie"
    copy.mkdir()
    for f in (Path(dvmovie.__file__).parent).glob("*.py"):
        (copy / f.name).write_bytes(f.read_bytes())
    env = child_env()
    env.update(PYTHONPATH=str(tmp_path), DVMOVIE_BUILD_DIR=str(tmp_path / "no-tree"))
    env.pop("LD_LIBRARY_PATH", None)
    program = ("import dvmovie\n"
               "try:\n    dvmovie.get_basic('tt0111161')\n"
               "except dvmovie.DvmovieLoadError as e:\n    print(e)\n"
               "try:\n    dvmovie.batch_ceiling()\n"
               "except dvmovie.DvmovieLoadError as e:\n    print('again:', e.library)\n")
    out = subprocess.run([sys.executable, "-c", program], env=env, cwd=str(tmp_path),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    text = out.stdout.decode()
    assert "cannot load libdvmovie.so.0" in text, text
    assert "the package's own copy: %s: not there" % (copy / "_lib" / "libdvmovie.so.0") in text
    assert "the build tree named by DVMOVIE_BUILD_DIR" in text
    assert "the dynamic loader's search: libdvmovie.so.0: " in text
    assert "again: libdvmovie.so.0" in text


def test_the_build_tree_is_where_the_tests_load_from() -> None:
    where = _api._run(lambda n: n.dir)
    tree = os.environ.get("DVMOVIE_BUILD_DIR")
    if tree and not (_native.OWN_LIB_DIR / _native.SONAME).exists():
        assert where == Path(tree).resolve()
    assert (HERE.parent / "dvmovie").resolve() == Path(dvmovie.__file__).parent.resolve()
