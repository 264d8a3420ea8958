#!/usr/bin/python3
"""dbloader-cli station --slots --page in headless Chromium, on a made-up view of the system's USB
adapters (DBLOADER_SYSTEM_ROOT, Linux) whose ports lead to simulated units: one tile per slot in
the slot file's order, each headed by its slot with the port its adapter is on; a slot whose
adapter is not there shows as empty, and fills when its adapter is plugged in.

  slot_tiles_test.py CLI SIM

Exit 0 when all passed; 77 (skipped) where Chromium or python3-websocket is missing."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from station_page_test import SKIP, WITHIN, Line, check, failures, first_line, passes, wait_until  # noqa: E402


class FakeSystem:
    """ROOT/sys/class/tty/NAME/device into ROOT/sys/devices/.../PLACE/PLACE:1.0/NAME, the USB
    device at PLACE with its ids and serial number, and ROOT/dev/NAME linking to the simulator's
    pseudo-terminal; each entry made aside and renamed into place, so that it is seen whole."""

    def __init__(self, root):
        self.root = root
        os.makedirs(os.path.join(root, "sys/class/tty"))
        os.makedirs(os.path.join(root, "dev"))

    def plug(self, name, place, serial, pty):
        usb = os.path.join(self.root, "sys/devices/pci0000:00/usb1", place)
        port = os.path.join(usb, place + ":1.0", name)
        os.makedirs(port)
        for field, value in (("idVendor", "0403"), ("idProduct", "6001"),
                             ("product", "FT232R USB UART"), ("serial", serial)):
            with open(os.path.join(usb, field), "w") as f:
                f.write(value + "\n")
        dev = os.path.join(self.root, "dev", name)
        os.symlink(pty, dev + ".new")
        os.rename(dev + ".new", dev)
        tty = os.path.join(self.root, "sys/class/tty", name)
        os.makedirs(tty + ".new")
        os.symlink(port, os.path.join(tty + ".new", "device"))
        os.rename(tty + ".new", tty)


TILES = """[...document.querySelectorAll('.tile')].map(function (t) {
  return {slot: t.dataset.slot, port: t.dataset.port, state: t.dataset.state,
          heading: t.querySelector('.port').textContent,
          adapter: t.querySelector('.adapter').textContent};
})"""


def main():
    cli, sim = sys.argv[1:3]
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
        system = FakeSystem(os.path.join(line.work, "system"))
        first, second = line.start_sims([], [])
        system.plug("ttyUSB0", "1-1.2", "SER2", first)
        system.plug("ttyUSB1", "1-1.1", "SER1", second)
        slots = os.path.join(line.work, "fixture.slots")
        with open(slots, "w") as f:
            f.write("# not in the ports' order\n"
                    "right = serial:SER2\n"
                    "left = usb:1-1.1\n"
                    "spare = usb:1-1.9  # fitted later\n")
        line.out = os.path.join(line.work, "station.out")
        env = dict(os.environ, DBLOADER_SYSTEM_ROOT=system.root)
        with open(line.out, "w") as o, open(line.out + ".err", "w") as e:
            line.station = subprocess.Popen(
                [cli, "station", line.image, "--slots", slots, "--log", line.log, "--page",
                 "127.0.0.1:0"], stdout=o, stderr=e, env=env)
        url = wait_until("the page's address", lambda: first_line(line.out))[len("page: "):]
        with browser.Browser(url) as b:
            b.wait_for("document.querySelectorAll('.tile[data-state=\"written\"]').length === 2",
                       WITHIN, "two slots written")
            tiles = b.evaluate(TILES)
            check("a tile per slot, in the slot file's order",
                  [t["heading"] for t in tiles] == ["right", "left", "spare"], tiles)
            check("each slot with the port its adapter is on",
                  [t["port"] for t in tiles] == ["ttyUSB0", "ttyUSB1", ""] and
                  tiles[0]["adapter"].startswith("ttyUSB0  0403:6001"), tiles)
            check("the slot without its adapter is empty",
                  tiles[2]["state"] == "empty" and tiles[2]["adapter"] == "no adapter", tiles)
            third = line.start_sims([])[0]
            system.plug("ttyUSB2", "1-1.9", "SER9", third)
            b.wait_for("document.querySelectorAll('.tile[data-state=\"written\"]').length === 3",
                       WITHIN, "the spare slot written once its adapter came")
            tiles = b.evaluate(TILES)
            check("the spare slot's tile has its port", tiles[2]["slot"] == "spare" and
                  tiles[2]["port"] == "ttyUSB2", tiles)
        slots_of = {r["slot"]: r["port"] for r in line.records()}
        check("the records name the slots", slots_of ==
              {"right": "ttyUSB0", "left": "ttyUSB1", "spare": "ttyUSB2"}, slots_of)
        code, out = line.stop_station()
        check("the station ended at Ctrl-C, every unit written", code == 0, (code, out))
    except AssertionError as e:
        check("the test ran to its end", False, e)
    finally:
        line.close()
    print("%d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
