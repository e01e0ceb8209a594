"""Prints the code-point ranges that formula error texts write as \\u{...} escapes.

Run with the newest Python at hand (its unicodedata sets the Unicode version) and paste the
output into src/core/formulae/escape.cpp:

    python3 scripts/gen_literal_escape_table.py

Escaped: combining marks (Mn, Mc, Me) and what does not print: controls (Cc), formats (Cf),
surrogates (Cs), private use (Co), unassigned (Cn) and separators (Zs, Zl, Zp) except the
ASCII space.
"""

import unicodedata

ESCAPED = {"Mn", "Mc", "Me", "Cc", "Cf", "Cs", "Co", "Cn", "Zs", "Zl", "Zp"}


def ranges():
    start = None
    for cp in range(0x110000):
        escaped = cp != 0x20 and unicodedata.category(chr(cp)) in ESCAPED
        if escaped and start is None:
            start = cp
        elif not escaped and start is not None:
            yield start, cp - 1
            start = None
    if start is not None:
        yield start, 0x10FFFF


def main():
    items = [f"{{0x{lo:x}, 0x{hi:x}}}" for lo, hi in ranges()]
    print(f"// Unicode {unicodedata.unidata_version}: {len(items)} ranges.")
    line = "   "
    for item in items:
        if len(line) + len(item) + 2 > 100:
            print(line)
            line = "   "
        line += " " + item + ","
    print(line)


if __name__ == "__main__":
    main()
