"""Every operation on the bundled canned data, each record compared field by
field with what the dvmovie client prints for the same request (its whole
records: every field with an accessor), with the library's own export, and
with the canned answer for the few fields that have neither."""

from __future__ import annotations

import json
import time
from typing import Any, Dict

import pytest

import dvmovie
from conftest import CANNED, TITLES, SchemaField, answer, cli, schema

# The fields without an accessor, by the answer member each is read from, and
# the answer's list of each element type.
ANSWER_MEMBERS = {
    ("dv_detail", "logo_base64"): "logoBase64",
    ("dv_provider", "provider_id"): "providerId",
    ("dv_provider", "display_priority"): "displayPriority",
    ("dv_video", "id"): "id",
    ("dv_video", "lang"): "iso_639_1",
    ("dv_video", "region"): "iso_3166_1",
    ("dv_video", "size"): "size",
    ("dv_trans_item", "directors"): "directors",
    ("dv_trans_item", "actors"): "actors",
}
ANSWER_LISTS = {"dv_cast": "casts", "dv_picture": "pictures", "dv_provider": "watchProviders",
                "dv_video": "videos", "dv_trans_item": "items"}
# The client prints translation sets under the service's member names.
PRINTED_TRANSLATION = {"imdb_id": "imDbId", "items": "items"}
PRINTED_ITEM = {"title": "title", "tagline": "tagLine", "plot": "plot", "lang": "iso_639_1",
                "region": "iso_3166_1"}


def expected(f: SchemaField, printed: Any) -> Any:
    """The Python value of what the client printed for field `f`: absent
    numbers are -1 there (null for NaN), None here."""
    if f.kind == "int" and f.absent != 0 and printed == f.absent:
        return None
    return printed


def check_printed(value: Any, type_name: str, printed: Dict[str, Any],
                  names: Dict[str, str] = None, element_names: Dict[str, str] = None) -> None:
    """A record or element against the client's whole record: every field it
    prints, and nothing it prints left unchecked."""
    checked = []
    for f in schema().fields[type_name]:
        key = names.get(f.name) if names is not None else f.name
        if key is None or (f.kind not in ("list", "texts") and f.accessor is None):
            continue
        checked.append(key)
        got = getattr(value, f.name)
        where = "%s of %s" % (f, getattr(value, "imdb_id", type_name))
        if f.kind == "list":
            assert isinstance(got, tuple), where
            assert len(got) == len(printed[key]), where
            for e, p in zip(got, printed[key]):
                check_printed(e, f.element, p, element_names)
        elif f.kind == "texts":
            assert got == tuple(printed[key]), where
        else:
            assert got == expected(f, printed[key]), where
            if f.kind == "tri":
                assert got is None or isinstance(got, bool), where
    assert sorted(checked) == sorted(printed), "the client prints fields not checked"


def member(answer_object: Dict[str, Any], name: str) -> Any:
    """A member of an answer object; translation sets and items also have a
    second name, capitalised, which the library reads when the first is
    missing."""
    if name in answer_object:
        return answer_object[name]
    return answer_object.get(name[0].upper() + name[1:], answer_object.get(name.upper()))


def check_answer(value: Any, type_name: str, answer_object: Dict[str, Any]) -> None:
    """The fields that have neither accessor nor export member, against the
    answer they were read from, and so for every element of the lists."""
    for f in schema().fields[type_name]:
        name = ANSWER_MEMBERS.get((type_name, f.name))
        if name is not None:
            want = member(answer_object, name)
            if f.kind == "int":
                want = 0 if want is None else int(want)
            assert getattr(value, f.name) == want, str(f)
        if f.kind == "list" and f.element in ANSWER_LISTS:
            elements = member(answer_object, ANSWER_LISTS[f.element]) or []
            got = getattr(value, f.name)
            assert len(got) == len(elements), str(f)
            for e, a in zip(got, elements):
                check_answer(e, f.element, a)


def test_every_field_has_a_witness() -> None:
    unwitnessed = [str(f) for fields in schema().fields.values() for f in fields
                   if f.kind not in ("list", "texts") and f.accessor is None
                   and (f.type, f.name) not in ANSWER_MEMBERS]
    assert unwitnessed == []


@pytest.mark.parametrize("imdb_id", TITLES)
def test_basic_records_are_the_clients(imdb_id: str) -> None:
    r = dvmovie.get_basic(imdb_id)
    run = cli("basic", imdb_id)
    assert run.exit == 0, run.stderr
    assert len(run.lines) == 1
    check_printed(r, "dv_basic", json.loads(run.lines[0]))
    assert [r.to_json()] == cli("basic", imdb_id, "--export").lines
    assert r.imdb_id == imdb_id
    assert dvmovie.last_http_status() == 200
    assert dvmovie.last_error() == ""


