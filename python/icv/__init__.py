"""The ISO-2022-KR codec of the icv conversion modules, for Python.

Importing this package registers the codec ``iso2022_kr_icv`` (also found
as ``iso-2022-kr-icv``) with Python's codec registry::

    import icv
    text = data.decode("iso2022_kr_icv")
    data = text.encode("iso2022_kr_icv", "xmlcharrefreplace")

Every character is converted by the same engine and encodings as the
loadable modules; error handlers get the exact range of each bad
sequence.
"""
import codecs

from . import _icv

__all__ = ["NAME", "ALIASES", "codec_info"]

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
