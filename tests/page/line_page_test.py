#!/usr/bin/python3
"""dbloader-cli line --page over a line's database, as the production engineer's browser and a
script see it. The logs of three simulated stations (one port refusing block 3 every time) are
imported under hosts of their own, five minutes back, one host and one failure reason with markup
in them; then a station writes into the database while the page is open.

  line_page_test.py sqlite   CLI SIM   the database an SQLite file
  line_page_test.py postgres CLI SIM   a database of its own on DBLOADER_TEST_POSTGRES_URL's server

Headless Chromium sees a row per station; the silent ones (past --silent-after) marked and the
writing one not; a new unit appear; once the station has ended, every cell's and station's
numbers equal report --by port and --by station for the day; markup shown as text. GET /status
is checked against report --csv. Exit 0 when all passed; 77 (skipped) without Chromium,
python3-websocket or, for postgres, a server."""

import csv
import io
import json
import os
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import station_page_test as sp  # noqa: E402

check = sp.check
wait_until = sp.wait_until

MARKUP_HOST = "line-b <img src=x onerror=window.pwned=1>"
MARKUP_REASON = "<b onmouseover=window.pwned=2>bold</b> "
HOSTS = ["line-a", MARKUP_HOST, "line-c"]
BACK = timedelta(minutes=5)


def shifted(text):
    t = datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc) - BACK
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def imported_copies(log, work):
    """Three copies of the log, each a station of its own; their paths."""
    with open(log) as f:
        records = [json.loads(line) for line in f if line.strip()]
    paths = []
    for i, host in enumerate(HOSTS):
        path = os.path.join(work, "station%d.jsonl" % i)
        with open(path, "w") as out:
            for r in records:
                r = dict(r, host=host, run=r["run"] + "-" + str(i), start=shifted(r["start"]))
                if r.get("end"):
                    r["end"] = shifted(r["end"])
                if i == 1 and r["outcome"] == "failed":
                    r["reason"] = MARKUP_REASON + r["reason"]
                out.write(json.dumps(r) + "\n")
        paths.append(path)
    return paths


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=sp.WITHIN, **kw)


def report_rows(cli, db, day, *extra):
    """report --csv for the day: its groups' rows by key, and the reasons' rows."""
    r = run([cli, "report", db, "--since", day, "--until", day, "--csv"] + list(extra))
    assert r.returncode == 0, r.stderr
    groups, reasons = r.stdout.split("\n\n")
    rows = list(csv.DictReader(io.StringIO(groups)))
    return {row[list(row)[0]]: row for row in rows}, list(csv.reader(io.StringIO(reasons)))[1:]


def status_of(url, span="today"):
    with urllib.request.urlopen(url + "status?span=" + span, timeout=30) as r:
        return json.loads(r.read())


def settled(fetch, agrees, within=sp.WITHIN):
    """What fetch() gives once agrees() holds for it, or what it gave last at the deadline."""
    deadline = time.monotonic() + within
    while True:
        value = fetch()
        if agrees(value) or time.monotonic() > deadline:
            return value
        time.sleep(0.1)


def same_numbers(figures, row):
    """A cell's figures (/status) against a report row."""
    keys = ["units", "written", "current", "failed", "stopped", "unfinished"]
    mine = [figures[k] for k in keys] + [
        "" if figures["yield_percent"] is None else "%.2f" % figures["yield_percent"]]
    theirs = [int(row[k]) for k in ["units", "written", "already_current", "failed", "stopped",
                                    "unfinished"]] + [row["yield_percent"]]
    return mine == theirs, (mine, theirs)


PAGE_STATE = """(() => [...document.querySelectorAll('.station')].map(s => ({
  host: s.dataset.host, silent: s.dataset.silent,
  shown: s.querySelector('.host').textContent,
  units: Number(s.querySelector('.sum').dataset.units),
  cells: [...s.querySelectorAll('.cell')].map(c => ({
    cell: c.dataset.cell,
    numbers: Object.fromEntries([...c.querySelectorAll('.numbers span')].map(
      n => [n.dataset.name, Number(n.textContent)]))}))})))()"""


