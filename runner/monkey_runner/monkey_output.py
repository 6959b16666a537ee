"""Reading monkey's output: the crash and ANR marks it prints and the blocks they
head, cut as the service cuts them."""

import re

CRASH_MARK = "// CRASH:"
ANR_MARK = "// NOT RESPONDING:"

CRASH_HEADER = "// CRASH: "
ANR_HEADER = "// NOT RESPONDING: "
# Lines monkey prints about its own run; any of them ends a block (as the service reads them).
MONKEY_OWN = (":", "** ", "Events injected:", "## ", "// Monkey", "// activityResuming",
              "// activityStarting", "// Injection Failed", "// Seeded")


def count_marks(text):
    crashes = anrs = 0
    for line in text.splitlines():
        line = line.strip()
        if line.startswith(CRASH_MARK):
            crashes += 1
        elif line.startswith(ANR_MARK):
            anrs += 1
    return crashes, anrs


def is_section_status(line):
    """ "// procrank status was 0": the end of one of the sections monkey adds after an ANR."""
    at = line.find(" status was ")
    if not line.startswith("//") or at < 0:
        return False
    rest = line[at + 12:].strip(" \t\r")
    rest = rest[1:] if rest.startswith("-") else rest
    return rest != "" and all(c in "0123456789" for c in rest)


def split_blocks(text):
    """The crash and ANR blocks of monkey output as [(kind, text)], cut as the service cuts
    them: a crash block is its "// CRASH:" line and the "//" lines after it; an ANR block its
    "// NOT RESPONDING:" line, the report and monkey's sections after it."""
    blocks = []
    kind, lines = None, []
    pieces = text.split("\n")
    if pieces and pieces[-1] == "":
        pieces.pop()
    for line in pieces:
        line = line.rstrip("\r")
        header = "crash" if line.startswith(CRASH_HEADER) else \
            "anr" if line.startswith(ANR_HEADER) else None
        if header is None and kind is not None:
            if line.startswith(MONKEY_OWN):
                ends = True
            elif kind == "crash":
                ends = not line.startswith("//")
            else:
                ends = line.startswith("//") and not is_section_status(line)
            if not ends:
                lines.append(line)
                continue
        if kind is not None:
            blocks.append((kind, "\n".join(lines) + "\n"))
        kind, lines = (header, [line]) if header else (None, [])
    if kind is not None:
        blocks.append((kind, "\n".join(lines) + "\n"))
    return blocks


def round_problems(*outputs):
    """The distinct blocks of one round as [(kind, first text, count)], first seen first. Blocks
    that differ only in their numbers (pids, line numbers, times) are one: the service groups
    them under one signature anyway, so an app that crashes on every event costs one report."""
    found = {}
    for output in outputs:
        for kind, text in split_blocks(output):
            key = (kind, re.sub(r"[0-9]+", "0", text))
            if key in found:
                found[key][2] += 1
            else:
                found[key] = [kind, text, 1]
    return [tuple(v) for v in found.values()]
