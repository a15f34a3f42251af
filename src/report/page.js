(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("vk-data").textContent);
  var NAMES = {A: "added", M: "modified", D: "deleted", P: "properties only", R: "renamed",
               N: "not reached"};
  var ORDER = ["A", "M", "D", "P", "R", "N"];
  // The order of a directory's counts in the data: A D M P R N.
  var SLOT = {A: 0, D: 1, M: 2, P: 3, R: 4, N: 5};
  var STEP = 500;  // rows put in the list at a time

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
  function plural(n, one, many) { return n + " " + (n === 1 ? one : many); }
  // A time of the manifest (seconds since the epoch) in UTC, to the second
  // or, with `fine`, to the microsecond.
  function when(t, fine) {
    if (typeof t !== "number" || !isFinite(t) || Math.abs(t) > 8.64e12) return String(t);
    var s = Math.floor(t), iso = new Date(s * 1000).toISOString().replace(".000Z", "Z");
    return fine ? iso.replace("Z", (t - s).toFixed(6).slice(1) + "Z") : iso;
  }
  // Two times, to the microsecond when they are the same second.
  function whenPair(b, e) {
    var fine = when(b) === when(e);
    return [when(b, fine), when(e, fine)];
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
  if (c.security > 0) {
    var sc = el("span", "count");
    sc.id = "count-security";
    sc.appendChild(el("b", null, String(c.security)));
    sc.appendChild(document.createTextNode(" security-relevant, listed first"));
    counts.appendChild(sc);
  }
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
    left.push("The list holds " + data.rows.length + " of " +
              (data.rows.length + data.rowsLeft) + " changes: " + data.rowsLeft + " are left out.");
  }
  if (data.diffsLeft > 0) {
    left.push(data.diffsLeft + " content diffs (" + bytes(data.diffBytesLeft) +
              ") are left out beyond " + bytes(data.diffLimit) + " of diffs in the page.");
  }
  if (data.inAncestor > 0) {
    left.push(plural(data.inAncestor, "change lies", "changes lie") + " in directories the page" +
              " has no room for: each is counted in its nearest directory shown.");
  }
  if (left.length > 0) {
    var note = byId("left-out");
    note.textContent = left.join(" ") + " All of them: ";
    note.appendChild(el("code", null, data.again));
    note.hidden = false;
  }

  // The directory tree: each directory's figures with everything below it.
  // A parent always comes before its children in the data.
  var dirs = data.dirs, kids = dirs.map(function () { return []; }), roots = [];
  var sum = dirs.map(function (d) { return {c: d.c.slice(), b: d.b, x: d.x, n: 0}; });
  dirs.forEach(function (d, i) { if (d.u >= 0) kids[d.u].push(i); else roots.push(i); });
  for (var i = dirs.length - 1; i >= 0; i--) {
    var s = sum[i];
    s.n = s.c.reduce(function (a, b) { return a + b; }, 0);
    var u = dirs[i].u;
    if (u >= 0) {
      for (var k = 0; k < 6; k++) sum[u].c[k] += s.c[k];
      sum[u].b += s.b;
      sum[u].x += s.x;
    }
  }
  function own(i) { return dirs[i].c.some(function (n) { return n > 0; }); }
  // Where the tree starts: below the directories that only lead to one.
  var tops = roots;
  while (tops.length === 1 && kids[tops[0]].length === 1 && !own(tops[0])) tops = kids[tops[0]];
  var present = {};
  ORDER.forEach(function (k) {
    present[k] = tops.some(function (t) { return sum[t].c[SLOT[k]] > 0; });
  });
  var topOf = {};
  tops.forEach(function (t) { topOf[t] = true; });
  // A directory's name from the top of the tree down.
  function under(i) {
    if (topOf[i] || dirs[i].u < 0) return dirs[i].n;
    var parts = [];
    for (var j = i; j >= 0 && !topOf[j]; j = dirs[j].u) parts.unshift(dirs[j].l);
    return parts.join("/");
  }
  function within(di, top) {
    for (var j = di; j >= 0; j = dirs[j].u) if (j === top) return true;
    return false;
  }

  var state = {kinds: {A: true, M: true, D: true, P: true, R: true, N: true}, q: "", dir: -1,
               below: false, bad: false, folded: false, sort: "bytes", sel: -1};
  var tree = byId("tree"), treeNodes = {}, openFirst = {};
  function bySort(a, b) {
    var sa = sum[a], sb = sum[b];
    var first = state.sort === "bytes" ? sb.b - sa.b || sb.x - sa.x || sb.n - sa.n
                                       : sb.n - sa.n || sb.b - sa.b || sb.x - sa.x;
    return first || (dirs[a].l < dirs[b].l ? -1 : dirs[a].l > dirs[b].l ? 1 : 0);
  }
  function treeFigures(i) {
    var f = el("span", "figures"), s = sum[i];
    ORDER.forEach(function (k) {
      var n = s.c[SLOT[k]];
      var e = el("span", "fig k-" + k + (present[k] ? "" : " none"), n > 0 ? k + " " + n : "");
      e.dataset.kind = k;
      e.dataset.n = String(n);
      if (n > 0) e.title = n + " " + NAMES[k] + " (with everything below)";
      f.appendChild(e);
    });
    var b = el("span", "fig bytes", bytes(s.b));
    b.dataset.written = String(s.b);
    b.dataset.deleted = String(s.x);
    b.title = bytes(s.b) + " written, " + bytes(s.x) + " deleted (with everything below)";
    f.appendChild(b);
    return f;
  }
  function treeItem(i, depth, open) {
    var item = el("div", "node");
    item.setAttribute("role", "treeitem");
    item.dataset.dir = String(i);
    var line = el("div", "line");
    line.style.paddingLeft = (depth * 1.1) + "em";
    var toggle = el("button", "toggle", kids[i].length > 0 ? "\u25b8" : "");
    toggle.type = "button";
    toggle.tabIndex = -1;
    toggle.disabled = kids[i].length === 0;
    toggle.setAttribute("aria-label", "open or close");
    var name = el("button", "name", dirs[i].n === "" ? "(directories past the page's bound)"
                                    : depth === 0 ? under(i) : dirs[i].l);
    name.type = "button";
    name.title = dirs[i].n + ": " + plural(sum[i].n, "change", "changes") + " with everything below";
    line.appendChild(toggle);
    line.appendChild(name);
    line.appendChild(treeFigures(i));
    item.appendChild(line);
    var box = el("div", "kids");
    box.setAttribute("role", "group");
    item.appendChild(box);
    treeNodes[i] = item;
    function fill() {
      box.textContent = "";
      var ks = kids[i].slice().sort(bySort), shownKids = Math.min(ks.length, 200);
      for (var j = 0; j < shownKids; j++) {
        box.appendChild(treeItem(ks[j], depth + 1, openFirst[ks[j]] === true));
      }
      if (ks.length > shownKids) {
        var more = el("button", "more-kids", "show the other " + (ks.length - shownKids) + " directories");
        more.type = "button";
        more.style.marginLeft = ((depth + 1) * 1.1 + 1.4) + "em";
        more.addEventListener("click", function () {
          more.remove();
          for (var j2 = shownKids; j2 < ks.length; j2++) box.appendChild(treeItem(ks[j2], depth + 1, false));
          markDir();
        });
        box.appendChild(more);
      }
    }
    function setOpen(o) {
      item.setAttribute("aria-expanded", o ? "true" : "false");
      toggle.textContent = kids[i].length === 0 ? "" : o ? "\u25be" : "\u25b8";
      if (o && box.childNodes.length === 0) fill();
      box.hidden = !o;
      item.refill = fill;
    }
    toggle.addEventListener("click", function () {
      setOpen(item.getAttribute("aria-expanded") !== "true");
    });
    name.addEventListener("click", function () { narrow(i, true); });
    setOpen(open);
    return item;
  }
  // The tree opens the largest directories first, level by level, while
  // about two dozen lines show.
  function drawTree() {
    tree.textContent = "";
    treeNodes = {};
    var lines = tops.length, wave = tops.slice().sort(bySort);
    openFirst = {};
    while (wave.length > 0) {
      var next = [];
      for (var j = 0; j < wave.length; j++) {
        var n = kids[wave[j]].length;
        if (n === 0) continue;
        if (lines + n > 24) { next = []; break; }
        openFirst[wave[j]] = true;
        lines += n;
        next = next.concat(kids[wave[j]].slice().sort(bySort));
      }
      wave = next;
    }
    tops.slice().sort(bySort).forEach(function (t) { tree.appendChild(treeItem(t, 0, true)); });
    markDir();
  }
  [["sort-bytes", "bytes"], ["sort-count", "count"]].forEach(function (p) {
    byId(p[0]).addEventListener("click", function () {
      state.sort = p[1];
      byId("sort-bytes").setAttribute("aria-pressed", p[1] === "bytes" ? "true" : "false");
      byId("sort-count").setAttribute("aria-pressed", p[1] === "count" ? "true" : "false");
      drawTree();
    });
  });

  // The list.
  var rows = data.rows, body = byId("rows");
  var folded = rows.filter(function (row) { return row.fo; }).length;
  if (folded > 0) {
    byId("folded-note").textContent = "show " + plural(folded, "directory", "directories") +
        " changed only in their times by entries added, deleted or renamed in them";
    byId("folded-filter").hidden = false;
  }
  // An attribute as people read it: "KEY: OLD → NEW".
  function attributes(row) {
    var out = [];
    if (row.r !== "-") {
      row.r.split(",").forEach(function (t) {
        var m = /^([^=>]+)=([^>]*)>(.*)$/.exec(t);
        if (m) {
          out.push([m[1], m[2], m[3]]);
        } else if (row.begin && row.end && Object.prototype.hasOwnProperty.call(row.begin, t)) {
          var b = row.begin[t], e = row.end[t];
          out.push(t === "m" ? [t].concat(whenPair(b, e)) : [t, String(b), String(e)]);
        } else {
          out.push([t]);
        }
      });
    }
    return out;
  }
  var DIFF = [["+++ ", "dh"], ["--- ", "dh"], ["diff ", "dh"], ["index ", "dh"], ["@@", "dk"],
              ["+", "da"], ["-", "dd"], ["\\", "dn"]];
  function fillDiff(pre, text) {
    var lines = text.split("\n");
    if (lines[lines.length - 1] === "") lines.pop();
    lines.forEach(function (line) {
      var cls = "dc";
      for (var j = 0; j < DIFF.length; j++) {
        if (line.lastIndexOf(DIFF[j][0], 0) === 0) { cls = DIFF[j][1]; break; }
      }
      pre.appendChild(el("span", cls, line + "\n"));
    });
  }
  function makeRow(ri) {
    var row = rows[ri];
    var tr = el("tr", "k-" + row.k);
    tr.dataset.kind = row.k;
    tr.dataset.row = String(ri);
    if (row.sec) tr.classList.add("security");
    var k = el("td", "kind", row.k);
    k.title = NAMES[row.k] || "";
    tr.appendChild(k);
    tr.appendChild(el("td", "type", row.t));
    var at = el("td", "attrs");
    attributes(row).forEach(function (a) {
      var d = el("div", "attr");
      if (a.length === 1) {
        d.appendChild(el("span", "key", a[0]));
      } else {
        d.appendChild(el("span", "key", a[0] + ": "));
        d.appendChild(el("span", "was", a[1]));
        d.appendChild(document.createTextNode(" \u2192 "));
        d.appendChild(el("span", "now", a[2]));
      }
      at.appendChild(d);
    });
    if (row.sz !== undefined && (row.k === "A" || row.k === "D")) {
      at.appendChild(el("div", "extra", bytes(row.sz)));
    }
    tr.appendChild(at);
    var tm = el("td", "time");
    var t = row.te !== undefined ? row.te : row.tb;
    if (t !== undefined) tm.appendChild(el("div", null, when(t)));
    if (row.te !== undefined && row.tb !== undefined && when(row.tb) !== when(row.te)) {
      tm.appendChild(el("div", "extra", "was " + when(row.tb)));
    }
    tr.appendChild(tm);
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
    if (row.d) {
      // An edit's diff is open when it is short; an added or deleted
      // file's, its whole content, opens on demand.
      var d = el("details", "diff"), pre = el("pre");
      var n = row.d.split("\n").length - (row.d.charAt(row.d.length - 1) === "\n" ? 1 : 0);
      d.appendChild(el("summary", null, "diff, " + plural(n, "line", "lines")));
      d.appendChild(pre);
      d.addEventListener("toggle", function () {
        if (d.open && pre.childNodes.length === 0) fillDiff(pre, row.d);
      });
      if (n <= 40 && (row.k === "M" || row.k === "R")) {
        fillDiff(pre, row.d);
        d.open = true;
      }
      p.appendChild(d);
    }
    tr.appendChild(p);
    tr.addEventListener("click", function (e) {
      if (e.target.closest && e.target.closest("summary")) return;
      select(order.indexOf(ri), false);
    });
    return tr;
  }

  var order = [], drawn = 0;
  var shown = byId("shown"), more = byId("more");
  var dirNote = byId("dir-filter"), dirName = byId("dir-name"), dirScope = byId("dir-scope");
  function drawMore(upTo) {
    var end = Math.min(order.length, upTo);
    var frag = document.createDocumentFragment();
    for (; drawn < end; drawn++) frag.appendChild(makeRow(order[drawn]));
    body.appendChild(frag);
    more.hidden = drawn >= order.length;
    more.textContent = "show " + Math.min(STEP, order.length - drawn) + " more of " +
                       (order.length - drawn);
  }
  function apply() {
    var q = state.q, keep = state.sel >= 0 ? order[state.sel] : -1;
    order = [];
    for (var i = 0; i < rows.length; i++) {
      var row = rows[i];
      var on = state.kinds[row.k] && (!row.fo || state.folded) &&
               (state.dir < 0 || (state.below ? within(row.di, state.dir) : row.di === state.dir)) &&
               (!state.bad || row.verdict === "deny") &&
               (q === "" || row.n.indexOf(q) >= 0 || (row.on !== undefined && row.on.indexOf(q) >= 0));
      if (on) order.push(i);
    }
    body.textContent = "";
    drawn = 0;
    state.sel = keep >= 0 ? order.indexOf(keep) : -1;
    drawMore(Math.max(STEP, state.sel + 1));
    if (state.sel >= 0) mark();
    shown.textContent = order.length + " of " + rows.length + " rows shown";
    dirNote.hidden = state.dir < 0;
    if (state.dir >= 0) {
      dirName.textContent = dirs[state.dir].n;
      dirScope.textContent = state.below ? " and below" : "";
    }
    markDir();
  }
  more.addEventListener("click", function () { drawMore(drawn + STEP); });

  // The selection: a row marked and scrolled into view.
  function mark() {
    var old = body.querySelector("tr.sel");
    if (old) {
      old.classList.remove("sel");
      old.removeAttribute("aria-selected");
    }
    if (state.sel < 0) return null;
    var tr = body.children[state.sel];
    tr.classList.add("sel");
    tr.setAttribute("aria-selected", "true");
    return tr;
  }
  function select(pos, scroll) {
    if (order.length === 0) return;
    state.sel = Math.max(0, Math.min(order.length - 1, pos));
    if (state.sel >= drawn) drawMore(state.sel + STEP);
    var tr = mark();
    if (scroll && tr) tr.scrollIntoView({block: "nearest"});
  }
  function toggleDiff() {
    if (state.sel < 0) return;
    var tr = body.children[state.sel], d = tr.querySelector("details.diff");
    if (!d) return;
    d.open = !d.open;
    var pre = d.querySelector("pre");
    if (d.open && pre.childNodes.length === 0) fillDiff(pre, rows[order[state.sel]].d);
    // The opened diff shown as far as the window allows, its row's top kept.
    var r = tr.getBoundingClientRect();
    if (d.open && r.bottom > innerHeight) tr.scrollIntoView({block: r.height > innerHeight ? "start" : "end"});
  }
  document.addEventListener("keydown", function (e) {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    var t = e.target, tag = t && t.tagName;
    if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") {
      if (e.key === "Escape") t.blur();
      return;
    }
    if (e.key === "j" || e.key === "n") {
      select(state.sel + 1, true);
    } else if (e.key === "k" || e.key === "p") {
      select(state.sel < 0 ? 0 : state.sel - 1, true);
    } else if (e.key === "o" || (e.key === "Enter" && tag !== "BUTTON" && tag !== "SUMMARY")) {
      toggleDiff();
    } else if (e.key === "/") {
      byId("search").focus();
    } else {
      return;
    }
    e.preventDefault();
  });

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
  byId("show-folded").addEventListener("change", function (e) {
    state.folded = e.target.checked;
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
  function narrow(i, below) {
    state.dir = i;
    state.below = below;
    state.sel = -1;
    apply();
  }

  // The treemap: one rectangle per directory written to, its area the
  // bytes written there (squarified layout), its colour the kind that
  // wrote most; the smallest past the first 1500 share one grey rectangle.
  // It is laid out in the pixels of its frame, again when the frame
  // changes size.
  var SVG = "http://www.w3.org/2000/svg", CELLS = 1500;
  var map = byId("map"), frame = byId("map-frame");
  var items = [], total = 0, quiet = 0, rest = {i: -1, v: 0, n: 0};
  dirs.forEach(function (d, i) {
    if (d.b > 0) {
      items.push({i: i, v: d.b});
      total += d.b;
    } else if (d.e > 0) {
      quiet++;
    }
  });
  items.sort(function (a, b) { return b.v - a.v || a.i - b.i; });
  if (items.length > CELLS) {
    items.slice(CELLS).forEach(function (it) { rest.v += it.v; rest.n++; });
    items = items.slice(0, CELLS);
    items.push(rest);
  }
  var legend = byId("legend");
  [["A", "added"], ["M", "modified"], ["R", "renamed"]].concat(rest.n > 0 ? [["O", "smaller directories"]] : [])
    .forEach(function (p) {
      var s = el("span", "key-item");
      s.dataset.kind = p[0];
      s.appendChild(el("span", "swatch k-" + p[0]));
      s.appendChild(document.createTextNode(p[1]));
      legend.appendChild(s);
    });
  legend.appendChild(el("span", "key-note", "Area: bytes written in the directory; colour: the kind of change that wrote most."));

  function svg(tag, attrs) {
    var e = document.createElementNS(SVG, tag);
    Object.keys(attrs).forEach(function (a) { e.setAttribute(a, String(attrs[a])); });
    return e;
  }
  function worst(s, max, min, side) {
    var s2 = s * s, w2 = side * side;
    return Math.max(w2 * max / s2, s2 / (w2 * min));
  }
  // A label of a cell, kept only where it fits whole.
  function label(x, y, w, h, texts, cls, dir) {
    if (w < 24 || h < 15) return false;
    var t = svg("text", {x: x + 3, y: y + 12, "class": cls, "data-dir": dir});
    map.appendChild(t);
    for (var j = 0; j < texts.length; j++) {
      t.textContent = texts[j];
      if (t.getComputedTextLength() <= w - 6) return true;
    }
    t.remove();
    return false;
  }
  function cell(item, x, y, w, h) {
    w = Math.max(w, 0);
    h = Math.max(h, 0);
    var other = item.i < 0, d = other ? null : dirs[item.i];
    var r = svg("rect", {x: x, y: y, width: w, height: h, "class": "k-" + (other ? "O" : d.k),
                         "data-bytes": item.v, "data-dir": item.i});
    var title = svg("title", {});
    title.textContent = other ? plural(item.n, "smaller directory", "smaller directories") + ": " +
                                    bytes(item.v) + " written"
                              : d.n + ": " + bytes(d.b) + " written, " + plural(d.e, "change", "changes");
    r.appendChild(title);
    if (!other) r.addEventListener("click", function () { narrow(item.i, false); });
    map.appendChild(r);
    var name = other ? [title.textContent.split(":")[0]] : [under(item.i), d.l];
    if (label(x, y, w, h, name, "label", item.i) && h >= 30) {
      label(x, y + 14, w, h - 14, [bytes(item.v)], "label size", item.i);
    }
  }
  function place(row, s, box) {
    var x = box.x, y = box.y, j, t;
    if (box.w >= box.h) {
      var cw = s / box.h;
      for (j = 0; j < row.length; j++) {
        t = row[j].a / cw;
        cell(row[j], x, y, cw, t);
        y += t;
      }
      box.x += cw;
      box.w -= cw;
    } else {
      var rh = s / box.w;
      for (j = 0; j < row.length; j++) {
        t = row[j].a / rh;
        cell(row[j], x, y, t, rh);
        x += t;
      }
      box.y += rh;
      box.h -= rh;
    }
  }
  var drawnSize = "";
  function drawMap() {
    var W = Math.floor(frame.clientWidth), H = Math.floor(frame.clientHeight);
    if (W + "x" + H === drawnSize) return;
    drawnSize = W + "x" + H;
    map.textContent = "";
    map.setAttribute("width", String(W));
    map.setAttribute("height", String(H));
    map.setAttribute("viewBox", "0 0 " + W + " " + H);
    if (total <= 0 || W <= 0 || H <= 0) return;
    var scale = W * H / total, box = {x: 0, y: 0, w: W, h: H};
    var row = [], s = 0, max = 0, min = Infinity;
    for (var j = 0; j < items.length; j++) {
      var it = {i: items[j].i, v: items[j].v, n: items[j].n, a: items[j].v * scale};
      var side = Math.min(box.w, box.h);
      var ns = s + it.a, nmax = Math.max(max, it.a), nmin = Math.min(min, it.a);
      if (row.length > 0 && worst(ns, nmax, nmin, side) > worst(s, max, min, side)) {
        place(row, s, box);
        row = [];
        s = 0; max = 0; min = Infinity;
        ns = it.a; nmax = it.a; nmin = it.a;
      }
      row.push(it);
      s = ns; max = nmax; min = nmin;
    }
    if (row.length > 0) place(row, s, box);
    map.appendChild(svg("rect", {id: "map-sel", x: 0, y: 0, width: 0, height: 0}));
    markDir();
  }
  byId("map-note").textContent = plural(items.length - (rest.n > 0 ? 1 : 0) + rest.n, "directory", "directories") +
      " written to, " + bytes(total) + " in all" +
      (quiet > 0 ? "; " + quiet + " more with changes that wrote no bytes" : "") +
      ". A click on a directory narrows the list to it.";

  // The directory the list is narrowed to, marked in the tree and the map.
  function markDir() {
    var old = tree.querySelectorAll(".node.sel");
    for (var j = 0; j < old.length; j++) old[j].classList.remove("sel");
    if (state.dir >= 0 && treeNodes[state.dir]) treeNodes[state.dir].classList.add("sel");
    var ring = byId("map-sel"), cellOf = state.dir >= 0 && map.querySelector('rect[data-dir="' + state.dir + '"]');
    if (!ring) return;
    ring.setAttribute("visibility", cellOf ? "visible" : "hidden");
    if (cellOf) {
      ["x", "y", "width", "height"].forEach(function (a) { ring.setAttribute(a, cellOf.getAttribute(a)); });
    }
  }

  drawTree();
  drawMap();
  if (window.ResizeObserver) {
    new ResizeObserver(function () { drawMap(); }).observe(frame);
  } else {
    window.addEventListener("resize", drawMap);
  }
  apply();
  document.body.dataset.ready = "1";
})();
