#!/usr/bin/env python3
"""Makes icvconv's --help text (a C++ header) and its man page (roff) from
one source, host/icvconv.help, so that the two say the same thing.

Usage: gen_help.py SOURCE --header OUT.h --man OUT.1 [--version V] [--changelog CHANGELOG.md]

The output depends only on the source, the version and the changelog: the
man page's date is that of the newest release in the changelog (its first
"## VERSION - YYYY-MM-DD" heading), never the time of the build; no paths.
"""
import argparse
import re
import sys
import textwrap

WIDTH = 78
TERM_COLUMN = 26


def parse(path):
    doc = {"name": "", "summary": "", "usage": "", "sections": []}
    section = None
    para = []
    items = None  # the open list: [[term, [lines]], ...]
    verbatim = None  # the open .verbatim block's lines

    def end_para():
        if para:
            target = items[-1][1] if items else None
            if target is not None:
                target.extend(para)
            else:
                section["blocks"].append(("para", " ".join(para)))
            para.clear()

    def end_list():
        nonlocal items
        end_para()
        if items is not None:
            section["blocks"].append(("list", [(t, " ".join(ls)) for t, ls in items]))
            items = None

    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if verbatim is not None:
                if line == ".end":
                    section["blocks"].append(("verbatim", verbatim))
                    verbatim = None
                else:
                    verbatim.append(line)
                continue
            if line.startswith("#"):
                continue
            word, _, rest = line.partition(" ")
            if word in (".name", ".summary", ".usage"):
                doc[word[1:]] = rest.strip()
            elif word == ".section":
                if section is not None:
                    end_list()
                section = {"title": rest.strip(), "blocks": []}
                doc["sections"].append(section)
            elif word == ".item":
                end_para()
                if items is None:
                    items = []
                items.append([rest.strip(), []])
            elif word == ".end":
                end_list()
            elif word == ".verbatim":
                if section is None:
                    sys.exit(f"{path}:{number}: .verbatim before the first .section")
                end_list()
                verbatim = []
            elif line.startswith("."):
                sys.exit(f"{path}:{number}: unknown directive {word}")
            elif not line.strip():
                if items is None:
                    end_para()
            else:
                if section is None:
                    sys.exit(f"{path}:{number}: text before the first .section")
                para.append(line.strip())
    if verbatim is not None:
        sys.exit(f"{path}: .verbatim without .end")
    if section is not None:
        end_list()
    if not doc["name"] or not doc["usage"]:
        sys.exit(f"{path}: .name and .usage are needed")
    return doc


# ---- --help text ------------------------------------------------------------

def help_list(entries):
    # Long-only options line up with the long names of those that have a
    # short one too.
    shorts = any(re.match(r"-\w, ", t) for t, _ in entries)
    terms = [("    " + t if shorts and t.startswith("--") else t) for t, _ in entries]
    column = min(TERM_COLUMN, 2 + max(len(t) for t in terms) + 2)
    out = []
    for term, (_, text) in zip(terms, entries):
        lines = textwrap.wrap(text, WIDTH - column, break_on_hyphens=False, break_long_words=False) or [""]
        head = "  " + term
        if len(head) + 2 > column:
            out.append(head)
        else:
            out.append(head.ljust(column) + lines.pop(0))
        out.extend(" " * column + line for line in lines)
    return out


def render_help(doc):
    out = [f"Usage: {doc['name']} {doc['usage']}", ""]
    for i, section in enumerate(doc["sections"]):
        if i > 0:
            out.append(section["title"] + ":")
        for kind, body in section["blocks"]:
            if kind == "para":
                out.extend(textwrap.wrap(body, WIDTH - 2, break_on_hyphens=False, break_long_words=False))
                out.append("")
            elif kind == "verbatim":
                out.extend(("  " + line).rstrip() for line in body)
                out.append("")
            else:
                out.extend(help_list(body))
                out.append("")
    while out and out[-1] == "":
        out.pop()
    return "\n".join(out) + "\n"


def c_string(text):
    lines = text.splitlines(keepends=True)
    body = []
    for line in lines:
        s = line.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
        body.append(f'    "{s}"')
    return "\n".join(body)


def render_header(doc, source_name, version):
    return (f"// Generated by tools/gen_help.py from {source_name}; edit that file instead.\n"
            "#pragma once\n\n"
            "constexpr char USAGE_TEXT[] =\n" + c_string(render_help(doc)) + ";\n\n"
            "constexpr char VERSION_TEXT[] = " + c_string(version).strip() + ";\n")


# ---- man page -----------------------------------------------------------------

def roff_escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def roff_term(term):
    # Options bold, their arguments italic: -f, --from=NAME.
    if not term.startswith("-"):
        return "\\fB" + roff_escape(term) + "\\fR"
    parts = []
    for part in term.split(", "):
        name, eq, arg = part.partition("=")
        piece = "\\fB" + roff_escape(name) + "\\fR"
        if eq:
            piece += "=\\fI" + roff_escape(arg) + "\\fR"
        parts.append(piece)
    return ", ".join(parts)


def release_date(changelog):
    """The date of the newest release that the changelog names, or ""."""
    if not changelog:
        return ""
    with open(changelog, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"## \S+ - (\d{4}-\d{2}-\d{2})\s*$", line)
            if m:
                return m.group(1)
    sys.exit(f"{changelog}: no dated release heading")


def render_man(doc, version, date=""):
    name = doc["name"]
    out = [
        f'.TH "{name.upper()}" "1" "{date}" "{name} {version}" "User Commands"',
        ".SH NAME",
        f"{name} \\- {roff_escape(doc['summary'])}",
        ".SH SYNOPSIS",
        f".B {name}",
        roff_escape(doc["usage"]),
    ]
    for section in doc["sections"]:
        out.append(f'.SH "{section["title"].upper()}"')
        for kind, body in section["blocks"]:
            if kind == "para":
                out.append(".PP")
                out.append(roff_escape(body))
            elif kind == "verbatim":
                out.extend([".PP", ".RS 4", ".nf"])
                out.extend(roff_escape(line) for line in body)
                out.extend([".fi", ".RE"])
            else:
                for term, text in body:
                    out.append(".TP")
                    out.append(roff_term(term))
                    out.append(roff_escape(text))
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("source")
    ap.add_argument("--header", required=True)
    ap.add_argument("--man", required=True)
    ap.add_argument("--version", default="")
    ap.add_argument("--changelog", default="")
    args = ap.parse_args()
    doc = parse(args.source)
    with open(args.header, "w", encoding="utf-8", newline="\n") as f:
        f.write(render_header(doc, "host/icvconv.help", args.version))
    with open(args.man, "w", encoding="utf-8", newline="\n") as f:
        f.write(render_man(doc, args.version, release_date(args.changelog)))


if __name__ == "__main__":
    main()
