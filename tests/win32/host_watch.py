#!/usr/bin/env python3
"""host_watch.py WINE_RUN HOST WORK: orvane-host --watch under Wine with --simulate.

Each row of the CSV holds the value the simulated light had at that row's elapsed time (a ramp,
no noise) and its reply as the DLL gave it; the rows around an unplugged instrument are not-found
with an empty value; the lines on standard output are the rows'; a path that cannot be written,
an existing file without --overwrite, and bad option values are refused before the first call; a
standard output that cannot take a line ends the watch with status 14; a watch killed mid-way
leaves a CSV whose rows are each whole.
"""
import csv
import io
import os
import re
import resource
import signal
import subprocess
import sys
import time

wine_run, host, work = sys.argv[1:4]
TIMEOUT_S = 120
NOT_FOUND = "Error: Unable to find attached USB device. Please reattach the device and try again."
USAGE = "usage: orvane-host"
failures = []


def run(*arguments, stdout=subprocess.PIPE):
    done = subprocess.run([wine_run, host, *arguments], cwd=work, stdout=stdout,
                          stderr=subprocess.PIPE, timeout=TIMEOUT_S)
    out = done.stdout.decode("utf-8", "replace") if done.stdout is not None else ""
    return done.returncode, out.replace("\r\n", "\n"), done.stderr.decode("utf-8", "replace")


def check(what, condition, detail=""):
    print(("ok: " if condition else "FAILED: ") + what)
    if not condition:
        failures.append(what)
        if detail:
            print("  " + detail.replace("\n", "\n  "))


def rows_of(path):
    with open(path, "rb") as file:
        data = file.read()
    return data, list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))


def fresh(name):
    path = os.path.join(work, name)
    if os.path.exists(path):
        os.remove(path)
    return path


os.makedirs(work, exist_ok=True)

# A long watch, beside the cases below: its plot is rewritten after its first minute, while it
# runs, and every look at the file finds a whole document (it is replaced, never written over).
long_plot = fresh("long.svg")
long_watch = subprocess.Popen([wine_run, host, "--simulate", "--watch", "--every", "500", "--for",
                               "75s", "--plot", "long.svg"], cwd=work, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)

# A ramp of 256 counts over 2 s from 0x200 (2.048000): the light at t ms is (512 + 256*t/2000)
# counts a sample, five of them, 0.0008 V each; unplugged at the 40th report (the 10th reading
# takes reports 37 to 40) and plugged back before the next call.
csv_path, svg_path = fresh("ramp.csv"), fresh("ramp.svg")
status, out, err = run("--simulate", "--instrument", "ramp=256/2000,unplug-after=40,replug",
                       "--watch", "--every", "40", "--count", "25", "--csv", "ramp.csv",
                       "--plot", "ramp.svg")
check("a watch of 25 readings exits 0", status == 0, err + out)
data, rows = rows_of(csv_path)
check("the CSV has its header and 25 rows, each ending in CRLF",
      rows[0] == ["time_utc", "elapsed_s", "reply", "value", "duration_ms"] and len(rows) == 26
      and data.count(b"\r\n") == 26 and data.endswith(b"\r\n"), data.decode()[:400])
lines = [line for line in out.split("\n") if re.match(r"^\d{4}-\d\d-\d\dT", line)]
check("one line per reading on standard output", len(lines) == 25, out)
previous_elapsed = -1.0
for index, row in enumerate(rows[1:], 1):
    utc, elapsed, reply, value, duration = row
    ms = round(float(elapsed) * 1000)
    good = re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$", utc) is not None
    good = good and float(elapsed) > previous_elapsed and re.match(r"^\d+$", duration)
    previous_elapsed = float(elapsed)
    if index == 10:
        good = good and reply == NOT_FOUND and value == ""
        good = good and "not found: \"" + NOT_FOUND + "\"" in lines[index - 1]
    else:
        counts = 512 + 256 * min(ms, 2000) // 2000
        good = good and value == reply and abs(float(value) - counts * 5 * 0.0008) < 1e-4
        good = good and re.match(r"^-?\d+\.\d{6}$", value)
        good = good and f"  {elapsed} s  \"{reply}\"  {duration} ms" in lines[index - 1]
    check(f"row {index}: {row}", bool(good), lines[index - 1] if index <= len(lines) else "")
check("the summary counts 25 readings, 1 not found",
      "watch ended (the count is reached): 25 readings, 1 not found | min" in out, out)
check("the plot is written at the end", os.path.getsize(svg_path) > 1000 and
      open(svg_path).read().rstrip().endswith("</svg>"))

# Nothing is overwritten without --overwrite, and nothing is called then.
before = open(csv_path, "rb").read()
status, out, err = run("--simulate", "--watch", "--count", "2", "--csv", "ramp.csv")
check("an existing CSV is refused with status 14, naming it",
      status == 14 and "the CSV ramp.csv exists already; --overwrite replaces it" in err
      and not re.search(r"^\d{4}-", out, re.M), err + out)
