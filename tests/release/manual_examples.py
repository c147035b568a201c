#!/usr/bin/env python3
"""manual_examples.py SOURCE WORK [--in-place]: every example of every manual (README.md and
docs/*.md), run as written in a tree built exactly as the manuals say, and compared with what the
manual shows.

The tree is a clean copy of SOURCE (the files git knows of, as the work tree holds them) in WORK,
built by nothing but the set-up command `./dev run`; `./dev package` then makes the release zip
from what that built. With --in-place, SOURCE itself is the tree (quicker, for editing a manual).

Blocks marked `console` are run from the tree's root: each line that begins with "$ " is a
command, and the lines after it, up to the next command or the end of the block, are its output
(standard output and standard error together, as a terminal shows them). Every command must exit
with status 0; an example of a failure shows it with `; echo "exit $?"`. The step lines of
./dev run, "[m:ss] ...", are compared without their times.

Blocks marked `bat` are a Windows user's Command Prompt in the unpacked release: each line of the
form "C:\\Orvane> COMMAND" is a command, given to Wine's cmd.exe in C:\\Orvane of a Wine prefix of
the tree's build for the program's architecture (x64\\ in the win64 build's, anything else in the
win32 build's), into which the release zip is unpacked. `echo %ERRORLEVEL%` prints the status of the command before it, which may
then be other than 0. The Windows user's manual, docs/windows.md, may hold no other commands.

Blocks marked `sh` are commands a manual names but this test does not run (they build or test
everything, or run for minutes): each must name a program that exists in the built tree, and a
./dev command that ./dev knows.

A release named in a manual's prose (orvane-X.Y.Z-windows.zip, "release X.Y.Z") must be the
project's version, from CMakeLists.txt.

Line ends are compared without carriage returns, since Windows programs print CRLF.
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import zipfile

TIMEOUT_S = 900
FENCE = re.compile(r"^```(\w*)\s*$")
PROMPTS = {"console": re.compile(r"^\$ (.*)$"), "bat": re.compile(r"^C:\\Orvane> (.*)$")}
STEP_TIME = re.compile(r"^\[\d+:\d\d\] ")
WINDOWS_MANUAL = "docs/windows.md"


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


def examples(manual, lines, start, prompt):
    """(line number, command, expected output lines) for every command of a block."""
    found = []
    for offset, line in enumerate(lines):
        match = prompt.match(line)
        if match:
            found.append((start + offset, match.group(1), []))
        elif found:
            found[-1][2].append(line)
        elif line.strip():
            raise SystemExit(f"{manual} line {start + offset}: output before any command")
    return found


def dev_commands(tree):
    text = (tree / "dev").read_text()
    body = text[text.rindex('case "${1:-}" in') :]
    return set(re.findall(r"^(\w+)\)", body, re.M))


# The shell's own commands, which no PATH holds.
SHELL_BUILTINS = {"cd", "export", "set", "unset", "source", ".", "echo", "exit"}


def shell_commands(lines):
    """(offset, command) for each command of a sh block, a line ending in a backslash joined with
    the next."""
    commands, pending, began = [], "", 0
    for offset, line in enumerate(lines):
        if not pending:
            began = offset
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        commands.append((began, pending + line))
        pending = ""
    if pending:
        commands.append((began, pending))
    return commands


def named_program_problem(tree, command, known):
    words = shlex.split(command, comments=True)
    while words and re.match(r"^\w+=", words[0]):  # NAME=value before the program
        words.pop(0)
    if not words:
        return None
    program = words[0]
    if program in SHELL_BUILTINS:
        return None
    if program == "./dev":
        if len(words) < 2 or words[1] not in known:
            return f"./dev has no command {words[1] if len(words) > 1 else '(none)'}"
        return None
    if "/" in program:
        return None if os.access(tree / program, os.X_OK) else f"{program} is not an executable file"
    return None if shutil.which(program) else f"{program} is not installed"


def run(arguments, folder, environment=None):
    """What the command printed, CRLF made LF, and its exit status."""
    try:
        done = subprocess.run(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=TIMEOUT_S, cwd=folder,
                              env=environment)
    except subprocess.TimeoutExpired:
        return f"(no end within {TIMEOUT_S} s)\n", "timeout"
    return done.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), done.returncode


def prefix_of(tree, program):
    return tree / "build" / ("win64" if program.lower().startswith("x64") else "win32") / "wineprefix"


# The server that cmake/wine-run.sh's Wine starts, for 32- and 64-bit prefixes alike.
WINESERVER = "/usr/lib/wine/wineserver"


def end_wine(tree):
    """The Wine servers of the tree's prefixes ended and waited for: a server writes the registry
    into its prefix as it ends, so the tree is removed only once they have."""
    for program in ("x86", "x64"):
        prefix = prefix_of(tree, program)
        if prefix.is_dir():
            environment = {name: value for name, value in os.environ.items() if name != "WINEARCH"}
            environment["WINEPREFIX"] = str(prefix)
            for flag in ("-k", "-w"):
                subprocess.run([WINESERVER, flag], env=environment, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def windows_run(tree, command):
    """A command of a bat block, typed into Wine's own cmd.exe in C:\\Orvane of its
    architecture's Wine prefix, so that what cmd does not know fails as it would on Windows."""
    prefix = prefix_of(tree, command)
    folder = prefix / "drive_c" / "Orvane"
    environment = dict(os.environ, WINEPREFIX=str(prefix))
    cmd = prefix / "drive_c" / "windows" / "system32" / "cmd.exe"
    return run([str(tree / "cmake" / "wine-run.sh"), str(cmd), "/c", command], folder, environment)


