"""Prints the senders, subjects and text of every message in an mbox,
decoding ISO-2022-KR bodies and encoded words (=?ISO-2022-KR?B?...?=) with
the iso2022_kr_icv codec.

Usage: python3 read_mbox.py ARCHIVE.mbox [default|compat32]

icv.install() makes the standard names of the charset (ISO-2022-KR,
csISO2022KR) resolve to the codec, so the email package decodes with it
under either policy: email.policy.default decodes headers and bodies
itself; under compat32 (mailbox's own) this program does, by the names the
messages give.
"""
import email
import email.header
import email.policy
import mailbox
import sys

import icv

icv.install()


def header_text(msg, name, policy):
    """A header's text, its encoded words decoded."""
    value = msg[name]
    if value is None:
        return ""
    if policy is not email.policy.compat32:
        return str(value)
    words = []
    for chunk, charset in email.header.decode_header(str(value)):
        words.append(chunk if isinstance(chunk, str) else chunk.decode(charset or "us-ascii", "replace"))
    return "".join(words)


def body_text(part, policy):
    """A text part's body after its transfer encoding, decoded."""
    if policy is not email.policy.compat32:
        return part.get_content()
    data = part.get_payload(decode=True) or b""
    return data.decode(part.get_content_charset() or "us-ascii", "replace")


def main(path, policy_name="default"):
    policy = getattr(email.policy, policy_name)
    factory = None
    if policy is not email.policy.compat32:
        factory = lambda f: email.message_from_binary_file(f, policy=policy)  # noqa: E731
    for number, msg in enumerate(mailbox.mbox(path, factory=factory, create=False)):
        print("message %d" % number)
        print("From: " + header_text(msg, "From", policy))
        print("Subject: " + header_text(msg, "Subject", policy))
        for part in msg.walk():
            if part.get_content_maintype() == "text":
                print(body_text(part, policy), end="")
        print()


if __name__ == "__main__":
    main(*sys.argv[1:3])
