#!/usr/bin/env python3
"""readme_examples.py README ZIP: runs every example of the README as written, from the repository
root (the working folder), and compares what it prints with what the README shows.

An example is a fenced block marked `console`: each line that begins with "$ " is a command, and
the lines after it, up to the next command or the end of the block, are its output (standard
output and standard error together, as a terminal shows them). Every command must exit with
status 0; an example of a failure shows it with `; echo "exit $?"`. Line ends are compared
without carriage returns, since Windows programs print CRLF.

Blocks marked `bat` are a Windows user's examples in the unpacked release ZIP: each line of the
form "C:\\Orvane> COMMAND" is a command, run there under Wine (the 32-bit programs of x86\\ with
the win32 build's Wine prefix, those of x64\\ with the win64 build's), and compared alike.

Blocks marked `sh` are commands the README names but this test does not run (they build or test
everything, or run for minutes): each must still name a program that exists, and a ./dev command
that ./dev knows.
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import zipfile

TIMEOUT_S = 600
FENCE = re.compile(r"^```(\w*)\s*$")
PROMPTS = {"console": re.compile(r"^\$ (.*)$"), "bat": re.compile(r"^[A-Z]:\\[^>]*> (.*)$")}


def blocks(text):
    """(language, first line number, lines) for every fenced block."""
    found, language, start, lines = [], None, 0, []
    for number, line in enumerate(text.splitlines(), 1):
        match = FENCE.match(line)
        if language is None and match:
            language, start, lines = match.group(1), number + 1, []
        elif language is not None and line.startswith("```"):
            found.append((language, start, lines))
            language = None
        elif language is not None:
            lines.append(line)
    return found


def examples(lines, start, prompt):
    """(line number, command, expected output lines) for every command of a block."""
    found = []
    for offset, line in enumerate(lines):
        match = prompt.match(line)
        if match:
            found.append((start + offset, match.group(1), []))
        elif found:
            found[-1][2].append(line)
        elif line.strip():
            raise SystemExit(f"README line {start + offset}: output before any command")
    return found


def dev_commands():
    text = open("dev").read()
    body = text[text.rindex('case "${1:-}" in') :]
    return set(re.findall(r"^(\w+)\)", body, re.M))


def named_program_problem(command, known):
    words = shlex.split(command, comments=True)
    if not words:
        return None
    while words and re.match(r"^\w+=", words[0]):  # NAME=value before the program
        words.pop(0)
    if not words:
        return None
    program = words[0]
    if program == "./dev":
        if len(words) < 2 or words[1] not in known:
            return f"./dev has no command {words[1] if len(words) > 1 else '(none)'}"
        return None
    if "/" in program:
        return None if os.access(program, os.X_OK) else f"{program} is not an executable file"
    return None if shutil.which(program) else f"{program} is not installed"


def windows_command(command, release):
    """A command of a bat block as this machine runs it: through cmake/wine-run.sh, in the
    unpacked release, with the Wine prefix of the build of the program's architecture."""
    words = command.split()
    program = release / words[0].replace("\\", "/")
    build = "win64" if words[0].lower().startswith("x64") else "win32"
    environment = dict(os.environ, WINEPREFIX=str(pathlib.Path("build", build, "wineprefix").resolve()))
    return [str(pathlib.Path("cmake/wine-run.sh").resolve()), str(program)] + words[1:], environment


def run_example(language, command, release):
    """What the command printed, CRLF made LF, and its exit status."""
    if language == "bat":
        arguments, environment = windows_command(command, release)
        folder = release
    else:
        arguments, environment, folder = ["bash", "-c", command], None, None
    try:
        run = subprocess.run(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=TIMEOUT_S, cwd=folder,
                             env=environment)
    except subprocess.TimeoutExpired:
        return f"(no end within {TIMEOUT_S} s)\n", "timeout"
    return run.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), run.returncode


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    text = open(sys.argv[1]).read()
    known = dev_commands()
    passed = failed = 0
    unpacked = tempfile.TemporaryDirectory()
    release = pathlib.Path(unpacked.name)
    with zipfile.ZipFile(sys.argv[2]) as archive:
        archive.extractall(release)
    for language, start, lines in blocks(text):
        if language in PROMPTS:
            for number, command, expected in examples(lines, start, PROMPTS[language]):
                output, status = run_example(language, command, release)
                actual = output.rstrip("\n").split("\n") if output.strip("\n") else []
                wanted = list(expected)
                while wanted and not wanted[-1].strip():
                    wanted.pop()
                if actual == wanted and status == 0:
                    print(f"ok: README line {number}: {command}")
                    passed += 1
                    continue
                failed += 1
                print(f"FAILED: README line {number}: {command}")
                if status != 0:
                    print(f"  exit status {status}")
                for index in range(max(len(actual), len(wanted))):
                    shown = wanted[index] if index < len(wanted) else "(no line)"
                    got = actual[index] if index < len(actual) else "(no line)"
                    if shown != got:
                        print(f"  first difference at output line {index + 1}:")
                        print(f"    README shows: {shown}")
                        print(f"    it printed:   {got}")
                        break
        elif language == "sh":
            for offset, line in enumerate(lines):
                problem = named_program_problem(line, known)
                if problem is None:
                    continue
                failed += 1
                print(f"FAILED: README line {start + offset}: {line}: {problem}")
    print(f"{passed} passed, {failed} failed")
    sys.exit(0 if failed == 0 and passed > 0 else 1)


if __name__ == "__main__":
    main()
