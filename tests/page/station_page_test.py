#!/usr/bin/python3
"""dbloader-cli station --page against three simulated units, one of which refuses block 3 every
time, as an operator's browser and a line's script see it.

  station_page_test.py status  CLI SIM   GET /status against the records; Ctrl-C with a page that
                                         never reads attached
  station_page_test.py browser CLI SIM   the page in headless Chromium: three tiles, the failing
                                         one red with its reason, the others green, the totals
                                         those of the records, a file name with markup shown as
                                         text, the delay from a change to the tile showing it,
                                         and the page picking up the station started again

Exit 0 when all passed; 77 (skipped) for the browser test where Chromium or python3-websocket is
missing."""

import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SKIP = 77
# Generous: the machine is shared and the tests run side by side.
WITHIN = 90

failures = []
passes = []


def check(what, ok, detail=""):
    print(("ok: " if ok else "FAIL: ") + what + ("" if ok else ": " + str(detail)), flush=True)
    (passes if ok else failures).append(what)


def wait_until(what, condition, within=WITHIN):
    deadline = time.monotonic() + within
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %d s" % (what, within))
        time.sleep(0.05)


class Line:
    """The simulators and the station of one test, in a folder of their own."""

    def __init__(self, cli, sim):
        self.cli = cli
        self.sim = sim
        self.work = tempfile.mkdtemp(prefix="dbloader-page-")
        self.sims = []
        self.station = None
        # A file name with markup in it: the page must show it as text.
        self.image = os.path.join(self.work, "<img src=x onerror=window.pwned=1><script>.bin")
        subprocess.run(["bash", os.path.join(SOURCE, "scripts/make-sample-image.sh"), self.image,
                        "20000"], check=True, stdout=subprocess.DEVNULL)
        self.log = os.path.join(self.work, "units.jsonl")
        self.runs = 0

    def start_sims(self, *options, held=False):
        """One simulator per option list; their ports. Held simulators are stopped (SIGSTOP) as
        soon as their port is there: no unit comes before release_sims()."""
        ports = []
        for args in options:
            out = os.path.join(self.work, "sim%d.out" % len(self.sims))
            with open(out, "w") as o, open(out + ".err", "w") as e:
                self.sims.append(subprocess.Popen([self.sim] + list(args), stdout=o, stderr=e))
            ports.append(wait_until("a simulator's port", lambda: first_line(out)))
            if held:
                self.sims[-1].send_signal(signal.SIGSTOP)
        return ports

    def release_sims(self):
        for s in self.sims:
            s.send_signal(signal.SIGCONT)

    def start_station(self, ports, page="127.0.0.1:0"):
        self.runs += 1
        self.out = os.path.join(self.work, "station%d.out" % self.runs)
        args = [self.cli, "station", self.image, "--log", self.log, "--page", page]
        for p in ports:
            args += ["--port", p]
        with open(self.out, "w") as o, open(self.out + ".err", "w") as e:
            self.station = subprocess.Popen(args, stdout=o, stderr=e)
        line = wait_until("the page's address", lambda: first_line(self.out))
        assert line.startswith("page: http://127.0.0.1:"), line
        self.url = line[len("page: "):]
        return self.url

    def stop_station(self):
        """Ctrl-C; the exit status and the output."""
        self.station.send_signal(signal.SIGINT)
        try:
            status = self.station.wait(timeout=WITHIN)
        except subprocess.TimeoutExpired:
            self.station.kill()
            self.station.wait()
            status = None
        with open(self.out) as f:
            return status, f.read()

    def stop_sims(self):
        for s in self.sims:
            s.send_signal(signal.SIGCONT)
            s.terminate()
        for s in self.sims:
            s.wait()
        self.sims = []

    def records(self):
        """The final record of every unit, in order."""
        with open(self.log) as f:
            lines = [json.loads(line) for line in f if line.strip()]
        return [r for r in lines if r["outcome"] != "started"]

    def close(self):
        if self.station and self.station.poll() is None:
            self.station.kill()
            self.station.wait()
        self.stop_sims()
        shutil.rmtree(self.work, ignore_errors=True)


def first_line(path):
    try:
        with open(path) as f:
            line = f.readline()
    except OSError:
        return None
    return line.strip() if line.endswith("\n") else None


def get(url):
    with urllib.request.urlopen(url, timeout=30) as r:
        return r.status, r.headers.get("Content-Type"), r.read()


def status_of(url):
    """GET /status; None while the station is still starting (503: its page is served before
    its first state)."""
    try:
        return json.loads(get(url + "status")[2])
    except urllib.error.HTTPError as e:
        if e.code == 503:
            return None
        raise


