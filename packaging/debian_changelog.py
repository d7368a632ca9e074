#!/usr/bin/env python3
"""Writes a package's Debian changelog from the project's CHANGELOG.md.

Usage: debian_changelog.py CHANGELOG.md PACKAGE MAINTAINER OUTPUT.gz VERSION
       debian_changelog.py --check CHANGELOG.md VERSION

Each "## VERSION - YYYY-MM-DD" section of CHANGELOG.md becomes one entry
(newest first, as there) whose "- " items are its change lines; a section
without a date ("## Unreleased") is left out. The newest entry must be
VERSION, the version the packages are labelled with (project() in
CMakeLists.txt): a release whose changes are not written down is refused.
--check only makes that comparison. The output is compressed as Debian
wants it: gzip -9 without a name or a time stamp, so that the same
changelog gives the same bytes.
"""
import datetime
import gzip
import re
import sys
import textwrap

HEADING = re.compile(r"^## +(\S+) +- +(\d{4}-\d{2}-\d{2}) *$")


def entries(text):
    found = []
    current = None
    for line in text.splitlines():
        m = HEADING.match(line)
        if m:
            current = {"version": m.group(1), "date": m.group(2), "items": []}
            found.append(current)
        elif line.startswith("## "):
            # Unreleased: its lines belong to no entry.
            current = None
        elif current is not None:
            if line.startswith("- "):
                current["items"].append(line[2:].strip())
            elif line.startswith("  ") and current["items"]:
                current["items"][-1] += " " + line.strip()
    return found


def debian_changelog(text, package, maintainer):
    out = []
    for e in entries(text):
        out.append("%s (%s) unstable; urgency=medium\n\n" % (package, e["version"]))
        for item in e["items"] or ["Release %s." % e["version"]]:
            out.append(textwrap.fill(item, width=78, initial_indent="  * ", subsequent_indent="    ") + "\n")
        day = datetime.datetime.strptime(e["date"], "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
        out.append("\n -- %s  %s\n\n" % (maintainer, day.strftime("%a, %d %b %Y %H:%M:%S +0000")))
    if not out:
        sys.exit("debian_changelog.py: no '## VERSION - DATE' section in the changelog")
    return "".join(out).rstrip("\n") + "\n"


def check_version(text, version):
    found = entries(text)
    newest = found[0]["version"] if found else None
    if newest != version:
        sys.exit("debian_changelog.py: the newest section of the changelog is %s, not %s (the project's version)"
                 % (newest and "'## %s - %s'" % (newest, found[0]["date"]), version))


def main():
    if sys.argv[1:2] == ["--check"] and len(sys.argv) == 4:
        with open(sys.argv[2], encoding="utf-8") as f:
            check_version(f.read(), sys.argv[3])
        return
    if len(sys.argv) != 6:
        sys.exit(__doc__.split("\n\n")[1])
    source, package, maintainer, output, version = sys.argv[1:6]
    with open(source, encoding="utf-8") as f:
        source_text = f.read()
    check_version(source_text, version)
    text = debian_changelog(source_text, package, maintainer)
    with open(output, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as z:
            z.write(text.encode("utf-8"))


main()