check("and is left as it was", open(csv_path, "rb").read() == before)
status, out, err = run("--simulate", "--watch", "--count", "2", "--plot", "ramp.svg")
check("an existing plot is refused the same way",
      status == 14 and "the plot ramp.svg exists already" in err, err)
status, out, err = run("--simulate", "--watch", "--count", "2", "--csv", "ramp.csv",
                       "--overwrite")
check("--overwrite replaces it", status == 0 and len(rows_of(csv_path)[1]) == 3, err + out)

# Paths that cannot be written: refused before the first call, the path and the reason named.
os.makedirs(os.path.join(work, "a folder"), exist_ok=True)
for what, arguments, text in [
        ("a CSV in a folder that does not exist", ["--csv", "no such folder\\x.csv"],
         "cannot write the CSV no such folder\\x.csv: "),
        ("a plot in a folder that does not exist, beside a CSV",
         ["--csv", "beside.csv", "--plot", "no such folder\\x.svg"],
         "cannot write the plot no such folder\\x.svg: "),
        ("a CSV that is a folder", ["--csv", "a folder"],
         "cannot write the CSV a folder: it is a folder; give a file name"),
        ("a plot that is a folder", ["--plot", "a folder", "--overwrite"],
         "cannot write the plot a folder: it is a folder; give a file name")]:
    status, out, err = run("--simulate", "--watch", "--count", "3", *arguments)
    check(f"{what} is refused with status 14 before any call",
          status == 14 and text in err
          and ("does not exist" not in what or re.search(r"\(error \d+\)$", err.split("\n")[0]))
          and not re.search(r"^\d{4}-", out, re.M), f"status {status}\n{err}{out}")
fresh("same.txt")
status, out, err = run("--simulate", "--watch", "--count", "3", "--csv", "same.txt", "--plot",
                       ".\\SAME.txt")
check("the CSV and the plot as one file are refused before any call",
      status == 14 and "the CSV and the plot are one file, same.txt" in err
      and not os.path.exists(os.path.join(work, "same.txt")), f"status {status}\n{err}{out}")
check("no CSV is left behind by a plot that cannot be written",
      not os.path.exists(os.path.join(work, "beside.csv")))
check("no CSV is left in a folder that is not there",
      not os.path.exists(os.path.join(work, "no such folder")))

# Bad values and misplaced options: the usage line, status 2, no call.
for arguments, text in [
        (["--watch", "--every", "abc"], "--every \"abc\": give whole milliseconds"),
        (["--watch", "--every", "5"], "--every \"5\": give whole milliseconds from 10"),
        (["--watch", "--every"], "--every needs MS"),
        (["--watch", "--count", "0"], "--count \"0\": give a whole number of readings"),
        (["--watch", "--count", "-3"], "--count \"-3\""),
        (["--watch", "--for", "1.5h"], "--for \"1.5h\": give a whole number with ms, s, m or h"),
        (["--watch", "--every", "100", "--every", "200"], "--every is given twice"),
        (["--every", "100"], "--every needs --watch"),
        (["--csv", "x.csv"], "--csv needs --watch"),
        (["--watch", "--csv", ""], "--csv needs a FILE"),
        (["--watch", "readLuminance"], "--watch calls readLuminance alone: give no FUNCTION"),
        (["--watch", "--probe"], "--probe takes no --watch"),
        (["--watch", "--instrument", "ramp=5"], "\"ramp=5\": ramp=D/MS")]:
    status, out, err = run("--simulate", *arguments)
    check(f"{' '.join(arguments)}: status 2 and the reason",
          status == 2 and text in err and (USAGE in err or "FUNCTION" in text)
          and not re.search(r"^\d{4}-", out, re.M), f"status {status}\n{err}{out}")

# --for: no call starts once the time is up (at most 10 of 100 ms in a second).
status, out, err = run("--simulate", "--watch", "--every", "100", "--for", "1s")
count = len(re.findall(r"^\d{4}-\d\d-\d\dT", out, re.M))
check("--for 1s at 100 ms: at most 10 readings, and the time is up",
      status == 0 and 1 <= count <= 10 and "watch ended (the time is up)" in out, out + err)

# A standard output that takes nothing: the watch ends with the reason and status 14.
with open("/dev/full", "wb") as full:
    status, out, err = run("--simulate", "--watch", "--every", "10", "--count", "50",
                           "--csv", fresh("full.csv"), stdout=full)
data, rows = rows_of(os.path.join(work, "full.csv"))
check("standard output on a full disk ends the watch with status 14 and the reason",
      status == 14 and "standard output cannot take a reading" in err and len(rows) == 1,
      f"status {status}: {err}")

