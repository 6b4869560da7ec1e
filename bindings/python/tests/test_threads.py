"""16 threads mixing every operation, every result checked against what one
thread got alone: through the canned backend, through a Python backend
whose answers name the thread they were made on (so each thread's headers
must be its own), and with shutdowns and backend changes in between."""

from __future__ import annotations

import random
import threading
from typing import Any, Callable, Dict, List, Tuple

import pytest

import dvmovie
from conftest import CANNED, TITLES, Call, RecordingBackend, canned_answer

THREADS = 16
ROUNDS = 100
S = dvmovie.Section
SECTION_SETS = [S.ALL, S.CAST, S.PICTURES | S.VIDEOS, S.PROVIDERS]
MISSING = "tt0000001"


class Expected:
    """What each operation gives when one thread runs it alone."""

    def __init__(self) -> None:
        self.basic = {t: dvmovie.get_basic(t) for t in TITLES}
        self.details: Dict[Any, Dict[str, dvmovie.DetailRecord]] = {}
        for s in SECTION_SETS:
            dvmovie.cache_clear()
            self.details[s] = {r.imdb_id: r for r in dvmovie.get_details(TITLES, s)}
        self.basics = dvmovie.get_basics(TITLES)
        self.translations = dvmovie.get_translations(TITLES)
        self.movie = {t: dvmovie.is_movie(t) for t in TITLES + ["tt9999999"]}
        self.json = {(s, t): r.to_json() for s in SECTION_SETS
                     for t, r in self.details[s].items()}
        dvmovie.cache_clear()


def stamped(call: Call) -> Any:
    """The canned answer, with a header naming the thread it was made on."""
    r = canned_answer(call)
    return dvmovie.Response(r.status, r.body, list(r.headers)
                            + [("X-Thread", str(threading.get_ident()))])


def worker(n: int, want: Expected, variant: str, errors: List[BaseException]) -> None:
    rnd = random.Random(n)
    me = str(threading.get_ident())
    shutdowns = variant == "shutdowns"

    def fetched(call: Callable[[], Any]) -> Any:
        """The call's result, or None where a shutdown of another thread
        left no backend for it."""
        try:
            return call()
        except dvmovie.NoBackendError as e:
            if not shutdowns:
                raise
            assert e.error_text == "no IO backend set" and dvmovie.last_http_status() == 0
            return None

    def check_status(requested: bool) -> None:
        assert dvmovie.last_error() == ""
        assert dvmovie.last_http_status() in ((200,) if requested else (0, 200))
        if variant == "python":
            # Headers are those of this thread's own last request.
            assert dvmovie.last_response_header("X-Thread") in ((me,) if requested
                                                                 else (None, me))

    ops: List[Callable[[], None]] = []

    def basic() -> None:
        t = rnd.choice(TITLES)
        r = fetched(lambda: dvmovie.get_basic(t))
        if r is not None:
            assert r == want.basic[t]
            check_status(False)

    def detail() -> None:
        t = rnd.choice(TITLES)
        r = fetched(lambda: dvmovie.get_detail(t))
        if r is not None:
            # The cache may hold a copy a batch of other sections stored.
            assert any(r == want.details[s][t] for s in SECTION_SETS), t
            check_status(False)

    def basics() -> None:
        ids = rnd.sample(TITLES, 3)
        r = fetched(lambda: dvmovie.get_basics(ids))
        if r is not None:
            # Each batch is answered with every title of the canned file:
            # as many copies as the ceiling in force made batches.
            k = len(r) // len(want.basics)
            assert k in (1, 2) and r == want.basics * k
            check_status(True)

    def details() -> None:
        ids = rnd.sample(TITLES, rnd.randint(1, len(TITLES)))
        s = rnd.choice(SECTION_SETS)
        r = fetched(lambda: dvmovie.get_details(ids, s))
        if r is not None:
            assert r == [want.details[s][t] for t in ids]
            assert r[0].to_json() == want.json[s, ids[0]]
            check_status(True)

    def translations() -> None:
        r = fetched(lambda: dvmovie.get_translations(TITLES))
        if r is not None:
            assert r == want.translations
            check_status(True)

    def is_movie() -> None:
        t = rnd.choice(list(want.movie))
        r = fetched(lambda: dvmovie.is_movie(t))
        if r is not None:
            assert r is want.movie[t]
            check_status(True)

    def failing() -> None:
        try:
            dvmovie.get_basic(MISSING)
        except dvmovie.DvmovieError as e:
            if shutdowns and isinstance(e, dvmovie.NoBackendError):
                return
            assert e.http_status == 404 == dvmovie.last_http_status()
            assert e.error_text == dvmovie.last_error() != ""
            if variant == "python":
                assert e.response_header("X-Thread") == me
        else:
            raise AssertionError("%s was fetched" % MISSING)

    def cache() -> None:
        t = rnd.choice(TITLES)
        state = dvmovie.cache_state(t)
        assert state.present or not (state.basic_fresh or state.detail_fresh)
        rnd.choice([lambda: dvmovie.cache_invalidate(t), dvmovie.cache_clear, lambda: None])()

    def configuration() -> None:
        dvmovie.set_batch_ceiling(rnd.choice([0, 2, 3, 5]))
        assert dvmovie.batch_ceiling() in (24, 2, 3, 5)
        dvmovie.set_parallel(rnd.choice([0, 1, 4]))
        assert dvmovie.parallel() in (16, 1, 4)
        dvmovie.set_cache_ttl(rnd.choice([0, 3600]), 3600)
        dvmovie.set_cache_limit(rnd.choice([0, 100]))

    def backend() -> None:
        if variant == "shutdowns":
            rnd.choice([dvmovie.shutdown, lambda: dvmovie.use_canned(CANNED),
                        lambda: dvmovie.set_backend(dvmovie.CannedBackend(CANNED))])()
            if rnd.random() < 0.5:
                dvmovie.use_canned(CANNED)
        elif variant == "native":
            dvmovie.use_canned(CANNED)
        installed = dvmovie.installed_backend()
        assert installed is None or isinstance(installed, (dvmovie.CannedBackend,
                                                           RecordingBackend))

    ops = [basic, detail, basics, details, translations, is_movie, failing, cache,
           configuration, backend]
    try:
        for k in range(ROUNDS):
            ops[(n + k) % len(ops)]()
            rnd.choice(ops)()
    except BaseException as e:  # noqa: BLE001 - reported by the test
        errors.append(e)


