"""Mail: an mbox with ISO-2022-KR bodies and encoded-word headers, read by
the README's example program (python/examples/read_mbox.py)."""
import base64
import mailbox
import os
import subprocess
import sys

import pytest

import mailtext
from conftest import SOURCE_DIR

NAME = "iso2022_kr_icv"
EXAMPLE = SOURCE_DIR / "python" / "examples" / "read_mbox.py"


def encoded_word(text):
    return "=?ISO-2022-KR?B?%s?=" % base64.b64encode(text.encode(NAME)).decode("ascii")


def message(sender, subject, body, multipart=False):
    head = ("From: %s <kim@example.org>\nTo: lee@example.org\nSubject: %s\nMIME-Version: 1.0\n"
            % (encoded_word(sender), encoded_word(subject) + " (re)"))
    text_part = b"Content-Type: text/plain; charset=ISO-2022-KR\nContent-Transfer-Encoding: 7bit\n\n"
    text_part += body.encode(NAME)
    if not multipart:
        return head.encode("ascii") + text_part
    b64 = base64.encodebytes("UTF-8 \uc608\n".encode("utf-8"))
    return (head.encode("ascii") + b'Content-Type: multipart/mixed; boundary="b1"\n\n--b1\n' + text_part
            + b"\n--b1\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: base64\n\n" + b64
            + b"\n--b1--\n")


@pytest.mark.parametrize("policy", ["default", "compat32"])
def test_mbox_read_by_the_example(tmp_path, icvconv, policy):
    # The example calls icv.install(): under either policy the email package
    # finds this codec by the charset's standard name. A subject of SO 0! SI
    # with no designator first tells the codecs apart: Python's own gives
    # "0!", this one U+AC00.
    path = tmp_path / "archive.mbox"
    box = mailbox.mbox(path)
    expected = []
    no_designator = "=?ISO-2022-KR?B?%s?=" % base64.b64encode(b"\x0e\x30\x21\x0f").decode("ascii")
    box.add(("From: a@example.org\nSubject: %s\nMIME-Version: 1.0\nContent-Type: text/plain; charset=csISO2022KR\n"
             "\nplain\n" % no_designator).encode("ascii"))
    expected.append("message 0\nFrom: a@example.org\nSubject: \uac00\nplain\n\n")
    for i in range(1, 4):
        sender = "\uae40\ucca0\uc218"
        subject = "\ud68c\uc758 %d \uc548\ub0b4" % i
        body = mailtext.mail_text(800, 20 + i).replace("\nFrom ", "\nfrom ")
        box.add(message(sender, subject, body, multipart=(i == 3)))
        text = "message %d\nFrom: %s <kim@example.org>\nSubject: %s (re)\n%s" % (i, sender, subject, body)
        if i == 3:
            text += "UTF-8 \uc608\n"  # the newline before a boundary is the boundary's
        expected.append(text + "\n")
        # The body bytes as the modules decode them.
        assert icvconv(body.encode(NAME)) == body.encode("utf-16-le")
    box.close()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, str(EXAMPLE), str(path), policy], capture_output=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode("utf-8") == "".join(expected)
