#!/usr/bin/env python3
"""Doxygen's input filter for the pack's headers. A property is a getter `Name()` and a setter
`SetName(...)` declared right after it (the conventions write every property and event so);
the getter's comment documents both, so a setter that follows a documented getter gets
`\\copydoc Name()` as its comment. Each header is marked as a documented file, so that Doxygen
checks its free functions, enumerations, type aliases and constants as well as its classes.
Text is only added within lines, so the warnings' line numbers stay the header's."""
import re
import sys

GETTER = re.compile(r"^\s*(?:virtual\s+)?[\w:<>,&*\s]+?[\s&*](\w+)\(\)\s*const\b")


def statement_end(lines, start):
    """The index of the line that ends the declaration beginning at lines[start]."""
    depth = 0
    for index in range(start, len(lines)):
        depth += lines[index].count("{") - lines[index].count("}")
        if depth == 0 and (lines[index].rstrip().endswith(";") or "}" in lines[index]):
            return index
    return start


def documented(lines, index):
    """Whether the declaration at lines[index] has a comment of its own."""
    if "///<" in lines[index]:
        return True
    previous = lines[index - 1].strip() if index > 0 else ""
    return previous.startswith("///") and not previous.startswith("///<")


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        lines = source.read().split("\n")
    # Doxygen documents a file's free functions, enumerations, type aliases and constants only
    # in a documented file, and else says nothing of those it finds without a comment.
    lines[0] = "/** \\file */ " + lines[0]
    index = 0
    while index < len(lines):
        match = GETTER.match(lines[index])
        if not match:
            index += 1
            continue
        getter_end = statement_end(lines, index)
        following = lines[getter_end + 1] if getter_end + 1 < len(lines) else ""
        setter = re.match(r"^\s*(?:virtual\s+)?void\s+Set" + match.group(1) + r"\(", following)
        if setter and documented(lines, index) and "///" not in following:
            setter_end = statement_end(lines, getter_end + 1)
            lines[setter_end] += "  ///< \\copydoc " + match.group(1) + "()"
            index = setter_end
        index += 1
    sys.stdout.write("\n".join(lines))


main()
