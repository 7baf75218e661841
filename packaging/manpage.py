#!/usr/bin/env python3
"""Writes a program's manual page from its --help text, so that the two cannot drift apart.

    manpage.py --name qxdb --summary "..." --version 1.0.0.20 --program BIN [--extra FILE]
               --output qxdb.1.gz
    manpage.py --gzip FILE --output FILE.gz

The help text has the layout every program's --help has: "usage:" lines, a description, then
sections headed by a line ending in ':' ("Options:", "Environment:", "Exit status:"). A section
holds entries ("  TERM  text", continued on lines indented further) and plain lines. An --extra
file in the same layout adds sections the help leaves out (examples, files, see also). Pages are
written gzip'ed at maximum compression without a time stamp, as Debian installs them.
"""

import argparse
import gzip
import re
import subprocess
import sys

# The section names of the help text and the manual page's names for them, in the page's order.
KNOWN_SECTIONS = {
    "Options": "OPTIONS",
    "Commands on the kept runs": "COMMANDS ON THE KEPT RUNS",
    "Environment": "ENVIRONMENT",
    "Exit status": "EXIT STATUS",
    "Files": "FILES",
    "Examples": "EXAMPLES",
    "See also": "SEE ALSO",
}


def escape(text):
    """Text as troff prints it: backslashes kept, an option's dashes as minus signs."""
    text = text.replace("\\", "\\e")
    # A word that begins with a dash is an option (or a number's minus sign): its dashes are
    # minus signs, which roff neither breaks a line at nor prints as hyphens.
    text = re.sub(r"(?<![\w-])-[-\w?]*", lambda m: m.group(0).replace("-", "\\-"), text)
    # A reference to a manual page: the name in bold.
    return re.sub(r"\b([a-z][\w-]*)\(([1-8])\)", r"\\fB\1\\fR(\2)", text)


def line_start(text):
    """A line that roff would take for a request if it began with '.' or "'"."""
    return "\\&" + text if text[:1] in (".", "'") else text


def term_markup(term):
    """An entry's term: option names in bold, the value's placeholder in italics."""
    if not term.startswith("-"):
        return "\\fB" + escape(term) + "\\fR"
    parts = []
    for piece in term.split(", "):
        match = re.fullmatch(r"(-[-\w?]+)(?:([= ])(\S+))?", piece)
        if match is None:
            parts.append(escape(piece))
            continue
        name, sep, value = match.groups()
        text = "\\fB" + escape(name) + "\\fR"
        if value:
            text += sep + "\\fI" + escape(value) + "\\fR"
        parts.append(text)
    return ", ".join(parts)


def parse(text):
    """Splits a help text into usage lines, description paragraphs and sections."""
    lines = text.rstrip("\n").split("\n")
    usage = []
    while lines and (lines[0].startswith("usage:") or (usage and lines[0].startswith(" "))):
        usage.append(lines.pop(0))
    description, sections, current = [], [], None
    for line in lines:
        heading = re.fullmatch(r"([A-Z][\w ]*):", line)
        if heading:
            current = (heading.group(1), [])
            sections.append(current)
        elif current is None:
            description.append(line)
        else:
            current[1].append(line)
    return usage, description, sections


def paragraphs(lines):
    """Plain lines joined into paragraphs at blank lines."""
    out, words = [], []
    for line in lines + [""]:
        if line.strip():
            words.append(line.strip())
        elif words:
            out.append(" ".join(words))
            words = []
    return out


def render_section(lines):
    """An entry list as tagged paragraphs, plain lines as paragraphs after it."""
    out = []
    entry = None
    plain = []

    def flush_entry():
        if entry is None:
            return
        if entry[1]:
            out.extend([".TP", term_markup(entry[0]), line_start(escape(" ".join(entry[1])))])
        else:  # a line on its own, as the list of See also
            out.extend([".PP", line_start(escape(entry[0]))])

    for line in lines:
        if not line.strip() and not plain:
            continue
        match = re.fullmatch(r"  (\S(?:\S| (?! ))*)(?: {2,}(\S.*))?", line)
        if match and not plain:
            flush_entry()
            entry = (match.group(1), [match.group(2)] if match.group(2) else [])
        elif line.startswith("   ") and entry is not None and not plain:
            entry[1].append(line.strip())
        else:
            plain.append(line)
    flush_entry()
    for text in paragraphs(plain):
        out.extend([".PP", line_start(escape(text))])
    return out


def render(name, summary, version, help_text, extra_text):
    usage, description, sections = parse(help_text)
    if not usage:
        sys.exit(f"manpage.py: the help text of {name} has no 'usage:' line")
    _, extra_description, extra_sections = parse(extra_text) if extra_text else ([], [], [])
    by_name = {}
    for title, lines in sections + extra_sections:
        if title not in KNOWN_SECTIONS:
            sys.exit(f"manpage.py: unknown section '{title}:' for {name}")
        by_name.setdefault(title, []).extend(lines)

    out = [
        f'.TH {name.upper()} 1 "" "{name} {version}" "User Commands"',
        ".SH NAME",
        f"{name} \\- {escape(summary)}",
        ".SH SYNOPSIS",
        ".nf",
    ]
    indent = len("usage: ")
    for line in usage:
        command = line[indent:]
        if command.startswith(name + " ") or command == name:
            command = "\\fB" + name + "\\fR" + escape(command[len(name):])
        else:
            command = escape(command)
        out.append(line_start(command))
    out.append(".fi")
    out.append(".SH DESCRIPTION")
    for text in paragraphs(description) + paragraphs(extra_description):
        out.extend([".PP", line_start(escape(text))])
    for title, section_name in KNOWN_SECTIONS.items():
        if title in by_name:
            out.append(f'.SH "{section_name}"' if " " in section_name else f".SH {section_name}")
            out.extend(render_section(by_name[title]))
    return "\n".join(out) + "\n"


def write_gzip(data, path):
    # Maximum compression and no time stamp or file name, as gzip -9n writes.
    with open(path, "wb") as f:
        f.write(gzip.compress(data, compresslevel=9, mtime=0))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--name")
    parser.add_argument("--summary")
    parser.add_argument("--version")
    parser.add_argument("--program", help="the built program whose --help is the source")
    parser.add_argument("--extra", help="sections the help text leaves out")
    parser.add_argument("--gzip", help="only compress this file")
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    if args.gzip:
        with open(args.gzip, "rb") as f:
            write_gzip(f.read(), args.output)
        return
    help_text = subprocess.run(
        [args.program, "--help"], check=True, capture_output=True, text=True
    ).stdout
    extra_text = None
    if args.extra:
        with open(args.extra, encoding="utf-8") as f:
            extra_text = f.read()
    page = render(args.name, args.summary, args.version, help_text, extra_text)
    write_gzip(page.encode("utf-8"), args.output)


if __name__ == "__main__":
    main()
