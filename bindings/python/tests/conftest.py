"""What the tests of the Python binding share: the bundled data, the dvmovie
client run as a process, the record schema as the library's build prints
it, a scripted Python backend, and a library state set back before every
test."""

from __future__ import annotations

import json
import os
import subprocess
import threading
from pathlib import Path
from typing import Any, Callable, Dict, List, Mapping, NamedTuple, Optional, Tuple

import pytest

import dvmovie

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent.parent
CANNED = Path(os.environ.get("DVMOVIE_TEST_CANNED") or ROOT / "canned")
CLI = os.environ.get("DVMOVIE_TEST_CLI")
SCHEMA_PROGRAM = os.environ.get("DVMOVIE_TEST_SCHEMA")
SANITIZED = bool(os.environ.get("DVMOVIE_TEST_SANITIZED"))
TITLES = ["tt0111161", "tt0068646", "tt0468569", "tt0110912", "tt1375666", "tt0133093",
          "tt0903747"]


@pytest.fixture(autouse=True)
def library_reset() -> Any:
    """Every test starts from the library's defaults, over the bundled data."""
    dvmovie.shutdown()
    dvmovie.set_host(None)
    dvmovie.set_batch_ceiling(0)
    dvmovie.set_parallel(0)
    dvmovie.set_cache_ttl(0, 0)
    dvmovie.set_cache_limit(0, 0)
    dvmovie.use_canned(CANNED)
    yield
    dvmovie.shutdown()


def child_env() -> Dict[str, str]:
    """The environment for a program the tests start: the sanitizer runtime
    preloaded into this interpreter is not for a program that links its own."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


class Run(NamedTuple):
    """What the client printed and how it ended."""

    lines: List[str]
    stderr: str
    exit: int


def cli(*args: str) -> Run:
    """The client run on the bundled data."""
    if not CLI:
        pytest.skip("the dvmovie client is not built")
    p = subprocess.run([CLI, "--canned", str(CANNED)] + list(args), stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env())
    out = p.stdout.decode("utf-8")
    return Run(out.splitlines(), p.stderr.decode("utf-8").strip(), p.returncode)


def answer(name: str) -> Any:
    """A canned answer file, read as JSON."""
    return json.loads((CANNED / name).read_text(encoding="utf-8"))


# MARK: the record schema


class SchemaField(NamedTuple):
    """One field as the library's record schema has it."""

    type: str
    name: str
    kind: str
    absent: float
    offset: int
    count_offset: Optional[int]
    accessor: Optional[str]
    count_accessor: Optional[str]
    key: Optional[str]
    nkey: Optional[str]
    element: Optional[str]
    section: int

    def __str__(self) -> str:
        return "%s.%s" % (self.type, self.name)


class Schema(NamedTuple):
    """The schema program's output: fields by type in order, sizes, and
    member offsets."""

    fields: Dict[str, List[SchemaField]]
    sizes: Dict[str, int]
    members: Dict[Tuple[str, str], int]


_schema: List[Schema] = []


def parse_schema(text: str) -> Schema:
    """The schema program's lines."""
    def dash(s: str) -> Optional[str]:
        return None if s == "-" else s

    fields: Dict[str, List[SchemaField]] = {}
    sizes: Dict[str, int] = {}
    members: Dict[Tuple[str, str], int] = {}
    for line in text.splitlines():
        c = line.split("\t")
        if c[0] == "field":
            f = SchemaField(c[1], c[2], c[3], float(c[4]), int(c[5]),
                            None if c[6] == "-" else int(c[6]), dash(c[7]), dash(c[8]),
                            dash(c[9]), dash(c[10]), dash(c[11]), int(c[12]))
            fields.setdefault(f.type, []).append(f)
        elif c[0] == "size":
            sizes[c[1]] = int(c[2])
        elif c[0] == "member":
            members[(c[1], c[2])] = int(c[3])
    return Schema(fields, sizes, members)


def schema() -> Schema:
    """The record schema of the library's build."""
    if not _schema:
        if not SCHEMA_PROGRAM:
            pytest.skip("the schema program is not built")
        out = subprocess.run([SCHEMA_PROGRAM], check=True, stdout=subprocess.PIPE,
                             env=child_env()).stdout.decode("utf-8")
        _schema.append(parse_schema(out))
    return _schema[0]


# MARK: a scripted backend


class Call(NamedTuple):
    """One request a RecordingBackend was asked."""

    method: str
    url: str
    body: Optional[bytes]
    content_type: Optional[str]


Answer = Any  # a Response, an exception to raise, or a function of the Call giving either


class RecordingBackend(dvmovie.Backend):
    """A Python backend that records its requests and answers each from
    `script`: a function of the Call, or a mapping from the URL's path end
    (such as "GetMovieBasic") to an answer; an exception is raised."""

    def __init__(self, script: Any = None) -> None:
        self.calls: List[Call] = []
        self.script = script
        self.threads: List[int] = []

    def _answer(self, call: Call) -> dvmovie.Response:
        self.calls.append(call)
        self.threads.append(threading.get_ident())
        s = self.script
        if isinstance(s, Mapping):
            path = call.url.split("?")[0].rsplit("/", 1)[-1]
            s = s.get(path, dvmovie.Response(404, b"not found"))
        got = s(call) if callable(s) and not isinstance(s, type) else s
        if isinstance(got, BaseException) or (isinstance(got, type)
                                              and issubclass(got, BaseException)):
            raise got
        return got

    def get(self, url: str) -> dvmovie.Response:
        return self._answer(Call("GET", url, None, None))

    def post(self, url: str, body: bytes, content_type: str) -> dvmovie.Response:
        return self._answer(Call("POST", url, body, content_type))


def canned_answer(call: Any) -> dvmovie.Response:
    """What a server over the bundled data would answer: the basic or detail
    file of the id in the URL, the batch files for POSTs."""
    path = call.url.split("?")[0].rsplit("/", 1)[-1]
    query = dict(p.split("=", 1) for p in call.url.split("?", 1)[1].split("&")) \
        if "?" in call.url else {}
    if path == "IsMovie":
        return dvmovie.Response(200, b"true")
    files: Dict[str, Callable[[], str]] = {
        "GetMovieBasic": lambda: "basic-%s.json" % query.get("imdbId"),
        "GetMovieDetail": lambda: "detail-%s.json" % query.get("imdbId"),
        "GetMovieBasics": lambda: "basics-batch.json",
        "GetMovieTranslations": lambda: "translations-batch.json",
    }
    if path == "GetMovieDetails":
        ids = (call.body or b"").decode().split(",")
        parts = [(CANNED / ("detail-%s.json" % i)).read_bytes() for i in ids
                 if (CANNED / ("detail-%s.json" % i)).exists()]
        return dvmovie.Response(200, b"[" + b",".join(parts) + b"]")
    name = files.get(path)
    if name is None or not (CANNED / name()).exists():
        return dvmovie.Response(404, b"")
    return dvmovie.Response(200, (CANNED / name()).read_bytes(),
                            [("Content-Type", "application/json")])