@pytest.mark.parametrize("variant", ["native", "python", "shutdowns"])
def test_threads_mixing_every_operation(variant: str) -> None:
    if variant == "python":
        dvmovie.set_backend(RecordingBackend(stamped))
    want = Expected()
    errors: List[BaseException] = []
    threads = [threading.Thread(target=worker, args=(n, want, variant, errors))
               for n in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"
    if errors:
        raise errors[0]
    # Afterwards one thread alone gets what it got before.
    dvmovie.set_cache_limit(0, 0)
    dvmovie.use_canned(CANNED)
    dvmovie.cache_clear()
    assert dvmovie.get_details(TITLES) == list(want.details[S.ALL].values())


def test_status_is_each_threads_own() -> None:
    dvmovie.set_backend(RecordingBackend(stamped))
    ready = threading.Barrier(2)
    seen: Dict[str, Tuple[int, str, Any]] = {}

    def run(name: str, call: Callable[[], Any]) -> None:
        try:
            call()
        except dvmovie.DvmovieError:
            pass
        ready.wait()  # both fetched before either reads
        ready.wait()
        seen[name] = (dvmovie.last_http_status(), dvmovie.last_error(),
                      dvmovie.last_response_header("X-Thread"))

    a = threading.Thread(target=run, args=("a", lambda: dvmovie.get_basic(MISSING)))
    b = threading.Thread(target=run, args=("b", lambda: dvmovie.get_basic(TITLES[0])))
    for t in (a, b):
        t.start()
    for t in (a, b):
        t.join(60)
    assert seen["a"][:2] == (404, "HTTP 404") and seen["b"][:2] == (200, "")
    assert seen["a"][2] == str(a.ident) and seen["b"][2] == str(b.ident)
    # A thread that fetched nothing has nothing.
    out: List[Any] = []
    t = threading.Thread(target=lambda: out.append((dvmovie.last_http_status(),
                                                    dvmovie.last_error(),
                                                    dvmovie.last_response_headers())))
    t.start()
    t.join(60)
    assert out == [(0, "", ())]