def totals_of(records):
    counts = {"written": 0, "already current": 0, "failed": 0, "stopped": 0}
    for r in records:
        counts[r["outcome"]] += 1
    return counts


FAILING = ["--fault", "block-ack:reply=15x*@3"]


def test_status(cli, sim):
    line = Line(cli, sim)
    try:
        ports = line.start_sims([], [], FAILING)
        url = line.start_station(ports)
        status = wait_until("two written and one failed", lambda: (
            lambda s: s if s and s["totals"]["written"] == 2 and s["totals"]["failed"] == 1
            else None)(status_of(url)))
        records = line.records()
        counts = totals_of(records)
        check("/status: the totals are the records'",
              [status["totals"][k] for k in ("written", "current", "failed", "stopped")] ==
              [counts[k] for k in ("written", "already current", "failed", "stopped")],
              (status["totals"], counts))
        check("/status: the ports in their order", [p["port"] for p in status["ports"]] ==
              [p[len("/dev/"):] for p in ports], status["ports"])
        first = records[0]
        check("/status: the image is the records'",
              (status["image"]["path"], status["image"]["stamp"], status["image"]["sha256"],
               status["image"]["size"]) ==
              (first["image"], first["image_stamp"], first["image_sha256"], first["image_size"]),
              (status["image"], first))
        check("/status: the run is the records'", status["run"] == first["run"], status["run"])
        by_port = {r["port"]: r for r in records}
        for p in status["ports"]:
            r = by_port.get(p["port"])
            check("/status: %s shows its unit as recorded" % p["port"], r is not None and
                  p["last"] == {"unit": r["unit"], "outcome": r["outcome"],
                                "reason": r["reason"]} and p["state"] == r["outcome"],
                  (p, r))
        # A page that asks for events and then never reads does not keep the station from
        # ending at Ctrl-C.
        port = int(url.rsplit(":", 1)[1].strip("/"))
        stalled = socket.create_connection(("127.0.0.1", port))
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        time.sleep(2)
        began = time.monotonic()
        code, out = line.stop_station()
        took = time.monotonic() - began
        stalled.close()
        check("Ctrl-C with a stalled page attached ends the station (%.1f s)" % took,
              code == 1 and "station: 2 written, 1 failed, 0 stopped" in out, (code, out))
    finally:
        line.close()


# Runs in the page before its own script, from the document's first moment: every change of a
# tile's state or unit, with the browser's time. It watches the whole document, since the tiles
# are made later.
OBSERVER = """
window.__changes = [];
window.__watchedSince = Date.now();
new MutationObserver(function (list) {
  const t = Date.now();
  list.forEach(function (m) {
    const tile = m.target;
    if (!tile.classList || !tile.classList.contains("tile")) {
      return;
    }
    window.__changes.push({port: tile.dataset.port, state: tile.dataset.state,
                           unit: Number(tile.dataset.unit), t: t});
  });
}).observe(document, {subtree: true, attributes: true,
                      attributeFilter: ["data-state", "data-unit"]});
"""

TILES = """[...document.querySelectorAll('.tile')].map(function (t) {
  return {port: t.dataset.port, state: t.dataset.state, unit: Number(t.dataset.unit),
          color: getComputedStyle(t).backgroundColor,
          reason: t.querySelector('.reason').textContent};
})"""


def utc_ms(text):
    """Milliseconds since the epoch of a record's "2026-12-12T16:05:03.123Z"."""
    import datetime
    t = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")
    return t.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000


