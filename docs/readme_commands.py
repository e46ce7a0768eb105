#!/usr/bin/env python3
"""readme_commands.py README TRANSLATION

Succeeds when TRANSLATION's code blocks (indented by four blanks, or fenced
with ``` or ~~~) hold the same commands, in the same order, as README's: one
document's commands are the other's. Comments may differ, so that each is in
its document's language: what follows a '#' that starts a line or follows a
blank ('--' in a block fenced as sql), then the blanks around and within a
line. Otherwise prints what differs, block by block, and fails (status 1).
"""

import difflib
import re
import sys

FENCE = re.compile(r"^(```|~~~)\s*(\w*)")


def comment_marker(language):
    return "--" if language == "sql" else "#"


def command(line, marker):
    """The line without its comment, its blanks run together; '' for none."""
    text = re.sub(r"(^|\s)" + re.escape(marker) + r".*$", "", line)
    return " ".join(text.split())


def command_blocks(markdown):
    """The commands of each code block of `markdown`, block by block, with
    the number of the line each block starts on."""
    blocks = []
    lines = markdown.splitlines()
    i = 0
    previous_blank = True
    while i < len(lines):
        line = lines[i]
        fence = FENCE.match(line)
        if fence:
            marker = comment_marker(fence.group(2))
            start = i + 1
            body = []
            i += 1
            while i < len(lines) and not lines[i].startswith(fence.group(1)):
                body.append(lines[i])
                i += 1
            i += 1  # the closing fence
            blocks.append((start, body, marker))
            previous_blank = False
            continue
        if previous_blank and line.startswith("    ") and line.strip():
            start = i + 1
            body = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                body.append(lines[i][4:])
                i += 1
            blocks.append((start, body, "#"))
            previous_blank = False
            continue
        previous_blank = not line.strip()
        i += 1
    result = []
    for start, body, marker in blocks:
        commands = [c for c in (command(line, marker) for line in body) if c]
        if commands:
            result.append((start, commands))
    return result


def differences(original_name, original, translation_name, translation):
    """Lines that tell how the translation's commands differ; [] when none."""
    ours = command_blocks(original)
    theirs = command_blocks(translation)
    report = []
    for n in range(max(len(ours), len(theirs))):
        a = ours[n] if n < len(ours) else (0, [])
        b = theirs[n] if n < len(theirs) else (0, [])
        if a[1] == b[1]:
            continue
        report.append(f"code block {n + 1}: {original_name} line {a[0] or '-'}, "
                      f"{translation_name} line {b[0] or '-'}")
        report.extend("  " + d for d in difflib.unified_diff(
            a[1], b[1], original_name, translation_name, lineterm="", n=1))
    return report


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    texts = []
    for name in argv[1:]:
        with open(name, encoding="utf-8") as file:
            texts.append(file.read())
    report = differences(argv[1], texts[0], argv[2], texts[1])
    if report:
        print(f"{argv[2]} does not show the commands {argv[1]} shows:")
        print("\n".join(report))
        return 1
    print(f"{argv[2]}: the same {len(command_blocks(texts[0]))} code blocks as {argv[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
