#!/usr/bin/env python3
"""host_watch_plot.py WINE_RUN HOST WORK CHROMIUM: the plot of a --watch, drawn by a real browser.

orvane-host --simulate --watch writes a CSV and an SVG of 40 readings of a noisy ramp with the
instrument unplugged for one reading. Headless Chromium lays the SVG out (scaled, so the browser's
own transform is in the way) and reports where each point, tick, gap mark and min/mean/max line
is on the screen; each reading of the CSV must be drawn where the axes' ticks put its time and
value, each not-found reading marked at its time, and the min, mean and max lines at the CSV's
own figures. A screenshot of the SVG alone is kept beside it for a person to look at.
"""
import csv
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

wine_run, host, work, chromium = sys.argv[1:5]
TIMEOUT_S = 120
PIXEL = 1.0  # how far a drawn point may be from where the CSV puts it, in screen pixels
SCALE = 1.5
failures = []


def check(what, condition, detail=""):
    print(("ok: " if condition else "FAILED: ") + what)
    if not condition:
        failures.append(what)
        if detail:
            print("  " + str(detail)[:2000])


os.makedirs(work, exist_ok=True)
for name in ("plot.csv", "plot.svg"):
    if os.path.exists(os.path.join(work, name)):
        os.remove(os.path.join(work, name))
done = subprocess.run([wine_run, host, "--simulate", "--instrument",
                       "ramp=300/1500,noise=20,seed=5,unplug-after=30,replug", "--watch",
                       "--every", "30", "--count", "40", "--csv", "plot.csv", "--plot",
                       "plot.svg"], cwd=work, capture_output=True, timeout=TIMEOUT_S)
check("the watch exits 0", done.returncode == 0, done.stderr.decode())
with open(os.path.join(work, "plot.csv"), newline="") as file:
    rows = list(csv.DictReader(file))
values = [(round(float(r["elapsed_s"]) * 1000), float(r["value"])) for r in rows if r["value"]]
gaps = [round(float(r["elapsed_s"]) * 1000) for r in rows if not r["value"]]
check("40 rows, one of them not found", len(rows) == 40 and len(gaps) == 1, rows)

svg_text = open(os.path.join(work, "plot.svg"), encoding="utf-8").read()
try:
    ElementTree.fromstring(svg_text.encode("utf-8"))
    check("the SVG is well-formed XML", True)
except ElementTree.ParseError as error:
    check("the SVG is well-formed XML", False, error)

# The SVG inline in a page, scaled, and a script that says where the browser drew each part.
svg_body = re.sub(r"^<\?xml[^>]*>\s*", "", svg_text)
svg_body = svg_body.replace("<svg ", f'<svg style="width:{960 * SCALE}px;height:{540 * SCALE}px" ',
                            1)
page = os.path.join(work, "plot.html")
with open(page, "w", encoding="utf-8") as file:
    file.write("<!DOCTYPE html><html><body style='margin:0'>" + svg_body + """
<pre id='result'></pre><script>
const centre = e => { const r = e.getBoundingClientRect();
                      return [r.left + r.width / 2, r.top + r.height / 2]; };
const all = s => Array.from(document.querySelectorAll(s));
document.getElementById('result').textContent = JSON.stringify({
  x: all('g.tick[data-axis=x] line').map(l => [+l.parentNode.dataset.value, centre(l)[0]]),
  y: all('g.tick[data-axis=y] line').map(l => [+l.parentNode.dataset.value, centre(l)[1]]),
  readings: all('circle.reading').map(c => [+c.dataset.elapsedMs, ...centre(c)]),
  gaps: all('line.not-found').map(l => [+l.dataset.elapsedMs, centre(l)[0]]),
  stats: all('line.stat').map(l => [l.dataset.stat, centre(l)[1]]),
});
</script></body></html>""")
dom = subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu",
                      "--disable-dev-shm-usage", "--dump-dom", "file://" + page],
                     capture_output=True, timeout=TIMEOUT_S)
found = re.search(r"<pre id=\"result\">(.*?)</pre>", dom.stdout.decode("utf-8"), re.S)
check("the browser lays the plot out", found is not None, dom.stderr.decode()[-1500:])
drawn = json.loads(found.group(1).replace("&quot;", '"')) if found else {
    "x": [], "y": [], "readings": [], "gaps": [], "stats": []}


def axis(ticks):
    """Screen position of a value, through the first and last ticks the browser drew."""
    (v0, p0), (v1, p1) = ticks[0], ticks[-1]
    return lambda value: p0 + (value - v0) / (v1 - v0) * (p1 - p0)


check("both axes have ticks", len(drawn["x"]) >= 2 and len(drawn["y"]) >= 2, drawn)
if len(drawn["x"]) >= 2 and len(drawn["y"]) >= 2:
    to_x, to_y = axis(drawn["x"]), axis(drawn["y"])
    at = {ms: (x, y) for ms, x, y in drawn["readings"]}
    check("a point for every reading with a value, and no other",
          sorted(at) == sorted(ms for ms, _ in values), (sorted(at), values))
    for ms, value in values:
        x, y = at.get(ms, (float("nan"), float("nan")))
        check(f"the reading at {ms} ms, {value}, is drawn where the axes put it",
              abs(x - to_x(ms / 1000)) <= PIXEL and abs(y - to_y(value)) <= PIXEL,
              f"drawn at {x:.2f},{y:.2f}; the axes put it at {to_x(ms / 1000):.2f},"
              f"{to_y(value):.2f}")
    check("each not-found reading is marked at its time",
          sorted(ms for ms, _ in drawn["gaps"]) == sorted(gaps)
          and all(abs(x - to_x(ms / 1000)) <= PIXEL for ms, x in drawn["gaps"]), drawn["gaps"])
    figures = [v for _, v in values]
    mean = sum(figures) / len(figures)
    want = {"min": min(figures), "mean": mean, "max": max(figures)}
    marked = dict(drawn["stats"])
    check("min, mean and max are marked at the CSV's own figures",
          sorted(marked) == sorted(want)
          and all(abs(marked[k] - to_y(want[k])) <= PIXEL for k in want), (marked, want))

# The SVG alone, as a person opens it: a screenshot for the eye.
shot = os.path.join(work, "plot.png")
if os.path.exists(shot):
    os.remove(shot)
subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--hide-scrollbars", "--window-size=960,540", "--screenshot=" + shot,
                "file://" + os.path.join(work, "plot.svg")], capture_output=True,
               timeout=TIMEOUT_S)
check("the SVG alone renders to a screenshot", os.path.exists(shot) and
      os.path.getsize(shot) > 5000, shot)
print(f"{len(failures)} failed")
sys.exit(1 if failures else 0)
