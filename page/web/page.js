// The station's page: one tile per port (per slot, in the slot file's order, for a station with
// slots), kept up to date from the station's event stream (/events, the same object as /status). Every text from the station goes in as text, never as
// markup. The page asks for nothing else and controls nothing.
"use strict";

(function () {
  const RETRY_MS = 2000;
  let source = null;
  let shownRun = null;
  let shownPorts = "";
  let tiles = [];

  function byId(id) {
    return document.getElementById(id);
  }

  function setText(element, text) {
    const value = text === null || text === undefined ? "" : String(text);
    if (element.textContent !== value) {
      element.textContent = value;
    }
  }

  function element(tag, className, parent) {
    const e = document.createElement(tag);
    e.className = className;
    parent.appendChild(e);
    return e;
  }

  function duration(seconds) {
    const s = Math.max(0, Math.round(seconds));
    const m = Math.floor(s / 60);
    return m + ":" + String(s % 60).padStart(2, "0");
  }

  function buildTiles(ports) {
    const main = byId("tiles");
    main.replaceChildren();
    tiles = ports.map(function () {
      const tile = element("section", "tile", main);
      const t = { tile: tile };
      t.port = element("div", "port", tile);
      t.adapter = element("div", "adapter", tile);
      t.state = element("div", "state", tile);
      t.text = element("div", "text", tile);
      t.unit = element("div", "unit", tile);
      t.bar = element("div", "bar", tile);
      t.fill = element("div", "fill", t.bar);
      t.left = element("div", "left", tile);
      t.reason = element("div", "reason", tile);
      t.last = element("div", "last", tile);
      return t;
    });
  }

  function lastText(last) {
    if (!last) {
      return "";
    }
    let text = "last: unit " + last.unit + " " + last.outcome;
    if (last.reason) {
      text += " (" + last.reason + ")";
    }
    return text;
  }

  function setData(element, name, value) {
    if (element.dataset[name] !== value) {
      element.dataset[name] = value;
    }
  }

  // A slot's tile is headed by its name, with the port its adapter is on now under it.
  function renderPort(t, p) {
    const slot = p.slot !== undefined;
    if (slot) {
      setData(t.tile, "slot", p.slot);
    }
    setData(t.tile, "port", p.port || "");
    setData(t.tile, "state", p.state);
    setData(t.tile, "unit", String(p.unit));
    setText(t.port, slot ? p.slot : p.port);
    if (slot) {
      setText(t.adapter, p.port === null ? "no adapter" :
        p.port + (p.adapter ? "  " + p.adapter : ""));
    } else {
      setText(t.adapter, p.adapter || "");
    }
    setText(t.state, p.state);
    setText(t.text, p.text);
    setText(t.unit, p.unit > 0 ? "unit " + p.unit : "no unit yet");
    const writing = p.state === "writing";
    t.fill.style.width = (writing ? p.percent : 0) + "%";
    if (writing) {
      setText(t.left, Math.floor(p.percent) + "%" +
        (p.seconds_left === null ? "" : ", " + duration(p.seconds_left) + " left"));
    } else {
      setText(t.left, "");
    }
    // A failed unit's reason stays in sight until it is taken away.
    const failed = p.state === "failed" && p.last && p.last.outcome === "failed";
    setText(t.reason, failed ? p.last.reason : "");
    setText(t.last, failed ? "" : lastText(p.last));
  }

  // A database beside the log that is behind: one line each, while it is.
  function renderDatabases(databases) {
    const behind = databases.filter(function (d) { return d.behind; });
    setText(byId("records"), behind.map(function (d) {
      return "Database " + d.name + " is " + d.units + (d.units === 1 ? " unit" : " units") +
        " behind (" + (d.reason || "") + "): the units go on and are in the log.";
    }).join("\n"));
    document.body.dataset.records = behind.length > 0 ? "behind" : "current";
  }

  function render(s) {
    // A slot's tile stays its own while its adapter moves from port to port.
    const ports = JSON.stringify(s.ports.map(function (p) {
      return p.slot !== undefined ? ["slot", p.slot] : p.port;
    }));
    if (s.run !== shownRun || ports !== shownPorts) {
      buildTiles(s.ports);
      shownRun = s.run;
      shownPorts = ports;
      document.body.dataset.run = s.run;
    }
    setText(byId("image-name"), s.image.name);
    byId("image-name").title = s.image.path;
    setText(byId("image-stamp"), s.image.stamp);
    setText(byId("image-sha"), s.image.sha256.slice(0, 12));
    byId("image-sha").title = s.image.sha256;
    setText(byId("written"), s.totals.written);
    setText(byId("current"), s.totals.current);
    setText(byId("failed"), s.totals.failed);
    setText(byId("per-hour"), Math.round(s.totals.units_per_hour));
    setText(byId("yield"), s.totals.yield === null ? "-" :
      (s.totals.yield * 100).toFixed(1) + "%");
    setText(byId("host"), s.host || "");
    setText(byId("run"), "run " + s.run + ", " + duration(s.run_seconds));
    s.ports.forEach(function (p, i) { renderPort(tiles[i], p); });
    renderDatabases(s.databases || []);
    if (s.done) {
      connection("ended", "The station has stopped: this page shows its next run when it starts again.");
    } else {
      connection("live", "");
    }
    document.title = (s.totals.failed > 0 ? "(" + s.totals.failed + " failed) " : "") +
      "dbloader station";
  }

  function connection(state, text) {
    document.body.dataset.connection = state;
    setText(byId("banner"), text);
  }

  function connect() {
    source = new EventSource("events");
    source.onmessage = function (event) {
      let state;
      try {
        state = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      render(state);
    };
    source.onerror = function () {
      if (document.body.dataset.connection !== "ended") {
        connection("lost", "No connection to the station: trying again…");
      }
      // The browser tries again by itself, except after a refusal (too many pages, say).
      if (source.readyState === EventSource.CLOSED) {
        source = null;
        setTimeout(connect, RETRY_MS);
      }
    };
  }

  connect();
})();
