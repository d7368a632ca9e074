#!/usr/bin/env python3
"""icvconv --help, the man page and the options that icvconv takes agree.

Usage: help_test.py ICVCONV MAN_PAGE SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ICVCONV, MAN_PAGE, SOURCE = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def fail(name, detail):
    failures.append(name)
    print(f"FAIL: {name}: {detail}", file=sys.stderr)


def words(text):
    return " ".join(text.split())


def help_entries(text):
    """Option term -> description, from the Options section of --help."""
    entries = {}
    section = re.search(r"^Options:\n(.*?)\n\n", text, re.S | re.M)
    if section is None:
        return entries
    term = None
    for line in section.group(1).splitlines():
        m = re.match(r"  (\s*-\S.*?)(?:\s{2,}(.*))?$", line)
        if m and line.lstrip().startswith("-") and not line.startswith(" " * 10):
            term = m.group(1).strip()
            entries[term] = m.group(2) or ""
        elif term is not None:
            entries[term] += " " + line.strip()
    return {t: words(d) for t, d in entries.items()}


def unroff(text):
    return re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")


def man_entries(page):
    """Option term -> description, from the OPTIONS section of the page."""
    entries = {}
    m = re.search(r'^\.SH "?OPTIONS"?\n(.*?)(?=^\.SH|\Z)', page, re.S | re.M)
    if m is None:
        return entries
    lines = m.group(1).splitlines()
    i = 0
    while i < len(lines):
        if lines[i] == ".TP" and i + 1 < len(lines):
            term = unroff(lines[i + 1])
            body = []
            i += 2
            while i < len(lines) and not lines[i].startswith("."):
                body.append(unroff(lines[i]))
                i += 1
            entries[term] = words(" ".join(body))
        else:
            i += 1
    return entries


def option_names(terms):
    return {n for t in terms for n in re.findall(r"(?<![\w-])(--?[a-zA-Z][a-z-]*)", t)}


help_run = subprocess.run([ICVCONV, "--help"], capture_output=True, text=True)
page = open(MAN_PAGE, encoding="utf-8").read()
in_help = help_entries(help_run.stdout)
in_man = man_entries(page)
if help_run.returncode != 0 or len(in_help) < 2 or len(in_man) < 2:
    fail("parse", f"--help status {help_run.returncode}; could not find the option lists")

# The same options, each with the same description.
if set(in_help) != set(in_man):
    fail("same-options", f"only in --help: {set(in_help) - set(in_man)}; only in the man page: "
         f"{set(in_man) - set(in_help)}")
for term in set(in_help) & set(in_man):
    if in_help[term] != in_man[term]:
        fail(f"same-text {term}", f"--help: {in_help[term]!r}; man page: {in_man[term]!r}")

# Every option that the program takes is documented, and every documented
# one is taken.
code = open(os.path.join(SOURCE, "host", "icvconv.cpp"), encoding="utf-8").read()
taken = {"--" + n for n in re.findall(r'\{"([a-z-]+)", (?:no|required)_argument', code)}
shorts = re.search(r'SHORT_OPTIONS\[\] = "([^"]*)"', code)
if shorts:
    taken |= {"-" + ch for ch in shorts.group(1) if ch.isalpha()}
documented = option_names(in_help)
if not taken or taken != documented:
    fail("code-options", f"taken but not documented: {taken - documented}; documented but not taken: "
         f"{documented - taken}")
with tempfile.TemporaryDirectory() as work:
    for term in in_help:
        for part in term.split(", "):
            name, eq, _ = part.partition("=")
            args = [name + "=1"] if eq else [name]
            r = subprocess.run([ICVCONV] + args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               cwd=work)
            if "unknown option" in r.stderr:
                fail(f"accepted {name}", r.stderr.strip())

# The page comes from the committed source as the generator makes it, the
# same each time.
with tempfile.TemporaryDirectory() as work:
    made = []
    for k in range(2):
        h, m = os.path.join(work, f"h{k}"), os.path.join(work, f"m{k}")
        subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "gen_help.py"),
                        os.path.join(SOURCE, "host", "icvconv.help"), "--header", h, "--man", m, "--version",
                        re.search(r'^\.TH .* "icvconv ([^"]*)"', page, re.M).group(1), "--changelog",
                        os.path.join(SOURCE, "CHANGELOG.md")], check=True)
        made.append((open(h).read(), open(m).read()))
    if made[0] != made[1]:
        fail("deterministic", "two runs of the generator differ")
    if made[0][1] != page:
        fail("up-to-date", f"{MAN_PAGE} is not what host/icvconv.help gives")

# The page's date is the newest release's in the changelog, not the day it
# was built.
released = re.search(r"^## \S+ - (\d{4}-\d{2}-\d{2})\s*$", open(os.path.join(SOURCE, "CHANGELOG.md")).read(), re.M)
th = re.search(r'^\.TH "ICVCONV" "1" "([^"]*)"', page, re.M)
if released is None or th is None or th.group(1) != released.group(1):
    fail("date", f".TH date {th and th.group(1)!r}, newest release {released and released.group(1)!r}")

# groff renders the page without warnings, with every option in it.
if shutil.which("groff"):
    r = subprocess.run(["groff", "-man", "-Tascii", "-ww", "-P-cbou", MAN_PAGE], capture_output=True, text=True)
    shown = r.stdout.replace("\u2010", "-")
    if r.returncode != 0 or r.stderr:
        fail("groff", f"status {r.returncode}, warnings {r.stderr[:400]!r}")
    for name in documented:
        if not re.search(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])", shown):
            fail(f"groff {name}", "not in the rendered page")
    if shutil.which("man"):
        r = subprocess.run(["man", "-l", MAN_PAGE], capture_output=True, text=True,
                           env=dict(os.environ, MANPAGER="cat", PAGER="cat", MANWIDTH="80"))
        if r.returncode != 0 or "OPTIONS" not in re.sub(r".\x08", "", r.stdout):
            fail("man -l", f"status {r.returncode}, stderr {r.stderr[:300]!r}")
else:
    print("help_test: groff is not installed; the rendering check is skipped")

if failures:
    print(f"help: {len(failures)} failed", file=sys.stderr)
    sys.exit(1)
print("help: all passed")