def test_browser(cli, sim):
    try:
        sys.path.insert(0, HERE)
        import browser
    except ImportError as e:
        print("skipped: python3-websocket is missing (%s)" % e)
        return SKIP
    if browser.CHROMIUM is None:
        print("skipped: chromium is missing (scripts/deps.sh installs it)")
        return SKIP
    line = Line(cli, sim)
    try:
        # Two ports bring four units each, a second and a half apart; the third refuses block 3.
        # The units come only once the page is live (the simulators are held until then), and
        # the page is watched from its first moment: no state change happens unseen.
        units = ["--units", "4", "--unit-gap", "1500"]
        ports = line.start_sims(units, units, FAILING, held=True)
        names = [p[len("/dev/"):] for p in ports]
        url = line.start_station(ports)
        with browser.Browser(url, init_scripts=[OBSERVER]) as b:
            b.wait_for("document.querySelectorAll('.tile').length === 3 && "
                       "document.body.dataset.connection === 'live'", WITHIN, "three tiles")
            line.release_sims()
            b.wait_for("document.querySelector('.tile[data-state=\"failed\"]') !== null",
                       WITHIN, "the failing tile")
            # All eight units of the two good ports written, each seen by the page.
            wait_until("eight units written", lambda: totals_of(line.records())["written"] == 8)
            b.wait_for("document.getElementById('written').textContent === '8'", WITHIN,
                       "eight written on the page")
            tiles = b.evaluate(TILES)
            records = line.records()
            by_port = {}
            for r in records:
                by_port[r["port"]] = r
            check("three tiles, one per port, in order", [t["port"] for t in tiles] == names,
                  tiles)
            failed = by_port[names[2]]
            check("the failing port's tile is red with its reason",
                  tiles[2]["state"] == "failed" and tiles[2]["color"] == "rgb(197, 34, 31)" and
                  tiles[2]["reason"] == failed["reason"] and failed["outcome"] == "failed",
                  (tiles[2], failed))
            # Each unit the records have as written turned its port's tile green (a unit stays
            # written for the gap before the next, far longer than the page's update period).
            changes = b.evaluate("window.__changes")
            for name in names[:2]:
                written = sorted(r["unit"] for r in records
                                 if r["port"] == name and r["outcome"] == "written")
                green = sorted(set(c["unit"] for c in changes
                                   if c["port"] == name and c["state"] == "written"))
                check("%s turned green for each unit written" % name,
                      len(written) == 4 and green == written, (written, changes))
            counts = totals_of(records)
            shown = b.evaluate("['written', 'current', 'failed'].map(function (id) {"
                               " return document.getElementById(id).textContent; })")
            check("the totals are the records'", shown == [str(counts["written"]),
                                                           str(counts["already current"]),
                                                           str(counts["failed"])],
                  (shown, counts))
            check("the yield is the records'", b.evaluate(
                "document.getElementById('yield').textContent") == "%.1f%%" % (
                    100.0 * counts["written"] / (counts["written"] + counts["failed"])))
            # The file name with markup in it is text: no element was made of it, no script ran.
            check("a file name with markup shows as text",
                  b.evaluate("document.getElementById('image-name').textContent") ==
                  os.path.basename(line.image) and
                  b.evaluate("document.querySelectorAll('img').length") == 0 and
                  b.evaluate("document.scripts.length") == 1 and
                  b.evaluate("window.pwned === undefined"))
            # The delay from a unit's end (its record) to its tile showing it.
            delays = []
            since = b.evaluate("window.__watchedSince")
            for r in records:
                if r["outcome"] != "written" or utc_ms(r["end"]) < since:
                    continue
                seen = [c["t"] for c in changes if c["port"] == r["port"] and
                        c["unit"] == r["unit"] and c["state"] == "written"]
                if seen:
                    delays.append(min(seen) - utc_ms(r["end"]))
            check("the delays were measured", len(delays) >= 4, (delays, changes))
            if delays:
                print("update delay in the browser, from a unit's end to its tile: median %.0f ms,"
                      " max %.0f ms over %d changes" % (statistics.median(delays), max(delays),
                                                        len(delays)), flush=True)
                # A live page, not a polled one (the target is half a second; this only catches
                # a page that does not update by itself).
                check("the tiles follow the station", max(delays) < 5000, delays)

            # The station stops: the page says so, and picks up the station started again on
            # the same address, with its new run, by itself.
            run = b.evaluate("document.body.dataset.run")
            code, out = line.stop_station()
            check("the station ended at Ctrl-C", code == 1, out)
            b.wait_for("document.body.dataset.connection !== 'live'", WITHIN,
                       "the page noticed the end")
            line.stop_sims()
            ports = line.start_sims([], [], [])
            began = time.monotonic()
            line.start_station(ports, page=url[len("http://"):].strip("/"))
            b.wait_for("document.body.dataset.connection === 'live' && "
                       "document.body.dataset.run !== %s" % json.dumps(run), WITHIN,
                       "the page showed the new run")
            print("the page showed the restarted station after %.1f s" %
                  (time.monotonic() - began), flush=True)
            new_run = status_of(url)["run"]
            check("the page shows the new run", b.evaluate("document.body.dataset.run") == new_run,
                  new_run)
            b.wait_for("document.querySelectorAll('.tile[data-state=\"written\"]').length === 3",
                       WITHIN, "the new run's three units written")
            colors = [t["color"] for t in b.evaluate(TILES)]
            check("written tiles are green", colors == ["rgb(30, 142, 62)"] * 3, colors)
            line.stop_station()
    finally:
        line.close()
    return 0


def main():
    mode, cli, sim = sys.argv[1:4]
    try:
        result = test_status(cli, sim) if mode == "status" else test_browser(cli, sim)
    except AssertionError as e:
        check("the test ran to its end", False, e)
        result = 1
    if result == SKIP:
        return SKIP
    print("%d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
