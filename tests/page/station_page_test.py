#!/usr/bin/python3
"""dbloader-cli station --page against three simulated units, one of which refuses block 3 every
time, as an operator's browser and a line's script see it.

  station_page_test.py status  CLI SIM   GET /status against the records; Ctrl-C with a page that
                                         never reads attached
  station_page_test.py attack  CLI SIM   the page under attack from this machine (slow and huge
                                         requests, a flood of pipelined ones, foreign Host
                                         names, streams that never read) while the station
                                         writes unit after unit: the page keeps answering its
                                         own, the units keep coming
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
import sqlite3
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

    def start_station(self, ports, page="127.0.0.1:0", extra=()):
        self.runs += 1
        self.out = os.path.join(self.work, "station%d.out" % self.runs)
        args = [self.cli, "station", self.image, "--log", self.log, "--page", page] + list(extra)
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
        """The final record of every unit, in order (none while the station has not yet made its
        log)."""
        if not os.path.exists(self.log):
            return []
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
        # A port's last unit is counted a moment before its tile takes the unit's end state:
        # judged once every port shows the end of its last unit.
        status = wait_until("two written and one failed, each port at its unit's end", lambda: (
            lambda s: s if s and s["totals"]["written"] == 2 and s["totals"]["failed"] == 1 and
            all(p["last"] and p["state"] == p["last"]["outcome"] for p in s["ports"])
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


def raw(port, data, read=True, timeout=10):
    """Sends bytes on a new connection; what came back before the server closed (or timeout)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        if not read:
            return b""
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not chunk:
                break
            got += chunk
        return got
    finally:
        s.close()


def status_code(answer):
    try:
        return int(answer.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return None


def test_attack(cli, sim):
    line = Line(cli, sim)
    held = []
    try:
        # Units come one after another on both ports for as long as the test runs.
        ports = line.start_sims(["--units", "100000", "--unit-gap", "300"],
                                ["--units", "100000", "--unit-gap", "300"])
        url = line.start_station(ports)
        port = int(url.rsplit(":", 1)[1].strip("/"))
        host = b"Host: 127.0.0.1:%d\r\n" % port
        wait_until("the first units", lambda: len(line.records()) >= 2)
        # The pace without attackers, for comparison.
        quiet_from, quiet_began = len(line.records()), time.monotonic()
        time.sleep(5)
        quiet_rate = (len(line.records()) - quiet_from) * 60 / (time.monotonic() - quiet_began)
        before = len(line.records())
        began = time.monotonic()

        # Slow requests that never end their headers, and streams that are never read: they
        # hold places until the server drops them.
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET / HTTP/1.1\r\n" + host + b"X-Slow: 1")
            held.append(s)
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /events HTTP/1.1\r\n" + host + b"\r\n")
            held.append(s)

        cases = [
            ("a foreign Host", b"GET /status HTTP/1.1\r\nHost: evil.example\r\n\r\n", (421,)),
            ("two Host fields", b"GET /status HTTP/1.1\r\n" + host + host + b"\r\n", (400,)),
            ("no Host in HTTP/1.1", b"GET /status HTTP/1.1\r\n\r\n", (400,)),
            ("a 64 KiB header", b"GET / HTTP/1.1\r\n" + host + b"X-Big: " + b"a" * 65536 +
             b"\r\n\r\n", (431, 400, 413)),
            ("a path out of the page", b"GET /../../etc/passwd HTTP/1.1\r\n" + host + b"\r\n",
             (404, 400)),
            ("another method", b"DELETE /status HTTP/1.1\r\n" + host + b"\r\n", (405,)),
        ]
        for what, request, codes in cases:
            answers = []

            def answered():
                a = raw(port, request)
                answers.append(a)
                return status_code(a) in codes + (503,) and status_code(a)
            code = wait_until(what + " is answered", answered)
            if code == 503:
                # The server was full of the held connections: asked again once they are gone.
                code = wait_until(what + " is answered", lambda: (
                    lambda c: c if c in codes else None)(status_code(raw(port, request))))
            last = answers[-1]
            check("%s: %d, no station data" % (what, code),
                  code in codes and b'"run"' not in last and b"sha256" not in last, last[:200])
        flood = (b"GET /status HTTP/1.1\r\n" + host + b"\r\n") * 10000
        raw(port, flood, timeout=30)
        head = wait_until("HEAD is answered", lambda: (
            lambda a: a if status_code(a) == 200 else None)(raw(port, b"HEAD / HTTP/1.1\r\n" +
                                                               host + b"\r\n")))
        check("HEAD: 200 without a body", head.endswith(b"\r\n\r\n"), head[-100:])

        # The page's own: answered once the server has dropped the connections it may drop.
        status = wait_until("/status while the attackers hold on", lambda: status_of(url),
                            within=WITHIN)
        check("/status is answered while the attackers hold on", status is not None)
        took = time.monotonic() - began
        after = len(line.records())
        per_minute = (after - before) * 60 / took
        print("units written during the attack: %d in %.1f s (%.1f a minute; %.1f a minute "
              "before it)" % (after - before, took, per_minute, quiet_rate), flush=True)
        check("the station went on writing units during the attack", after > before,
              (before, after))
    finally:
        for s in held:
            s.close()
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


def rename_units(db, name, to):
    """Renames the table of the units in an SQLite file that a station has open."""
    c = sqlite3.connect(db, timeout=WITHIN)
    try:
        c.execute("ALTER TABLE %s RENAME TO %s" % (name, to))
        c.commit()
    finally:
        c.close()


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
            # the same address, with its new run, by itself. The new run has an SQLite database
            # beside its log, which cannot take the units at first (its table renamed away): the
            # page says that it is behind while the units go on, and that it is current once it
            # has caught up.
            run = b.evaluate("document.body.dataset.run")
            code, out = line.stop_station()
            check("the station ended at Ctrl-C", code == 1, out)
            b.wait_for("document.body.dataset.connection !== 'live'", WITHIN,
                       "the page noticed the end")
            line.stop_sims()
            ports = line.start_sims([], [], [], held=True)
            began = time.monotonic()
            db = os.path.join(line.work, "units.db")
            line.start_station(ports, page=url[len("http://"):].strip("/"), extra=["--db", db])
            b.wait_for("document.body.dataset.connection === 'live' && "
                       "document.body.dataset.run !== %s" % json.dumps(run), WITHIN,
                       "the page showed the new run")
            rename_units(db, "units", "units_away")
            line.release_sims()
            b.wait_for("document.body.dataset.records === 'behind'", WITHIN,
                       "the database shown behind")
            behind = b.evaluate("document.getElementById('records').textContent")
            check("the page says which database is behind and why",
                  "units.db" in behind and "behind" in behind and "units" in behind, behind)
            rename_units(db, "units_away", "units")
            b.wait_for("document.body.dataset.records === 'current' && "
                       "document.getElementById('records').textContent === ''", WITHIN,
                       "the database shown current again")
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
            with sqlite3.connect(db) as c:
                written = c.execute("SELECT count(*) FROM units WHERE outcome = 'written'")
                check("the database caught up with the three units", written.fetchone()[0] == 3)
    finally:
        line.close()
    return 0


def main():
    mode, cli, sim = sys.argv[1:4]
    try:
        tests = {"status": test_status, "browser": test_browser, "attack": test_attack}
        result = tests[mode](cli, sim)
    except AssertionError as e:
        check("the test ran to its end", False, e)
        result = 1
    if result == SKIP:
        return SKIP
    print("%d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
