(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("vk-data").textContent);
  var NAMES = {A: "added", M: "modified", D: "deleted", P: "properties only", R: "renamed",
               N: "not reached"};
  var ORDER = ["A", "M", "D", "P", "R", "N"];

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function byId(id) { return document.getElementById(id); }
  function bytes(n) {
    var units = ["bytes", "KiB", "MiB", "GiB", "TiB"], u = 0;
    while (n >= 1024 && u < units.length - 1) { n /= 1024; u++; }
    return (u === 0 ? String(n) : n.toFixed(1)) + " " + units[u];
  }

  // The counts.
  var c = data.counts, counts = byId("counts");
  [["added", c.added], ["modified", c.modified], ["deleted", c.deleted],
   ["properties", c.properties]].forEach(function (p) {
    var s = el("span", "count");
    s.id = "count-" + p[0];
    s.appendChild(el("b", null, String(p[1])));
    s.appendChild(document.createTextNode(" " + (p[0] === "properties" ? "properties only" : p[0])));
    counts.appendChild(s);
  });
  if (c.renamed > 0) {
    var r = el("span", "count");
    r.id = "count-renamed";
    r.appendChild(document.createTextNode("of these, "));
    r.appendChild(el("b", null, String(c.renamed)));
    r.appendChild(document.createTextNode(" deleted and added pairs read as renames"));
    counts.appendChild(r);
  }

  // The verdict, with rules: what the exit status says, first.
  var v = data.verdict;
  if (v) {
    var vp = byId("verdict");
    vp.className = v.violations > 0 ? "violations" : "clean";
    vp.appendChild(el("b", null, v.violations > 0 ? String(v.violations) + " violations" : "no violations"));
    vp.appendChild(document.createTextNode(", " + v.allowed + " allowed, " + v.ignored +
                                           " ignored (not listed)"));
    vp.hidden = false;
    byId("verdict-filter").hidden = false;
  }

  // A run stopped early: the paths past its last one are not reached.
  if (data.stops.length > 0) {
    var stopped = byId("stopped");
    stopped.textContent = "Not reached " + c.not_reached + ": " + data.stops.join("; ") + ".";
    stopped.hidden = false;
  }

  // What the page leaves out, and how to get it all.
  var left = [];
  if (data.rowsLeft > 0) {
    left.push("The list holds the first " + data.rows.length + " of " +
              (data.rows.length + data.rowsLeft) + " changes: " + data.rowsLeft + " are left out.");
  }
  if (data.diffsLeft > 0) {
    left.push(data.diffsLeft + " content diffs (" + bytes(data.diffBytesLeft) +
              ") are left out beyond " + bytes(data.diffLimit) + " of diffs in the page.");
  }
  if (left.length > 0) {
    var note = byId("left-out");
    note.textContent = left.join(" ") + " All of them: ";
    note.appendChild(el("code", null, data.again));
    note.hidden = false;
  }

  // The list.
  var state = {kinds: {A: true, M: true, D: true, P: true, R: true, N: true}, q: "", dir: -1,
               bad: false};
  var body = byId("rows");
  var trs = data.rows.map(function (row) {
    var tr = el("tr", "k-" + row.k);
    tr.dataset.kind = row.k;
    var k = el("td", "kind", row.k);
    k.title = NAMES[row.k] || "";
    tr.appendChild(k);
    tr.appendChild(el("td", "type", row.t));
    tr.appendChild(el("td", "reasons", row.r));
    var p = el("td", "path");
    if (row.verdict) {
      tr.dataset.verdict = row.verdict;
      p.appendChild(el("span", "verdict v-" + row.verdict, row.verdict + "@" + row.rule + " "));
    }
    if (row.k === "R") {
      p.appendChild(el("span", "old", row.on));
      p.appendChild(document.createTextNode(" \u2192 "));
    }
    p.appendChild(el("span", "new", row.n));
    if (row.entries) p.appendChild(el("span", "entries", " (" + row.entries + " entries)"));
    if (row.begin) {
      Object.keys(row.begin).forEach(function (key) {
        var v = el("div", "value");
        v.appendChild(el("span", "key", key + ": "));
        v.appendChild(el("span", "was", String(row.begin[key])));
        v.appendChild(document.createTextNode(" \u2192 "));
        v.appendChild(el("span", "now", String(row.end[key])));
        p.appendChild(v);
      });
    }
    if (row.d) {
      var d = el("details", "diff");
      d.appendChild(el("summary", null, "content diff"));
      d.appendChild(el("pre", null, row.d));
      p.appendChild(d);
    }
    tr.appendChild(p);
    body.appendChild(tr);
    return tr;
  });

  var shown = byId("shown"), dirNote = byId("dir-filter"), dirName = byId("dir-name");
  function apply() {
    var n = 0, q = state.q;
    for (var i = 0; i < trs.length; i++) {
      var row = data.rows[i];
      var on = state.kinds[row.k] && (state.dir < 0 || row.di === state.dir) &&
               (!state.bad || row.verdict === "deny") &&
               (q === "" || row.n.indexOf(q) >= 0 || (row.on !== undefined && row.on.indexOf(q) >= 0));
      trs[i].hidden = !on;
      if (on) n++;
    }
    shown.textContent = n + " of " + trs.length + " rows shown";
    dirNote.hidden = state.dir < 0;
    if (state.dir >= 0) dirName.textContent = data.dirs[state.dir].n;
  }

  var controls = byId("kinds");
  ORDER.forEach(function (k) {
    var b = el("button", "k-" + k, k + " " + NAMES[k]);
    b.type = "button";
    b.dataset.kind = k;
    b.setAttribute("aria-pressed", "true");
    b.addEventListener("click", function () {
      state.kinds[k] = !state.kinds[k];
      b.setAttribute("aria-pressed", state.kinds[k] ? "true" : "false");
      apply();
    });
    controls.appendChild(b);
  });
  byId("violations-only").addEventListener("change", function (e) {
    state.bad = e.target.checked;
    apply();
  });
  byId("search").addEventListener("input", function (e) {
    state.q = e.target.value;
    apply();
  });
  byId("all-dirs").addEventListener("click", function () {
    state.dir = -1;
    apply();
  });

  // The treemap: one rectangle per directory that was written to, its area
  // the bytes written there (squarified layout), its colour the kind that
  // wrote most.
  var SVG = "http://www.w3.org/2000/svg";
  var map = byId("map"), W = 1000, H = 420;
  var items = [], total = 0, quiet = 0;
  data.dirs.forEach(function (d, i) {
    if (d.b > 0) {
      items.push({i: i, v: d.b});
      total += d.b;
    } else {
      quiet++;
    }
  });
  items.sort(function (a, b) { return b.v - a.v || a.i - b.i; });
  function worst(sum, max, min, side) {
    var s2 = sum * sum, w2 = side * side;
    return Math.max(w2 * max / s2, s2 / (w2 * min));
  }
  function place(row, sum, box) {
    var x = box.x, y = box.y, i, t;
    if (box.w >= box.h) {
      var cw = sum / box.h;
      for (i = 0; i < row.length; i++) {
        t = row[i].a / cw;
        rect(row[i], x, y, cw, t);
        y += t;
      }
      box.x += cw;
      box.w -= cw;
    } else {
      var rh = sum / box.w;
      for (i = 0; i < row.length; i++) {
        t = row[i].a / rh;
        rect(row[i], x, y, t, rh);
        x += t;
      }
      box.y += rh;
      box.h -= rh;
    }
  }
  function rect(item, x, y, w, h) {
    var d = data.dirs[item.i];
    var r = document.createElementNS(SVG, "rect");
    r.setAttribute("x", String(x));
    r.setAttribute("y", String(y));
    r.setAttribute("width", String(Math.max(w, 0)));
    r.setAttribute("height", String(Math.max(h, 0)));
    r.setAttribute("class", "k-" + d.k);
    r.setAttribute("data-bytes", String(d.b));
    r.setAttribute("data-dir", String(item.i));
    var title = document.createElementNS(SVG, "title");
    title.textContent = d.n + ": " + bytes(d.b) + " written, " + d.e + " changes";
    r.appendChild(title);
    r.addEventListener("click", function () {
      state.dir = item.i;
      apply();
      byId("list").scrollIntoView();
    });
    map.appendChild(r);
    if (w > 60 && h > 14) {
      var label = document.createElementNS(SVG, "text");
      label.setAttribute("x", String(x + 3));
      label.setAttribute("y", String(y + 12));
      label.textContent = d.n;
      map.appendChild(label);
    }
  }
  if (total > 0) {
    var scale = W * H / total, box = {x: 0, y: 0, w: W, h: H};
    var row = [], sum = 0, max = 0, min = Infinity;
    for (var j = 0; j < items.length; j++) {
      var it = {i: items[j].i, a: items[j].v * scale};
      var side = Math.min(box.w, box.h);
      var ns = sum + it.a, nmax = Math.max(max, it.a), nmin = Math.min(min, it.a);
      if (row.length > 0 && worst(ns, nmax, nmin, side) > worst(sum, max, min, side)) {
        place(row, sum, box);
        row = [];
        sum = 0; max = 0; min = Infinity;
        ns = it.a; nmax = it.a; nmin = it.a;
      }
      row.push(it);
      sum = ns; max = nmax; min = nmin;
    }
    if (row.length > 0) place(row, sum, box);
  }
  byId("map-note").textContent = items.length + (items.length === 1 ? " directory" : " directories") + " written to, " + bytes(total) +
      " in all" + (quiet > 0 ? "; " + quiet + " more with changes that wrote no bytes" : "") +
      ". A click on a directory narrows the list to it.";

  apply();
  document.body.dataset.ready = "1";
})();
