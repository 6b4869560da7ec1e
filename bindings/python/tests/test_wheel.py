"""The wheel as shipped: what it holds, installed offline into a fresh
virtual environment and used from there with nothing of the build tree in
sight, the README's example run from it, and the same wheel built by pip
through the package's own build backend."""

from __future__ import annotations

import ast
import base64
import hashlib
import os
import re
import subprocess
import sys
import zipfile
from pathlib import Path
from typing import Dict, Iterator, List

import pytest

from conftest import CANNED, ROOT, child_env

PACKAGE = ROOT / "bindings" / "python"
WHEEL_DIR = Path(os.environ.get("DVMOVIE_TEST_WHEEL_DIR") or
                 ROOT / "build" / "release" / "bindings" / "python" / "wheel")
PYTHON = os.environ.get("DVMOVIE_TEST_PYTHON") or sys.executable


def the_wheel() -> Path:
    wheels = sorted(WHEEL_DIR.glob("dvmovie-*.whl"))
    if not wheels:
        pytest.skip("no wheel in %s: build the python_wheel target" % WHEEL_DIR)
    assert len(wheels) == 1, wheels
    return wheels[0]


def plain_env() -> Dict[str, str]:
    """An environment that shows the interpreter nothing of the source or
    build tree."""
    env = child_env()
    for v in ("PYTHONPATH", "DVMOVIE_BUILD_DIR", "PYTHONHOME", "VIRTUAL_ENV"):
        env.pop(v, None)
    return env