# A CSV that cannot take a row (a file size limit, as a full disk): the watch ends with status
# 14 and the reason, the file ends with the last whole row.
def file_size_limit():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past it fails instead
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


limited = fresh("limited.csv")
# A watch of its own keeps the wineserver running outside the limit, whatever ran before: a
# server that the limited run started itself would be bound by the limit too.
keeper = subprocess.Popen([wine_run, host, "--simulate", "--watch", "--every", "1000", "--count",
                           str(TIMEOUT_S)], cwd=work, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
try:
    # Its first reading shows that its server is up (its lines, about one a second, stay far
    # below what the pipe holds until it is ended).
    check("the keeper's watch gives its first reading", keeper.stdout.readline() != b"")
    done = subprocess.run([wine_run, host, "--simulate", "--watch", "--every", "10", "--count",
                           "500", "--csv", "limited.csv"], cwd=work, capture_output=True,
                          timeout=TIMEOUT_S, preexec_fn=file_size_limit)
finally:
    keeper.kill()
    keeper.wait(timeout=TIMEOUT_S)
err = done.stderr.decode("utf-8", "replace")
data, rows = rows_of(limited)
check("a CSV that cannot take a row ends the watch with status 14 and the reason",
      done.returncode == 14 and "the CSV limited.csv cannot take a row: " in err
      and "; the watch ends, the rows before it kept" in err, f"{done.returncode}: {err}")
check(f"... and ends with its last whole row ({len(rows) - 1} rows, {len(data)} bytes)",
      data.endswith(b"\r\n") and len(rows) > 10 and all(len(row) == 5 for row in rows),
      data[-200:])

# Ended by a kill mid-watch: every row of the CSV is whole.
csv_path = fresh("killed.csv")
process = subprocess.Popen([wine_run, host, "--simulate", "--instrument", "noise=50", "--watch",
                            "--every", "10", "--count", "100000", "--csv", "killed.csv"],
                           cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
deadline = time.monotonic() + TIMEOUT_S
while time.monotonic() < deadline and (not os.path.exists(csv_path)
                                       or open(csv_path, "rb").read().count(b"\n") < 20):
    time.sleep(0.05)
os.killpg(process.pid, signal.SIGKILL)
process.wait(timeout=TIMEOUT_S)
data, rows = rows_of(csv_path)
whole = data.endswith(b"\r\n") and all(len(row) == 5 and re.match(r"^\d+\.\d{6}$", row[3])
                                       for row in rows[1:])
check(f"killed mid-watch: {len(rows) - 1} rows, each whole", whole and len(rows) >= 20,
      data.decode()[-300:])

# Ctrl+C (Wine turns the terminal's SIGINT into the console's Ctrl+C event): the call in progress
# is finished, the CSV closed whole, the summary printed, exit 0.
csv_path = fresh("stopped.csv")
process = subprocess.Popen([wine_run, host, "--simulate", "--watch", "--every", "50",
                            "--csv", "stopped.csv"], cwd=work, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
seen = 0
while seen < 5:
    line = process.stdout.readline()
    if not line:
        break
    seen += 1 if re.match(rb"^\d{4}-\d\d-\d\dT", line) else 0
process.send_signal(signal.SIGINT)  # wine-run.sh execs Wine: this is the program's process
try:
    rest, err = process.communicate(timeout=TIMEOUT_S)
except subprocess.TimeoutExpired:
    process.kill()
    rest, err = process.communicate()
out = rest.decode("utf-8", "replace")
data, rows = rows_of(csv_path)
printed = seen + len(re.findall(r"^\d{4}-\d\d-\d\dT", out, re.M))
check(f"Ctrl+C ends the watch after its call: exit 0, the summary, {len(rows) - 1} whole rows",
      process.returncode == 0 and "watch ended (stopped by the user)" in out
      and data.endswith(b"\r\n") and len(rows) - 1 == printed >= 5,
      f"status {process.returncode}, {printed} lines printed\n{out[-400:]}{err.decode()[-300:]}")

# The long watch's plot, looked at until the watch ends.
looks, torn, shown_running = 0, 0, 0
while long_watch.poll() is None and looks < 100000:
    if os.path.exists(long_plot):
        text = open(long_plot, encoding="utf-8", errors="replace").read()
        looks += 1
        torn += 0 if text.rstrip().endswith("</svg>") else 1
        found = re.search(r">(\d+) readings?, \d+ not found<", text)
        if found and 0 < int(found.group(1)) < 150:  # 150: the plot written at the end
            shown_running = max(shown_running, int(found.group(1)))
    time.sleep(0.1)
long_watch.wait(timeout=TIMEOUT_S)
check(f"a 75 s watch's plot shows its readings while it runs ({shown_running} at most)",
      shown_running >= 100)
check(f"the plot was whole at each of {looks} looks", looks > 0 and torn == 0, f"{torn} torn")

print(f"{len(failures)} failed")
sys.exit(1 if failures else 0)
