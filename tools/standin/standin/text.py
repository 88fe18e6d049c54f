"""Percent-decoding and -encoding, and query splitting, written for the
stand-in on its own so that it checks the component instead of repeating it."""


_HEX_DIGITS = b"0123456789abcdefABCDEF"


def percent_decode(data, plus_as_space=True):
    """Decodes %XX escapes (and '+' as a space in query values) into bytes.

    A '%' that is not followed by two hexadecimal digits stays as it is."""
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    out = bytearray()
    i = 0
    n = len(data)
    while i < n:
        c = data[i]
        if (c == 0x25 and i + 2 < n
                and data[i + 1] in _HEX_DIGITS and data[i + 2] in _HEX_DIGITS):
            out.append(int(data[i + 1:i + 3], 16))
            i += 3
        elif c == 0x2B and plus_as_space:
            out.append(0x20)
            i += 1
        else:
            out.append(c)
            i += 1
    return bytes(out)


def parse_query(query):
    """Splits a raw query (bytes) into an ordered list of (name, value bytes).

    Names are decoded to text (latin-1, one character per byte); values stay
    bytes after percent-decoding."""
    pairs = []
    if not query:
        return pairs
    for part in query.split(b"&"):
        if not part:
            continue
        name, sep, value = part.partition(b"=")
        pairs.append((percent_decode(name).decode("latin-1"), percent_decode(value)))
    return pairs


def query_dict(pairs):
    """First occurrence of every name wins."""
    result = {}
    for name, value in pairs:
        result.setdefault(name, value)
    return result


def encode_request_target(raw):
    """Makes bytes safe for a request line: escapes control bytes, blanks,
    '#' and bytes from 0x7f up; keeps '%' escapes already present."""
    out = bytearray()
    for c in raw:
        if c <= 0x20 or c >= 0x7F or c == 0x23:
            out += b"%%%02X" % c
        else:
            out.append(c)
    return bytes(out)


def _percent_encode(text, keep):
    """Percent-encoding of the UTF-8 form: ASCII letters, digits and the
    bytes in keep stay, white space becomes '+', every other byte %XX."""
    out = []
    for c in text.encode("utf-8"):
        if (0x30 <= c <= 0x39) or (0x41 <= c <= 0x5A) or (0x61 <= c <= 0x7A) or c in keep:
            out.append(chr(c))
        elif c in b" \t\n\v\f\r":
            out.append("+")
        else:
            out.append("%%%02X" % c)
    return "".join(out)


def url_encode_all(text):
    """Keeps only ASCII letters and digits (the accelerator form of a segment
    URL). Used only to build convenience URLs for people and demos."""
    return _percent_encode(text, b"")


def url_encode_keep_marks(text):
    """Also keeps '-', '_' and '.' (the encoding of a plain link sent to
    /ruvodownloadbyurl). Convenience URLs only."""
    return _percent_encode(text, b"-_.")
