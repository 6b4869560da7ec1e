"""The record classes as values: absent fields, lists, immutability, equality,
copies that outlive the library's lists, dicts, the library's JSON export of
records made by hand, and pickling."""

from __future__ import annotations

import copy
import dataclasses
import json
import math
import pickle
import threading
from typing import Any, List

import pytest

import dvmovie
from conftest import TITLES, RecordingBackend


def answering(body: bytes) -> RecordingBackend:
    return RecordingBackend(lambda call: dvmovie.Response(200, body))


def test_absent_fields_are_none_and_lists_empty() -> None:
    dvmovie.set_backend(answering(b'{"imDbId":"tt1"}'))
    b = dvmovie.get_basic("tt1")
    assert (b.imdb_id, b.title, b.tagline, b.plot, b.poster_url, b.picture_url) == \
        ("tt1", None, None, None, None, None)
    # 0 is a value and stays a number; -1 and NaN mark absence.
    assert (b.id, b.year, b.duration, b.is_tv) == (0, None, None, None)
    assert (b.directors, b.genres, b.ratings) == ((), (), ())
    d = dvmovie.get_detail("tt1")
    assert (d.start_year, d.end_year, d.runtime, d.is_tv, d.imdb_rating) == \
        (None, None, None, None, None)
    assert d.id == 0
    assert all(getattr(d, n) == () for n in ("cast", "pictures", "providers", "videos",
                                              "related"))


def test_numbers_and_flags_read_as_the_service_sent_them() -> None:
    dvmovie.set_backend(answering(
        b'{"imDbId":"tt2","id":0,"year":0,"duration":-2,"isTVShow":true,"imDbRating":0,'
        b'"startYear":2147483647,"posterUrl":"N/A","ratings":{"a":1.5}}'))
    b = dvmovie.get_basic("tt2")
    assert (b.id, b.year, b.duration, b.is_tv, b.poster_url) == (0, 0, -2, True, "")
    assert b.ratings == (dvmovie.Rating("a", 1.5),)
    d = dvmovie.get_detail("tt2")
    assert d.imdb_rating == 0.0 and d.start_year == 2 ** 31 - 1 and d.is_tv is True


def test_records_outlive_the_lists_they_were_copied_from() -> None:
    first = dvmovie.get_details(TITLES)
    # Nothing read yet: the next fetch empties the library's lists.
    dvmovie.shutdown()
    dvmovie.use_stub()
    with pytest.raises(dvmovie.TransportError):
        dvmovie.get_details(TITLES)
    assert [r.imdb_id for r in first] == TITLES
    assert first[0].cast[0].name == "Tim Robbins"
    assert first[0].title == "The Shawshank Redemption"


def test_records_are_frozen_values() -> None:
    a = dvmovie.get_detail("tt0468569")
    dvmovie.cache_clear()
    b = dvmovie.get_detail("tt0468569")
    other = dvmovie.get_detail("tt0111161")
    assert a == b and hash(a) == hash(b) and repr(a) == repr(b)
    assert a != other
    assert "title='The Dark Knight'" in repr(a)
    for r, name in ((a, "title"), (a.cast[0], "name"), (a.pictures[0], "w")):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(r, name, None)
    assert isinstance(a.cast, tuple) and isinstance(a.related, tuple)
    with pytest.raises(AttributeError):
        a.no_such_field  # noqa: B018 - the lookup is the test
    # dataclasses' own functions see the fields.
    assert dataclasses.replace(a, title="x").title == "x"
    assert dataclasses.asdict(a)["cast"][0]["role"] == a.cast[0].role
    assert [f.name for f in dataclasses.fields(a)][:3] == ["imdb_id", "title", "original_title"]


def test_to_dict_is_plain_data() -> None:
    d = dvmovie.get_detail("tt0111161").to_dict()
    again = json.loads(json.dumps(d))
    assert again == d
    assert d["cast"][0] == {"name": "Tim Robbins", "id": "nm0000209",
                            "poster": "https://img.dvmovie.example.com/person/nm0000209.jpg",
                            "role": "Andy Dufresne", "birthday": "1958-10-16"}
    assert d["end_year"] is None and d["related"] == ["tt0068646", "tt0110912", "tt0468569"]
    t = dvmovie.get_translations(["tt0111161"])[0].to_dict()
    assert t["items"][0]["lang"] == "zh"


@pytest.mark.parametrize("kind", ["basic", "detail"])
def test_the_export_of_a_record_made_by_hand(kind: str) -> None:
    fetched = dvmovie.get_basic("tt0903747") if kind == "basic" else \
        dvmovie.get_detail("tt0903747")
    made = type(fetched)(**{f.name: getattr(fetched, f.name)
                            for f in dataclasses.fields(fetched)})
    assert made == fetched and made.to_json() == fetched.to_json()
    assert json.loads(made.to_json())["imDbId"] == "tt0903747"
    # Absent numbers export as the library writes them.
    blank = dataclasses.replace(made, **({"year": None, "is_tv": None} if kind == "basic"
                                         else {"start_year": None, "imdb_rating": None}))
    exported = json.loads(blank.to_json())
    if kind == "basic":
        assert exported["year"] == -1 and exported["isTVShow"] is None
    else:
        assert exported["startYear"] == -1 and exported["imDbRating"] is None
    # Texts the library would cut or could not take are refused.
    for bad in ("a\0b", "a\ud800"):
        with pytest.raises(ValueError):
            dataclasses.replace(made, title=bad).to_json()


def test_four_byte_characters_survive_the_export() -> None:
    r = dvmovie.BasicRecord("tt1", "\U0001F3AC Film", None, None, None, None, 7, 2001, None,
                            False, ("A\u00e9",), (), (dvmovie.Rating("x", math.pi),))
    e = json.loads(r.to_json())
    assert e["title"] == "\U0001F3AC Film" and e["directors"] == ["A\u00e9"]
    assert e["ratings"] == {"x": pytest.approx(math.pi, rel=1e-5)}


def test_records_pickle_and_copy_as_their_values() -> None:
    basics = dvmovie.get_basics(TITLES)
    details = dvmovie.get_details(TITLES[:2])
    sets = dvmovie.get_translations(TITLES[:1])
    for r in basics + details + sets:
        assert pickle.loads(pickle.dumps(r)) == r
        assert copy.copy(r) == r and copy.deepcopy(r) == r
    assert pickle.loads(pickle.dumps(details[0].cast[0])) == details[0].cast[0]


def test_fields_are_read_once_by_whichever_thread_comes_first() -> None:
    from dvmovie._records import RAW
    want = [r.to_dict() for r in dvmovie.get_details(TITLES)]
    fresh = dvmovie.get_details(TITLES)
    assert all(RAW in vars(r) for r in fresh)
    got: List[Any] = []
    start = threading.Barrier(8)

    def read() -> None:
        start.wait()
        got.append([r.to_dict() for r in fresh])

    threads = [threading.Thread(target=read) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert got == [want] * 8
    # Every field read: the copy is gone, the values stay.
    assert not any(RAW in vars(r) for r in fresh)
    assert [r.to_dict() for r in fresh] == want
