"""A Dask LocalCluster decodes a directory of mail with the codec on its
worker processes; every result is icvconv's, byte for byte."""
import os
import subprocess
import sys

import pytest

import mailtext
from conftest import SOURCE_DIR

pytest.importorskip("distributed")

NAME = "iso2022_kr_icv"
EXAMPLE = SOURCE_DIR / "python" / "examples" / "decode_archive.py"


def test_local_cluster_decodes_a_directory(tmp_path, icvconv):
    source = tmp_path / "mail"
    source.mkdir()
    for i in range(10):
        (source / ("%03d.txt" % i)).write_bytes(mailtext.mail_text(30000 + 997 * i, 100 + i).encode(NAME))
    target = tmp_path / "ucs2"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # The run bounds itself (60 s); this bounds a cluster that hangs.
    client = subprocess.Popen([sys.executable, str(EXAMPLE), str(source), str(target)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = client.communicate(timeout=120)
    finally:
        if client.poll() is None:
            client.kill()
            client.communicate()
    assert client.returncode == 0, err.decode(errors="replace")[-3000:]
    lines = [line.split() for line in out.decode().splitlines()]
    assert sorted(n for n, _, _ in lines) == sorted(p.name for p in source.iterdir())
    pids = {int(pid) for _, pid, _ in lines}
    # Worker processes, neither the test nor the client.
    assert not pids & {os.getpid(), client.pid}
    for path in sorted(source.iterdir()):
        assert (target / path.name).read_bytes() == icvconv(path.read_bytes()), path.name
