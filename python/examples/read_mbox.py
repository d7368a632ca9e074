"""Prints the senders, subjects and text of every message in an mbox,
decoding ISO-2022-KR bodies and encoded words (=?ISO-2022-KR?B?...?=) with
the iso2022_kr_icv codec.

Usage: python3 read_mbox.py ARCHIVE.mbox
"""
import email.header
import mailbox
import sys

import icv  # noqa: F401  registers iso2022_kr_icv

# Charset names of mail (lower case) mapped to the codec that decodes them.
CODECS = {"iso-2022-kr": "iso2022_kr_icv", "csiso2022kr": "iso2022_kr_icv"}


def codec_for(charset):
    charset = (charset or "us-ascii").lower()
    return CODECS.get(charset, charset)


def header_text(value):
    """A header's text, its encoded words decoded."""
    if value is None:
        return ""
    words = []
    for chunk, charset in email.header.decode_header(str(value)):
        words.append(chunk if isinstance(chunk, str) else chunk.decode(codec_for(charset), "replace"))
    return "".join(words)


def body_text(part):
    """A text part's body after its transfer encoding, decoded."""
    data = part.get_payload(decode=True) or b""
    return data.decode(codec_for(part.get_content_charset()), "replace")


def main(path):
    for number, msg in enumerate(mailbox.mbox(path, create=False)):
        print("message %d" % number)
        print("From: " + header_text(msg["From"]))
        print("Subject: " + header_text(msg["Subject"]))
        for part in msg.walk():
            if part.get_content_maintype() == "text":
                print(body_text(part), end="")
        print()


if __name__ == "__main__":
    main(sys.argv[1])
