#!/usr/bin/env python3
"""plain_text_test.py PACKAGING_DIR: the manuals' Markdown as the zip's plain text, on a small
fixture: a table becomes aligned columns under an underlined header, its code marks, strong marks
and links taken out before the widths are counted, a last column too wide for Notepad wrapped
beneath itself; a line of pipes that is no table, and a table inside a fenced example, stay as
written."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(sys.argv[1]).resolve()))
import package  # noqa: E402

FIXTURE = """Intro with a [link](x.md) and `code`.

| name | descriptor | what |
|---|:---:|---|
| `readLuminance` | `F` | reads the instrument |
| **lightLED** | `F` | a very long text that goes on and on past the width that a table may have in a plain text file for Notepad, so it wraps |

| not a table, a lone pipe line |

```text
| kept | as written |
|---|---|
```
"""
EXPECTED = """Intro with a link and code.

    name           descriptor  what
    -------------  ----------  ---------------------------------------------------------------------
    readLuminance  F           reads the instrument
    lightLED       F           a very long text that goes on and on past the width that a table may
                               have in a plain text file for Notepad, so it wraps

| not a table, a lone pipe line |

    | kept | as written |
    |---|---|
"""
# A table at the very end of a manual, with no line after it.
END_FIXTURE = "| a | b |\n|---|---|\n| 1 | 22 |"
END_EXPECTED = "    a  b\n    -  --\n    1  22\n"

passed = failed = 0
for what, fixture, expected in (("a table, a line of pipes, a fenced table", FIXTURE, EXPECTED),
                                ("a table that ends the manual", END_FIXTURE, END_EXPECTED)):
    got = package.plain_text(fixture)
    if got == expected:
        passed += 1
        print(f"ok: {what}")
    else:
        failed += 1
        print(f"FAILED: {what}\n--- expected\n{expected}--- got\n{got}")
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
