"""Prints the directory, relative to the prefix given, that this interpreter
imports installed packages from.

Usage: site_dir.py PREFIX
"""
import sys
import sysconfig

prefix = sys.argv[1].rstrip("/") or "/"
version = "%d.%d" % sys.version_info[:2]
if "deb_system" in sysconfig.get_scheme_names():
    # Debian's interpreter: its own packages under /usr, the local
    # administrator's under /usr/local, and the same layout elsewhere.
    print("lib/python3/dist-packages" if prefix == "/usr" else "lib/python%s/dist-packages" % version)
else:
    path = sysconfig.get_path("platlib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    print(path[len(prefix):].lstrip("/") if path.startswith(prefix) else path)