def compared(actual_text, expected, status, language):
    actual = actual_text.rstrip("\n").split("\n") if actual_text.strip("\n") else []
    wanted = list(expected)
    while wanted and not wanted[-1].strip():
        wanted.pop()
    if language == "console":
        actual = [STEP_TIME.sub("[m:ss] ", line) for line in actual]
        wanted = [STEP_TIME.sub("[m:ss] ", line) for line in wanted]
    problems = []
    if status != 0:
        problems.append(f"  exit status {status}")
    for index in range(max(len(actual), len(wanted))):
        shown = wanted[index] if index < len(wanted) else "(no line)"
        got = actual[index] if index < len(actual) else "(no line)"
        if shown != got:
            problems += [f"  first difference at output line {index + 1}:",
                         f"    the manual shows: {shown}", f"    it printed:       {got}"]
            break
    return problems


# A release named in prose: the zips' names, "release X.Y.Z", "(X.Y.Z)".
NAMED_VERSION = re.compile(r"(?:orvane-|release |\()(\d+\.\d+\.\d+)\b")


def check_manual(tree, manual, known, counts, version):
    text = (tree / manual).read_text()
    for number, line in enumerate(text.splitlines(), 1):
        for named in NAMED_VERSION.findall(line):
            if named != version:
                counts["failed"] += 1
                print(f"FAILED: {manual} line {number}: names release {named}, the project's is {version}")
    for language, start, lines in blocks(text):
        if manual == WINDOWS_MANUAL and language in ("console", "sh"):
            counts["failed"] += 1
            print(f"FAILED: {manual} line {start}: a {language} block; a Windows user types no "
                  "Linux commands")
            continue
        if language in PROMPTS:
            commands = examples(manual, lines, start, PROMPTS[language])
            last_status = 0
            for index, (number, command, expected) in enumerate(commands):
                if language == "bat" and command.strip().lower() == "echo %errorlevel%":
                    output, status = f"{last_status}\n", 0
                elif language == "bat":
                    output, status = windows_run(tree, command)
                else:
                    output, status = run(["bash", "-c", command], tree)
                last_status = status
                following = commands[index + 1][1].strip().lower() if index + 1 < len(commands) else ""
                if language == "bat" and following == "echo %errorlevel%" and status != "timeout":
                    status = 0  # the next line shows it
                problems = compared(output, expected, status, language)
                if problems:
                    counts["failed"] += 1
                    print(f"FAILED: {manual} line {number}: {command}")
                    print("\n".join(problems))
                else:
                    counts["passed"] += 1
                    print(f"ok: {manual} line {number}: {command}")
        elif language == "sh":
            for offset, line in shell_commands(lines):
                problem = named_program_problem(tree, line, known)
                if problem is not None:
                    counts["failed"] += 1
                    print(f"FAILED: {manual} line {start + offset}: {line}: {problem}")


def clean_copy(source, tree):
    """The files git knows of (tracked, or new and not ignored), as the work tree holds them."""
    if tree.exists():
        end_wine(tree)
        shutil.rmtree(tree)
    tree.mkdir(parents=True)
    listed = subprocess.run(["git", "-C", str(source), "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], check=True, stdout=subprocess.PIPE).stdout
    for name in filter(None, listed.decode().split("\0")):
        origin = source / name
        if origin.is_file():
            (tree / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(origin, tree / name)


def main(arguments):
    if len(arguments) not in (2, 3) or (len(arguments) == 3 and arguments[2] != "--in-place"):
        raise SystemExit(__doc__)
    source = pathlib.Path(arguments[0]).resolve()
    if len(arguments) == 3:
        tree = source
    else:
        tree = pathlib.Path(arguments[1]).resolve() / "orvane"
        clean_copy(source, tree)
    # The release's moment dates the zips: a clean copy is no git checkout, so it is the source
    # tree's last commit, given to every command (unless given already).
    if not os.environ.get("SOURCE_DATE_EPOCH"):
        os.environ["SOURCE_DATE_EPOCH"] = subprocess.run(
            ["git", "-C", str(source), "log", "-1", "--format=%ct"], capture_output=True, text=True,
            check=True).stdout.strip()
    # The set-up command, then the release made from what it built.
    for command in (["./dev", "run"], ["./dev", "package"]):
        output, status = run(command, tree)
        if status != 0:
            print(output)
            print(f"FAILED: {' '.join(command)} in {tree}: exit status {status}")
            print("0 passed, 1 failed")
            sys.exit(1)
        print(f"ok: {' '.join(command)} in {tree}")
    version = re.search(r"project\(\s*Orvane\s+VERSION\s+([0-9.]+)", (tree / "CMakeLists.txt").read_text()).group(1)
    with zipfile.ZipFile(tree / "dist" / f"orvane-{version}-windows.zip") as archive:
        for program in ("x86", "x64"):
            folder = prefix_of(tree, program) / "drive_c" / "Orvane"
            if folder.exists():
                end_wine(tree)
                shutil.rmtree(folder)
            archive.extractall(folder)
    known = dev_commands(tree)
    counts = {"passed": 0, "failed": 0}
    manuals = ["README.md"] + sorted(str(path.relative_to(tree)) for path in (tree / "docs").glob("*.md"))
    for manual in manuals:
        check_manual(tree, manual, known, counts, version)
    print(f"{counts['passed']} passed, {counts['failed']} failed")
    passed = counts["failed"] == 0 and counts["passed"] > 0
    if passed and tree != source:
        end_wine(tree)
        shutil.rmtree(tree)  # about 2 GB, kept only to look into a failure
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main(sys.argv[1:])
