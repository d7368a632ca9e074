"""The ISO-2022-KR codec of the icv conversion modules, for Python.

Importing this package registers the codec ``iso2022_kr_icv`` (also found
as ``iso-2022-kr-icv``) with Python's codec registry::

    import icv
    text = data.decode("iso2022_kr_icv")
    data = text.encode("iso2022_kr_icv", "xmlcharrefreplace")

Every character is converted by the same engine and encodings as the
loadable modules; error handlers get the exact range of each bad
sequence.

``icv.install()`` makes the standard names of ISO-2022-KR (``iso2022_kr``,
``iso-2022-kr``, ``csISO2022KR``...) find this codec too, in this process,
so that the email package, mailbox and any library that names the charset
use it.
"""
import codecs

from . import _icv

__all__ = ["NAME", "ALIASES", "codec_info", "install", "STANDARD_NAMES"]

NAME = "iso2022_kr_icv"
ALIASES = ("iso2022_kr_icv", "iso-2022-kr-icv")


class Codec(codecs.Codec):
    def encode(self, input, errors="strict"):
        return _icv.encode(input, errors)

    def decode(self, input, errors="strict"):
        return _icv.decode(input, errors)


class IncrementalEncoder(codecs.IncrementalEncoder):
    def __init__(self, errors="strict"):
        super().__init__(errors)
        self._encoder = _icv.Encoder()

    def encode(self, input, final=False):
        return self._encoder.encode(input, final, self.errors)

    def reset(self):
        self._encoder.reset()

    def getstate(self):
        return self._encoder.getstate()

    def setstate(self, state):
        self._encoder.setstate(state)


class IncrementalDecoder(codecs.IncrementalDecoder):
    def __init__(self, errors="strict"):
        super().__init__(errors)
        self._decoder = _icv.Decoder()

    def decode(self, input, final=False):
        return self._decoder.decode(input, final, self.errors)

    def reset(self):
        self._decoder.reset()

    def getstate(self):
        return self._decoder.getstate()

    def setstate(self, state):
        self._decoder.setstate(state)


class StreamWriter(codecs.StreamWriter):
    def __init__(self, stream, errors="strict"):
        super().__init__(stream, errors)
        self._encoder = _icv.Encoder()

    def encode(self, input, errors="strict"):
        return self._encoder.encode(input, False, errors), len(input)

    def reset(self):
        # Puts the output into its initial shift state (SI), so that what
        # was written so far stands alone.
        data = self._encoder.encode("", True, self.errors)
        if data:
            self.stream.write(data)


class _EndWatch:
    """The stream as StreamReader reads it, noting an empty read (the end)."""

    def __init__(self, stream):
        self.stream = stream
        self.ended = False

    def read(self, *args):
        data = self.stream.read(*args)
        self.ended = not data
        return data

    def __getattr__(self, name):
        return getattr(self.stream, name)


class StreamReader(codecs.StreamReader):
    def __init__(self, stream, errors="strict"):
        super().__init__(stream, errors)
        self._decoder = _icv.Decoder()
        self._watch = None

    def read(self, size=-1, chars=-1, firstline=False):
        # At the end of the stream a character cut short is an error (or
        # whatever the handler makes of it), as in one call; the base class
        # does not say when it has reached the end, so its reads are watched.
        stream = self.stream
        self.stream = self._watch = _EndWatch(stream)
        try:
            return super().read(size, chars, firstline)
        finally:
            self.stream = stream
            self._watch = None

    def decode(self, input, errors="strict"):
        final = self._watch is not None and self._watch.ended
        return self._decoder.decode(input, final, errors, False)

    def reset(self):
        super().reset()
        self._decoder.reset()


def codec_info():
    return codecs.CodecInfo(
        name=NAME,
        encode=_icv.encode,
        decode=_icv.decode,
        incrementalencoder=IncrementalEncoder,
        incrementaldecoder=IncrementalDecoder,
        streamreader=StreamReader,
        streamwriter=StreamWriter,
    )


# Python hands search functions the name in lower case with spaces and
# hyphens as underscores.
_LOOKUP_NAMES = frozenset(a.replace("-", "_") for a in ALIASES)


def _search(name):
    if name.lower().replace(" ", "_").replace("-", "_") in _LOOKUP_NAMES:
        return codec_info()
    return None


codecs.register(_search)


def _standard_names():
    """The names under which Python finds its own ISO-2022-KR codec, as
    search functions see them (lower case, spaces and hyphens as
    underscores)."""
    import encodings.aliases

    names = {"iso2022_kr"}
    names.update(alias for alias, module in encodings.aliases.aliases.items() if module == "iso2022_kr")
    return frozenset(n.lower().replace(" ", "_").replace("-", "_") for n in names)


STANDARD_NAMES = _standard_names()
_installed = False


def _search_standard(name):
    if name.lower().replace(" ", "_").replace("-", "_") in STANDARD_NAMES:
        return codec_info()
    return None


def install():
    """Makes the standard names of ISO-2022-KR resolve to this codec in this
    process; calling it again does nothing.

    Python asks its search functions in the order they were registered,
    its own (the encodings package) first, and keeps what they answered in
    two caches. So the search function for the standard names goes before
    the encodings package's (which is unregistered and registered again
    after it; unregistering also empties the interpreter's cache), and the
    encodings package's own cache gets this codec under those names, for
    callers that ask it directly.
    """
    global _installed
    if _installed:
        return
    import encodings

    codecs.unregister(encodings.search_function)
    codecs.register(_search_standard)
    codecs.register(encodings.search_function)
    info = codec_info()
    for name in STANDARD_NAMES:
        encodings._cache[name] = info
    _installed = True