@pytest.mark.parametrize("imdb_id", TITLES)
def test_detail_records_are_the_clients(imdb_id: str) -> None:
    r = dvmovie.get_detail(imdb_id)
    run = cli("detail", imdb_id)
    assert run.exit == 0, run.stderr
    check_printed(r, "dv_detail", json.loads(run.lines[0]))
    assert [r.to_json()] == cli("detail", imdb_id, "--export").lines
    check_answer(r, "dv_detail", answer("detail-%s.json" % imdb_id))


@pytest.mark.parametrize("section", [dvmovie.Section.CAST, dvmovie.Section.PICTURES,
                                     dvmovie.Section.PROVIDERS, dvmovie.Section.VIDEOS])
def test_a_section_reads_its_lists_only(section: dvmovie.Section) -> None:
    imdb_id = "tt0111161"  # has entries in every list
    r = dvmovie.get_detail(imdb_id, "de-DE", section)
    run = cli("detail", imdb_id, "--lang", "de-DE", "--sections", section.name.lower())
    check_printed(r, "dv_detail", json.loads(run.lines[0]))
    assert bool(r.cast) == bool(r.related) == (section is dvmovie.Section.CAST)
    assert bool(r.pictures) == (section is dvmovie.Section.PICTURES)
    assert bool(r.providers) == (section is dvmovie.Section.PROVIDERS)
    assert bool(r.videos) == (section is dvmovie.Section.VIDEOS)
    # A cached copy holds the sections of the fetch that stored it.
    assert dvmovie.get_detail(imdb_id, None, dvmovie.Section.ALL) == r


def test_sections_combine_and_come_as_iterables_too() -> None:
    s = dvmovie.Section
    a = dvmovie.get_detail("tt0468569", sections=s.CAST | s.VIDEOS)
    dvmovie.cache_clear()
    b = dvmovie.get_detail("tt0468569", sections=[s.VIDEOS, s.CAST])
    assert a == b and a.cast and a.videos and not a.pictures and not a.providers
    dvmovie.cache_clear()
    assert dvmovie.get_detail("tt0468569", sections=s(0)) == dvmovie.get_details(
        ["tt0468569"])[0]


def test_batches_are_the_clients() -> None:
    basics = dvmovie.get_basics(TITLES)
    run = cli("basics", *TITLES)
    assert len(basics) == len(run.lines)
    for r, line in zip(basics, run.lines):
        check_printed(r, "dv_basic", json.loads(line))
    assert [r.to_json() for r in basics] == cli("basics", "--export", *TITLES).lines

    details = dvmovie.get_details(iter(TITLES))  # any iterable
    run = cli("details", *TITLES)
    assert len(details) == len(run.lines) == len(TITLES)
    for r, line in zip(details, run.lines):
        check_printed(r, "dv_detail", json.loads(line))
    # Batches of two make four requests and the same records.
    dvmovie.set_batch_ceiling(2)
    assert dvmovie.batch_ceiling() == 2
    assert dvmovie.get_details(TITLES, dvmovie.Section(0)) == details
    # Every record went into the cache.
    assert all(dvmovie.cache_state(i).detail_fresh for i in TITLES)


def test_translations_are_the_clients() -> None:
    sets = dvmovie.get_translations(TITLES[:3])
    run = cli("translations", *TITLES[:3])
    assert len(sets) == len(run.lines) > 0
    file_sets = answer("translations-batch.json")
    for t, line, a in zip(sets, run.lines, file_sets):
        check_printed(t, "dv_trans", json.loads(line), PRINTED_TRANSLATION, PRINTED_ITEM)
        check_answer(t, "dv_trans", a)
    assert [t.imdb_id for t in dvmovie.get_translations(TITLES[:1], "de", "DE")] == \
        [json.loads(line)["imDbId"] for line in
         cli("translations", TITLES[0], "--part1", "de", "--part2", "DE").lines]


@pytest.mark.parametrize("imdb_id", ["tt0111161", "tt9999999", "tt90000000001"])
def test_is_movie_is_the_clients_answer(imdb_id: str) -> None:
    assert cli("is-movie", imdb_id).lines == [json.dumps(dvmovie.is_movie(imdb_id))]


def test_failures_carry_the_clients_message() -> None:
    # A title without a canned file: the canned backend's 404.
    with pytest.raises(dvmovie.TransportError) as got:
        dvmovie.get_basic("tt0000001")
    e = got.value
    run = cli("basic", "tt0000001")
    assert run.exit == 10 + e.code
    assert e.code is dvmovie.ResultCode.TRANSPORT
    assert run.stderr == "dvmovie: %s (status %d)" % (e.error_text, e.http_status)
    assert e.http_status == 404 == dvmovie.last_http_status()
    assert e.error_text == str(e) == dvmovie.last_error()
    assert e.partial_results == [] and e.__cause__ is None

    refusals = [
        (lambda: dvmovie.get_basic(None), "imdb_id required"),
        (lambda: dvmovie.get_detail(""), "imdb_id required"),
        (lambda: dvmovie.is_movie(None), "imdb_id required"),
        (lambda: dvmovie.get_details([]), "ids required"),
        (lambda: dvmovie.get_basics(None), "ids required"),
        (lambda: dvmovie.get_translations(None), "ids required"),
    ]
    for call, message in refusals:
        with pytest.raises(dvmovie.ArgumentError) as got:
            call()
        assert (got.value.code, str(got.value), got.value.http_status) == \
            (dvmovie.ResultCode.ARG, message, 0)

    dvmovie.shutdown()
    with pytest.raises(dvmovie.NoBackendError) as got:
        dvmovie.is_movie("tt0111161")
    assert got.value.error_text == "no IO backend set"
    assert got.value.http_status == 0 and got.value.headers == ()
    # Every code has its class, all DvmovieErrors.
    assert isinstance(got.value, dvmovie.DvmovieError)