def run(args: List[str], cwd: Path, env: Dict[str, str]) -> str:
    p = subprocess.run(args, cwd=str(cwd), env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    assert p.returncode == 0, "%s failed:\n%s\n%s" % (args, p.stdout.decode(), p.stderr.decode())
    return p.stdout.decode("utf-8")


@pytest.fixture(scope="module")
def venv(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Path]:
    """A fresh virtual environment with the wheel installed, offline."""
    d = tmp_path_factory.mktemp("venv")
    env = plain_env()
    run([PYTHON, "-m", "venv", str(d / "env")], d, env)
    py = d / "env" / "bin" / "python"
    run([str(py), "-m", "pip", "install", "--no-index", "--no-deps", "--no-cache-dir",
         "--disable-pip-version-check", str(the_wheel())], d, env)
    yield py


def in_venv(py: Path, program: str, cwd: Path, env: Dict[str, str] = None) -> str:
    e = plain_env() if env is None else env
    # The sanitizer build's libraries want their runtime in the interpreter.
    if os.environ.get("LD_PRELOAD"):
        e["LD_PRELOAD"] = os.environ["LD_PRELOAD"]
    return run([str(py), "-c", program], cwd, e)


def test_the_wheel_holds_the_package_the_titles_and_the_libraries() -> None:
    w = the_wheel()
    assert re.fullmatch(r"dvmovie-0\.1\.0-py3-none-linux_[a-z0-9_]+\.whl", w.name), w.name
    with zipfile.ZipFile(w) as z:
        names = set(z.namelist())
        modules = {"dvmovie/" + f.name for f in (PACKAGE / "dvmovie").glob("*.py")}
        assert modules <= names and "dvmovie/py.typed" in names
        assert {"dvmovie/canned/" + f.name for f in CANNED.glob("*.json")} <= names
        assert "dvmovie/_lib/libdvmovie.so.0" in names
        info = "dvmovie-0.1.0.dist-info/"
        assert {info + n for n in ("METADATA", "WHEEL", "RECORD", "top_level.txt")} <= names
        wheel = z.read(info + "WHEEL").decode()
        assert "Root-Is-Purelib: false" in wheel and "Tag: py3-none-linux_" in wheel
        meta = z.read(info + "METADATA").decode()
        assert "Name: dvmovie\nVersion: 0.1.0\n" in meta and "Requires-Python: >=3.9" in meta
        # Every file is in the RECORD with its digest and size.
        record = {}
        for line in z.read(info + "RECORD").decode().splitlines():
            path, digest, size = line.rsplit(",", 2)
            record[path] = (digest, size)
        assert set(record) == names
        for n in names - {info + "RECORD"}:
            data = z.read(n)
            want = "sha256=" + base64.urlsafe_b64encode(
                hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert record[n] == (want, str(len(data))), n
        # The libraries are executable, the rest is not.
        for i in z.infolist():
            mode = (i.external_attr >> 16) & 0o777
            assert mode == (0o755 if "/_lib/" in i.filename else 0o644), i.filename


def test_the_modules_read_as_python_3_9() -> None:
    for f in sorted((PACKAGE / "dvmovie").glob("*.py")):
        ast.parse(f.read_text(encoding="utf-8"), str(f), feature_version=(3, 9))


def test_installed_offline_it_prints_a_title(venv: Path, tmp_path: Path) -> None:
    out = in_venv(venv, "import dvmovie; print(dvmovie.get_detail('tt0111161').title)",
                  tmp_path)
    assert out == "The Shawshank Redemption\n"


def test_the_installed_package_uses_its_own_libraries_first(venv: Path, tmp_path: Path) -> None:
    # Even with a build tree named, the wheel's own copies are the ones loaded.
    env = plain_env()
    env["DVMOVIE_BUILD_DIR"] = str(ROOT / "build" / "release")
    program = ("import dvmovie, dvmovie._api as a, dvmovie._native as n\n"
               "dvmovie.batch_ceiling()\n"
               "print(a._natives.dir == n.OWN_LIB_DIR, n.OWN_LIB_DIR.parent.parent.name)\n"
               "print(dvmovie.bundled_titles() == n.PACKAGE_DIR / 'canned')\n"
               "import os\n"
               "has_http = (n.OWN_LIB_DIR / n.HTTP_SONAME).exists()\n"
               "print(dvmovie.curl_available() == has_http)\n")
    assert in_venv(venv, program, tmp_path, env).split() == ["True", "site-packages", "True",
                                                              "True"]


def readme_examples() -> List[str]:
    """The README's Python examples, and what it says the first prints."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("## Python: the binding", 1)
    if len(section) < 2:
        pytest.skip("the README has no Python section")
    section = section[1].split("\n## ", 1)
    blocks = re.findall(r"```python\n(.*?)```", section[0], re.S)
    printed = re.search(r"It prints:\n\n((?:    .*\n)+)", section[0])
    assert len(blocks) >= 2 and printed
    return blocks + ["".join(line[4:] + "\n" for line in printed.group(1).splitlines())]


def test_the_readmes_examples_run_as_the_readme_says(venv: Path, tmp_path: Path) -> None:
    examples = readme_examples()
    assert in_venv(venv, examples[0], tmp_path) == examples[-1]
    # The batch lookup over a file of ids, one of which has no record.
    import dvmovie
    ids = ["tt0111161", "tt0000001", "tt0903747"]
    (tmp_path / "ids.txt").write_text("\n".join(ids) + "\n\n", encoding="utf-8")
    want = "".join("%s %s %s %s\n" % (r.imdb_id, r.title, r.start_year,
                                      ", ".join(c.name for c in r.cast[:3]))
                   for r in dvmovie.get_details(ids))
    program = "import sys; sys.argv[1:] = ['ids.txt']\n" + examples[1]
    assert in_venv(venv, program, tmp_path) == want


def test_pip_builds_the_same_wheel_through_the_packages_backend(venv: Path,
                                                                tmp_path: Path) -> None:
    env = plain_env()
    env["DVMOVIE_BUILD_DIR"] = str(Path(os.environ.get("DVMOVIE_BUILD_DIR") or
                                        ROOT / "build" / "release"))
    run([str(venv), "-m", "pip", "wheel", "--no-index", "--no-deps", "--no-cache-dir",
         "--disable-pip-version-check", "-w", str(tmp_path / "out"), str(PACKAGE)],
        tmp_path, env)
    built = list((tmp_path / "out").glob("*.whl"))
    assert [b.name for b in built] == [the_wheel().name]
    with zipfile.ZipFile(built[0]) as a, zipfile.ZipFile(the_wheel()) as b:
        assert sorted(a.namelist()) == sorted(b.namelist())
