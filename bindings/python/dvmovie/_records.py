"""The records a fetch returns: frozen dataclasses of every record and element
type, with the fields of the library's structs in their order and under
their C names.

Absent values are explicit: a text the library holds as NULL is None; the
numbers the library marks absent with -1 (years, durations) or NaN (the IMDb
rating) are None; ``is_tv`` is True, False or None. The numbers whose absent
value is 0 (ids, sizes, priorities, widths) stay ``int``, since 0 is also a
value the service may send. Lists are tuples, never None: empty when the
answer had none or its section was not fetched.

A record a fetch returns keeps the bytes it copied from the library and
decodes each field the first time it is read (a list's elements all at
once), so a fetch builds no object that is never looked at; once every field
has been read, the copy is let go. Texts are
decoded as UTF-8, invalid bytes as U+FFFD. Records are immutable, compare
and hash by their fields, and pickle as their values.
"""

from __future__ import annotations

from dataclasses import dataclass, fields
from typing import Any, Dict, Optional, Tuple

__all__ = [
    "Rating", "BasicRecord", "CastMember", "Picture", "Provider", "Video", "DetailRecord",
    "TranslationItem", "Translation",
]

# The key of a fetched record's copied bytes in its __dict__.
RAW = "_dvmovie_raw"


def _plain(v: Any) -> Any:
    if isinstance(v, tuple):
        return [_plain(e) for e in v]
    if isinstance(v, _Value):
        return v.to_dict()
    return v


class _Value:
    """What every record and element type has besides its fields."""

    __slots__ = ()

    def to_dict(self) -> Dict[str, Any]:
        """The fields as a dict, in field order, under their names: lists as
        lists, their elements as dicts; ready for :func:`json.dumps`."""
        return {f.name: _plain(getattr(self, f.name)) for f in fields(self)}

    def __reduce__(self) -> Any:
        return (type(self), tuple(getattr(self, f.name) for f in fields(self)))


class _Record(_Value):
    """A record type: a fetched one reads its fields on first use."""

    __slots__ = ()
    # Set by _layout for each record type: field name -> reader of the raw copy.
    _dvmovie_readers: Dict[str, Any] = {}

    def __getattr__(self, name: str) -> Any:
        # Only for a name the instance does not hold yet: a field of a fetched
        # record that was not read so far. Once every field is read, the copy
        # goes; another thread may have read the last field meanwhile.
        d = self.__dict__
        readers = type(self)._dvmovie_readers
        try:
            raw = d[RAW]
            read = readers[name]
        except KeyError:
            if name in d:
                return d[name]
            raise AttributeError("%r object has no attribute %r"
                                 % (type(self).__name__, name)) from None
        v = read(raw)
        d[name] = v
        if len(d) > len(readers):
            d.pop(RAW, None)
        return v


class _Exported(_Record):
    """A record type the library exports as JSON."""

    __slots__ = ()
    _dvmovie_export: Any = None

    def to_json(self) -> str:
        """The library's own compact JSON export of the record
        (``dvmovie_basic_to_json`` / ``dvmovie_detail_to_json``): the
        service's member names, and for a detail record the sizes of its
        lists rather than their entries.

        :raises ValueError: for a text holding U+0000 or a lone surrogate (a
            record made by hand)
        :raises MemoryError: when the library ran out of memory
        """
        return type(self)._dvmovie_export(self)


@dataclass(frozen=True)
class Rating(_Value):
    """One rating of a basic record."""

    source: Optional[str]
    """The rating source's name, such as ``"imDb"``."""
    value: float
    """The rating."""


@dataclass(frozen=True)
class BasicRecord(_Exported):
    """One title in short form, as :func:`dvmovie.get_basic` and
    :func:`dvmovie.get_basics` read it."""

    imdb_id: Optional[str]
    """The title's IMDb id: the cache key."""
    title: Optional[str]
    """Display title."""
    tagline: Optional[str]
    """Tag line."""
    plot: Optional[str]
    """Plot summary."""
    poster_url: Optional[str]
    """Poster address; "" when the service says it has none."""
    picture_url: Optional[str]
    """Picture address; "" when the service says it has none."""
    id: int
    """The service's numeric id; 0 when absent."""
    year: Optional[int]
    """Year; None when absent."""
    duration: Optional[int]
    """The service's duration value; None when absent."""
    is_tv: Optional[bool]
    """Whether it is a TV show; None when absent."""
    directors: Tuple[str, ...]
    """Director names."""
    genres: Tuple[str, ...]
    """Genre names."""
    ratings: Tuple[Rating, ...]
    """Ratings by source."""