def test_the_cache_answers_until_it_is_emptied() -> None:
    i = "tt0110912"
    assert dvmovie.cache_state(i) == (False, False, False)
    basic = dvmovie.get_basic(i)
    assert dvmovie.cache_state(i) == dvmovie.CacheState(True, True, False)
    detail = dvmovie.get_detail(i)
    assert dvmovie.cache_state(i) == (True, True, True)

    # Without a working backend the cache still answers, with equal records.
    dvmovie.use_stub()
    assert dvmovie.get_basic(i, "fr-FR") == basic
    assert dvmovie.get_detail(i) == detail
    assert dvmovie.last_http_status() == 0

    dvmovie.cache_invalidate(i)
    assert dvmovie.cache_state(i) == (False, False, False)
    with pytest.raises(dvmovie.TransportError) as got:
        dvmovie.get_basic(i)
    assert got.value.error_text == \
        "transport: stub IO: not implemented (plug in platform backend)"

    dvmovie.use_canned(CANNED)
    dvmovie.get_basics(TITLES)
    dvmovie.cache_clear()
    assert not any(dvmovie.cache_state(t).present for t in TITLES)
    assert dvmovie.cache_state(None) == (False, False, False)
    dvmovie.cache_invalidate(None)


def test_lifetimes_expire_cached_copies() -> None:
    dvmovie.set_cache_ttl(1, 0)
    dvmovie.get_basic("tt0111161")
    dvmovie.get_detail("tt0111161")
    time.sleep(2.1)
    # The basic copy outlived its second; 0 keeps the detail copy for ever.
    assert dvmovie.cache_state("tt0111161") == (True, False, True)
    for bad in (2 ** 31, -2 ** 31 - 1):
        with pytest.raises(ValueError):
            dvmovie.set_cache_ttl(bad, 0)


def test_the_cache_limit_keeps_the_most_recent() -> None:
    dvmovie.set_cache_limit(max_entries=2)
    dvmovie.get_basics(TITLES)
    assert [dvmovie.cache_state(t).present for t in TITLES] == [False] * 5 + [True] * 2
    # A hit makes an entry the most recent.
    dvmovie.get_basic(TITLES[5])
    dvmovie.get_basic(TITLES[0])
    assert [t for t in TITLES if dvmovie.cache_state(t).present] == [TITLES[0], TITLES[5]]
    dvmovie.set_cache_limit()
    dvmovie.get_basics(TITLES)
    assert all(dvmovie.cache_state(t).present for t in TITLES)
    with pytest.raises(ValueError):
        dvmovie.set_cache_limit(-1)


def test_configuration_reads_back() -> None:
    assert dvmovie.batch_ceiling() == 24
    dvmovie.set_batch_ceiling(5)
    assert dvmovie.batch_ceiling() == 5
    dvmovie.set_batch_ceiling(0)
    assert dvmovie.batch_ceiling() == 24
    assert dvmovie.parallel() == 16
    dvmovie.set_parallel(3)
    assert dvmovie.parallel() == 3
    for setter in (dvmovie.set_batch_ceiling, dvmovie.set_parallel):
        with pytest.raises(ValueError):
            setter(-1)
        with pytest.raises(TypeError):
            setter(True)
    # The canned backend reports no headers.
    dvmovie.get_basic("tt0111161")
    assert dvmovie.last_response_headers() == ()
    assert dvmovie.last_response_header("Content-Type") is None
    assert dvmovie.last_response_header(None) is None
    assert dvmovie.version() == dvmovie.__version__


def test_the_bundled_titles_answer_by_default() -> None:
    dvmovie.shutdown()
    dvmovie.use_bundled_titles()
    assert dvmovie.get_detail("tt0111161").title == "The Shawshank Redemption"
    assert (dvmovie.bundled_titles() / "detail-tt0111161.json").is_file()
    assert isinstance(dvmovie.installed_backend(), dvmovie.CannedBackend)
    with pytest.raises(NotADirectoryError):
        dvmovie.use_canned(CANNED / "no-such-directory")
    with pytest.raises(ValueError):
        dvmovie.use_canned("x" * 512)
    # What was installed before stays.
    assert dvmovie.get_basic("tt0068646").title == "The Godfather"