def test(kind, cli, sim):
    try:
        from browser import CHROMIUM, Browser
    except ImportError as e:
        print("skipped: python3-websocket is missing (%s)" % e)
        return sp.SKIP
    if not CHROMIUM:
        print("skipped: chromium is missing (scripts/deps.sh installs it)")
        return sp.SKIP
    database = None
    line = sp.Line(cli, sim)
    page = None
    station = None
    browser = None
    try:
        if kind == "sqlite":
            db = os.path.join(line.work, "line.sqlite")
        else:
            server = os.environ.get("DBLOADER_TEST_POSTGRES_URL", "")
            if not server:
                print("skipped: no PostgreSQL server: DBLOADER_TEST_POSTGRES_URL is not set "
                      "(scripts/test.sh starts one and sets it)")
                return sp.SKIP
            database = "dbl_line_%d" % os.getpid()
            r = run(["psql", server, "-qc", "CREATE DATABASE " + database])
            assert r.returncode == 0, r.stderr
            head, _, tail = server.partition("?")
            authority = head.split("://", 1)[1]
            base = head.split("://", 1)[0] + "://" + authority.split("/", 1)[0]
            db = base + "/" + database + ("?" + tail if tail else "")

        units = ["--units", "100000", "--unit-gap", "300"]
        ports = line.start_sims(units, units, units + sp.FAILING)
        port_args = sum([["--port", p] for p in ports], [])
        r = run([cli, "station", line.image, "--log", line.log, "--count", "6"] +
                port_args)
        assert r.returncode in (0, 1), r.stderr  # 1: a unit failed
        for path in imported_copies(line.log, line.work):
            r = run([cli, "import", path, "--db", db])
            assert r.returncode == 0, r.stderr

        out = os.path.join(line.work, "line.out")
        with open(out, "w") as o, open(out + ".err", "w") as e:
            page = subprocess.Popen([cli, "line", db, "--page", "127.0.0.1:0", "--silent-after",
                                     "1m"], stdout=o, stderr=e)
        url = wait_until("the page's address", lambda: (
            lambda text: text.split("page: ")[1].split("\n")[0]
            if "page: http" in text and text.endswith("\n") else None)(open(out).read()))

        browser = Browser(url + "?span=today", width=1400, height=1000)
        rows = wait_until("a row per imported station", lambda: (
            lambda s: s if s and len(s) == 3 else None)(browser.evaluate(PAGE_STATE)))
        check("a row per station, its host shown as text",
              sorted(s["shown"] for s in rows) == sorted(HOSTS), rows)
        check("the stations five minutes quiet are marked silent",
              all(s["silent"] == "yes" for s in rows), rows)

        # Units two seconds apart: the station writes over several of the page's updates.
        line.stop_sims()
        slow = ["--units", "100000", "--unit-gap", "2000"]
        port_args = sum([["--port", p] for p in line.start_sims(slow, slow, slow + sp.FAILING)],
                        [])
        with open(os.path.join(line.work, "live.out"), "w") as o:
            station = subprocess.Popen([cli, "station", line.image, "--db", db, "--count", "12"] +
                                       port_args, stdout=o, stderr=subprocess.STDOUT)
        live = wait_until("the writing station's row", lambda: (
            lambda s: [x for x in s if x["host"] not in HOSTS] if s and len(s) == 4 else None)(
                browser.evaluate(PAGE_STATE)))[0]
        check("the writing station is not silent", live["silent"] == "no", live)
        before = live["units"]
        wait_until("a new unit on the page", lambda: any(
            s["host"] == live["host"] and s["units"] > before
            for s in browser.evaluate(PAGE_STATE)))
        check("a new unit appears on the open page", True)
        station.wait(timeout=sp.WITHIN * 3)

        day = datetime.now(timezone.utc).strftime("%Y-%m-%d")
        by_port, _ = report_rows(cli, db, day, "--by", "port")
        by_station, _ = report_rows(cli, db, day, "--by", "station")
        total, reasons = report_rows(cli, db, day)
        expected = {k: {"written": int(v["written"]), "current": int(v["already_current"]),
                        "failed": int(v["failed"]), "unfinished": int(v["unfinished"])}
                    for k, v in by_port.items() if k != "all"}
        expected_units = {k: int(v["units"]) for k, v in by_station.items() if k != "all"}

        # The page and /status follow the database on their own period: each is judged once it
        # shows the ended station's records (a look just before may still see its last unit
        # started and not yet ended), or by what it last showed at the deadline.
        def cells_shown(rows):
            return {(s["host"] + " " + c["cell"]): c["numbers"] for s in rows for c in s["cells"]}

        rows = settled(lambda: browser.evaluate(PAGE_STATE), lambda rows: rows and (
            cells_shown(rows) == expected and
            {s["host"]: s["units"] for s in rows} == expected_units))
        check("every cell shows report --by port's numbers", cells_shown(rows) == expected,
              (cells_shown(rows), expected))
        check("every station's units are report --by station's",
              {s["host"]: s["units"] for s in rows} == expected_units, rows)

        def status_checks(status):
            ok, detail = same_numbers(status["total"], total["all"])
            return [
                ("/status: every cell is report --by port's",
                 all(s["host"] + " " + c["cell"] in by_port and
                     same_numbers(c, by_port[s["host"] + " " + c["cell"]])[0]
                     for s in status["stations"] for c in s["cells"]), status["stations"]),
                ("/status: every station is report --by station's",
                 all(s["host"] in by_station and same_numbers(s["total"], by_station[s["host"]])[0]
                     for s in status["stations"]), status["stations"]),
                ("/status: the line's total is report --csv's", ok, detail),
                ("/status: the leading reasons are report --csv's",
                 [[str(r["count"]), r["step"], r["reason"]] for r in status["reasons"]] == reasons,
                 (status["reasons"], reasons)),
                ("/status: the chart's written units are the day's",
                 sum(status["chart"]["written_per_hour"]) == int(total["all"]["written"]),
                 status["chart"]),
            ]

        status = settled(lambda: status_of(url),
                         lambda status: all(ok for _, ok, _ in status_checks(status)))
        for what, ok, detail in status_checks(status):
            check(what, ok, detail)

        shown_reasons = browser.evaluate(
            "[...document.querySelectorAll('#reasons td.reason')].map(t => t.textContent)")
        check("markup in a failure reason is shown as text",
              any(r.startswith(MARKUP_REASON) for r in shown_reasons), shown_reasons)
        check("markup runs nowhere on the page",
              browser.evaluate("window.pwned === undefined && "
                               "document.querySelectorAll('.station img, #reasons b').length "
                               "=== 0"))
        check("the page's span is taken from its URL",
              browser.evaluate("document.body.dataset.span") == "today")

        page.send_signal(signal.SIGINT)
        check("the line's page ends at Ctrl-C", page.wait(timeout=sp.WITHIN) == 0)
        with open(out) as f, open(out + ".err") as e:
            said = f.read() + e.read()
        password = urllib.parse.urlsplit(db).password if kind == "postgres" else None
        check("neither the console nor /status shows the database's password",
              not password or (password not in said and password not in json.dumps(status)),
              (said, status["source"]))
    finally:
        if browser:
            browser.close()
        for p in (page, station):
            if p and p.poll() is None:
                p.kill()
                p.wait()
        line.close()
        if database:
            run(["psql", os.environ["DBLOADER_TEST_POSTGRES_URL"], "-qc",
                 "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)"])
    print("%d passed, %d failed" % (len(sp.passes), len(sp.failures)))
    return 1 if sp.failures else 0


if __name__ == "__main__":
    sys.exit(test(sys.argv[1], sys.argv[2], sys.argv[3]))