@dataclass(frozen=True)
class CastMember(_Value):
    """One cast member of a detail record."""

    name: Optional[str]
    """The person's name."""
    id: Optional[str]
    """The service's id or name of the person."""
    poster: Optional[str]
    """Picture address."""
    role: Optional[str]
    """Character or role played."""
    birthday: Optional[str]
    """Birth date, as the service writes it."""


@dataclass(frozen=True)
class Picture(_Value):
    """One picture of a detail record."""

    lang: Optional[str]
    """Language code of the picture."""
    url: Optional[str]
    """Address."""
    w: int
    """Width in pixels; 0 when absent."""
    h: int
    """Height in pixels; 0 when absent."""


@dataclass(frozen=True)
class Provider(_Value):
    """One watch provider of a detail record."""

    country: Optional[str]
    """Country code."""
    provider_id: Optional[str]
    """The service's provider id."""
    name: Optional[str]
    """Provider name."""
    logo: Optional[str]
    """Logo address."""
    type: Optional[str]
    """The service's watch type."""
    display_priority: int
    """The service's display priority; 0 when absent."""


@dataclass(frozen=True)
class Video(_Value):
    """One video of a detail record."""

    id: Optional[str]
    """The service's video id."""
    key: Optional[str]
    """The video's key on its site."""
    name: Optional[str]
    """Name."""
    site: Optional[str]
    """Hosting site."""
    type: Optional[str]
    """Kind of video."""
    lang: Optional[str]
    """Language, ISO 639-1."""
    region: Optional[str]
    """Country, ISO 3166-1."""
    size: int
    """The service's size value; 0 when absent."""


@dataclass(frozen=True)
class DetailRecord(_Exported):
    """One title in long form, as :func:`dvmovie.get_detail` and
    :func:`dvmovie.get_details` read it. Its lists hold entries only for the
    sections the fetch asked for (:class:`dvmovie.Section`); a record
    answered from the cache has the sections of the fetch that stored it."""

    imdb_id: Optional[str]
    """The title's IMDb id: the cache key."""
    title: Optional[str]
    """Display title."""
    original_title: Optional[str]
    """Title in the original language."""
    tagline: Optional[str]
    """Tag line."""
    plot: Optional[str]
    """Plot summary."""
    poster_url: Optional[str]
    """Poster address; "" when the service says it has none."""
    picture_url: Optional[str]
    """Picture address; "" when the service says it has none."""
    title_type: Optional[str]
    """The service's title kind."""
    genres: Optional[str]
    """Genres as one text, such as ``"A, B"``."""
    directors: Optional[str]
    """Directors as one text, such as ``"A, B"``."""
    trailer_url: Optional[str]
    """Trailer address."""
    extension1: Optional[str]
    """The service's extension text."""
    logo_base64: Optional[str]
    """Logo as Base64 text, as the service sends it."""
    id: int
    """The service's numeric id; 0 when absent."""
    start_year: Optional[int]
    """First year; None when absent."""
    end_year: Optional[int]
    """Last year (series); None when absent."""
    runtime: Optional[int]
    """Running time in minutes; None when absent."""
    is_tv: Optional[bool]
    """Whether it is a TV show; None when absent."""
    imdb_rating: Optional[float]
    """IMDb rating; None when absent."""
    cast: Tuple[CastMember, ...]
    """Cast members (:attr:`dvmovie.Section.CAST`)."""
    pictures: Tuple[Picture, ...]
    """Pictures (:attr:`dvmovie.Section.PICTURES`)."""
    providers: Tuple[Provider, ...]
    """Watch providers (:attr:`dvmovie.Section.PROVIDERS`)."""
    videos: Tuple[Video, ...]
    """Videos (:attr:`dvmovie.Section.VIDEOS`)."""
    related: Tuple[str, ...]
    """IMDb ids of related titles (:attr:`dvmovie.Section.CAST`)."""


@dataclass(frozen=True)
class TranslationItem(_Value):
    """One translation of a title."""

    title: Optional[str]
    """Translated title."""
    tagline: Optional[str]
    """Translated tag line."""
    plot: Optional[str]
    """Translated plot."""
    directors: Optional[str]
    """Directors as one text."""
    actors: Optional[str]
    """Actors as one text."""
    lang: Optional[str]
    """Language, ISO 639-1."""
    region: Optional[str]
    """Country, ISO 3166-1."""


@dataclass(frozen=True)
class Translation(_Record):
    """The translations of one title, as :func:`dvmovie.get_translations`
    reads them."""

    imdb_id: Optional[str]
    """The title's IMDb id."""
    items: Tuple[TranslationItem, ...]
    """Its translations."""

