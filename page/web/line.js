// The line's page: a row per station, a cell per port, the totals, the day's units per hour and
// the leading failure reasons, kept up to date from the line's event stream (/events?span=S,
// the same object as /status?span=S). Every text from the records goes in as text, never as
// markup; the chart is drawn here, as SVG. The page asks for nothing else and controls nothing.
"use strict";

(function () {
  const RETRY_MS = 3000;
  const SPANS = ["today", "shift", "hour"];
  const SVG = "http://www.w3.org/2000/svg";
  const wanted = new URLSearchParams(window.location.search).get("span");
  const span = SPANS.indexOf(wanted) >= 0 ? wanted : "today";
  let source = null;

  function byId(id) {
    return document.getElementById(id);
  }

  function setText(element, text) {
    const value = text === null || text === undefined ? "" : String(text);
    if (element.textContent !== value) {
      element.textContent = value;
    }
  }

  function element(tag, className, parent, text) {
    const e = document.createElement(tag);
    if (className) {
      e.className = className;
    }
    if (text !== undefined) {
      e.textContent = String(text);
    }
    parent.appendChild(e);
    return e;
  }

  function yieldText(c) {
    return c.yield_percent === null ? "-" : c.yield_percent.toFixed(1) + "%";
  }

  // "16:05:03" of a UTC time as the records write it; the date too when it is not today's.
  function timeText(utc, now) {
    if (!utc) {
      return "-";
    }
    const sameDay = now && utc.slice(0, 10) === now.slice(0, 10);
    return (sameDay ? "" : utc.slice(0, 10) + " ") + utc.slice(11, 19);
  }

  function ago(utc, now) {
    const s = Math.max(0, Math.round((Date.parse(now) - Date.parse(utc)) / 1000));
    if (s < 120) {
      return s + " s ago";
    }
    if (s < 7200) {
      return Math.round(s / 60) + " min ago";
    }
    return Math.round(s / 3600) + " h ago";
  }

  function number(parent, name, value, label) {
    const n = element("span", "n-" + name, parent, value);
    n.dataset.name = name;
    n.title = label;
    return n;
  }

  function renderCell(parent, c, now) {
    const cell = element("div", "cell", parent);
    cell.dataset.cell = c.cell;
    cell.dataset.last = c.last ? c.last.outcome : "";
    element("div", "name", cell, c.cell || "-");
    const numbers = element("div", "numbers", cell);
    number(numbers, "written", c.written, "written");
    number(numbers, "current", c.current, "already current");
    number(numbers, "failed", c.failed, "failed");
    number(numbers, "unfinished", c.unfinished, "unfinished");
    element("div", "rates", cell,
      "yield " + yieldText(c) + ", " + Math.round(c.units_per_hour) + " per hour");
    element("div", "last", cell,
      c.last ? "last " + timeText(c.last.time, now) + " " + c.last.outcome : "no unit");
  }

  function renderStation(parent, s, now, silentAfter) {
    const row = element("section", "station" + (s.silent ? " silent" : ""), parent);
    row.dataset.host = s.host;
    row.dataset.silent = s.silent ? "yes" : "no";
    const head = element("div", "head", row);
    element("span", "host", head, s.host || "-");
    element("span", "badge", head, "silent");
    element("span", "seen", head, s.last_record ?
      "last record " + timeText(s.last_record, now) + " (" + ago(s.last_record, now) + ")" :
      "no record for a day");
    const t = s.total;
    const sum = element("span", "sum", head);
    sum.dataset.units = String(t.units);
    sum.textContent = t.written + " written, " + t.current + " already current, " + t.failed +
      " failed, " + t.unfinished + " unfinished; yield " + yieldText(t) + ", " +
      Math.round(t.units_per_hour) + " per hour";
    if (s.silent) {
      row.title = "no record for " + Math.round(silentAfter / 60) + " min or more";
    }
    const cells = element("div", "cells", row);
    if (s.cells.length === 0) {
      element("div", "none", cells, "no unit in this span");
    }
    s.cells.forEach(function (c) { renderCell(cells, c, now); });
  }

  // The day's written units per hour: a bar for each hour, the hour under way marked.
  function renderChart(chart, nowUtc) {
    const box = byId("chart");
    const values = chart.written_per_hour;
    const top = Math.max(1, Math.max.apply(null, values));
    const width = 240;
    const height = 110;
    const base = 95;
    const step = width / 24;
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("viewBox", "0 0 " + width + " " + height);
    svg.setAttribute("role", "img");
    svg.setAttribute("aria-label", "written units per hour");
    const hourNow = nowUtc && nowUtc.slice(0, 10) === chart.day ? Number(nowUtc.slice(11, 13)) : -1;
    values.forEach(function (v, h) {
      const bar = document.createElementNS(SVG, "rect");
      const barHeight = Math.round((v / top) * (base - 12));
      bar.setAttribute("x", String(h * step + 1));
      bar.setAttribute("y", String(base - barHeight));
      bar.setAttribute("width", String(step - 2));
      bar.setAttribute("height", String(barHeight));
      bar.setAttribute("class", h === hourNow ? "bar now" : "bar");
      bar.dataset.hour = String(h);
      bar.dataset.units = String(v);
      const title = document.createElementNS(SVG, "title");
      title.textContent = String(h).padStart(2, "0") + ":00 " + v + " written";
      bar.appendChild(title);
      svg.appendChild(bar);
      if (h % 3 === 0) {
        const label = document.createElementNS(SVG, "text");
        label.setAttribute("x", String(h * step + 1));
        label.setAttribute("y", String(height - 3));
        label.setAttribute("class", "axis");
        label.textContent = String(h).padStart(2, "0");
        svg.appendChild(label);
      }
    });
    const peak = document.createElementNS(SVG, "text");
    peak.setAttribute("x", "0");
    peak.setAttribute("y", "9");
    peak.setAttribute("class", "axis");
    peak.textContent = "max " + top;
    svg.appendChild(peak);
    box.replaceChildren(svg);
  }

  function renderReasons(reasons) {
    const body = byId("reasons").tBodies[0];
    body.replaceChildren();
    reasons.forEach(function (r) {
      const tr = element("tr", "", body);
      element("td", "count", tr, r.count);
      element("td", "step", tr, r.step || "-");
      element("td", "reason", tr, r.reason || "-");
    });
    byId("no-reasons").style.display = reasons.length ? "none" : "";
  }

  function render(s) {
    setText(byId("source"), s.source);
    setText(byId("range"), timeText(s.from) + " to " + timeText(s.before) + " UTC");
    const t = s.total;
    setText(byId("written"), t.written);
    setText(byId("current"), t.current);
    setText(byId("failed"), t.failed);
    setText(byId("unfinished"), t.unfinished);
    setText(byId("yield"), yieldText(t));
    setText(byId("per-hour"), Math.round(t.units_per_hour));
    const main = byId("stations");
    const rows = document.createDocumentFragment();
    s.stations.forEach(function (st) { renderStation(rows, st, s.now, s.silent_after_s); });
    if (s.stations.length === 0) {
      element("p", "none", rows, "No station has written a record for a day.");
    }
    main.replaceChildren(rows);
    setText(byId("chart-day"), s.chart.day);
    renderChart(s.chart, s.now);
    renderReasons(s.reasons);
    setText(byId("updated"), "updated " + timeText(s.now) + " UTC");
    document.body.dataset.now = s.now;
    if (s.error) {
      connection("stale", "The database cannot be read (" + s.error +
        "): these figures are from " + timeText(s.now) + " UTC.");
    } else {
      connection("live", "");
    }
    document.title = (t.failed > 0 ? "(" + t.failed + " failed) " : "") + "dbloader line";
  }

  function connection(state, text) {
    document.body.dataset.connection = state;
    setText(byId("banner"), text);
  }

  function connect() {
    source = new EventSource("events?span=" + span);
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
      connection("lost", "No connection to the line's page: trying again…");
      // The browser tries again by itself, except after a refusal (too many pages, say).
      if (source.readyState === EventSource.CLOSED) {
        source = null;
        setTimeout(connect, RETRY_MS);
      }
    };
  }

  document.querySelectorAll("#spans a").forEach(function (a) {
    if (a.dataset.span === span) {
      a.classList.add("chosen");
    }
  });
  document.body.dataset.span = span;
  connect();
})();
