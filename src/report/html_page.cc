#include "report/html_page.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/saturate.h"
#include "base/sha256.h"
#include "base/text.h"
#include "report/format.h"

namespace vk {

namespace {

// The page's script: reads the data block, fills the counts, the list and
// the treemap, and wires the filters. Everything from the data goes in as
// text (textContent), never as markup.
constexpr std::string_view kScript = R"vkpage((function () {
  "use strict";
  var data = JSON.parse(document.getElementById("vk-data").textContent);
  var NAMES = {A: "added", M: "modified", D: "deleted", P: "properties only", R: "renamed"};
  var ORDER = ["A", "M", "D", "P", "R"];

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
  var state = {kinds: {A: true, M: true, D: true, P: true, R: true}, q: "", dir: -1};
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
)vkpage";

constexpr std::string_view kStyle =
    R"vkpage(body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1d1d1f; background: #fff; }
h1 { font-size: 1.4em; margin: 0 0 .4em; }
h2 { font-size: 1.1em; margin: 1.2em 0 .4em; }
.count { margin-right: 1.4em; }
#left-out { background: #fff4ce; border: 1px solid #e0c060; padding: .5em .8em; }
#map { width: 100%; max-width: 1000px; height: auto; border: 1px solid #ccc; display: block; }
#map rect { stroke: #fff; stroke-width: 1; cursor: pointer; }
#map text { font-size: 11px; fill: #fff; pointer-events: none; }
.k-A, rect.k-A { fill: #2e7d32; }
.k-M, rect.k-M { fill: #1565c0; }
.k-D, rect.k-D { fill: #c62828; }
.k-P, rect.k-P { fill: #6a1b9a; }
.k-R, rect.k-R { fill: #ef6c00; }
#kinds button { margin: 0 .3em .3em 0; padding: .2em .6em; border: 1px solid #999; border-radius: 3px; background: #f4f4f4; color: #000; cursor: pointer; }
#kinds button[aria-pressed="false"] { opacity: .4; text-decoration: line-through; }
#search { width: 24em; padding: .2em; }
table { border-collapse: collapse; margin-top: .5em; width: 100%; table-layout: fixed; }
th:nth-child(1) { width: 3em; } th:nth-child(2) { width: 3em; } th:nth-child(3) { width: 12em; }
th { text-align: left; padding: .2em .5em; }
td { border-bottom: 1px solid #eee; padding: .2em .5em; vertical-align: top; overflow-wrap: anywhere; }
td.kind { font-weight: bold; }
tr.k-A td.kind { color: #2e7d32; } tr.k-M td.kind { color: #1565c0; } tr.k-D td.kind { color: #c62828; }
tr.k-P td.kind { color: #6a1b9a; } tr.k-R td.kind { color: #ef6c00; }
td.path { font-family: ui-monospace, monospace; white-space: pre-wrap; word-break: break-all; }
.old { color: #777; }
.value { color: #555; font-size: .9em; }
.was { color: #c62828; } .now { color: #2e7d32; }
details.diff pre { background: #f6f8fa; padding: .5em; overflow-x: auto; white-space: pre; }
)vkpage";

// Index of a kind's bytes in a directory's tally: what added, modified and
// renamed paths wrote.
constexpr size_t kWriters = 3;

struct dirInfo {
  std::string raw;
  uint64_t bytes[kWriters] = {0, 0, 0};
  uint64_t entries = 0;
};

std::string_view parentOf(std::string_view raw) {
  const size_t slash = raw.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return raw.substr(0, slash == 0 ? 1 : slash);
}

std::string shown(std::string_view raw) {
  std::string s;
  appendShownPath(s, raw);
  return s;
}

}  // namespace

struct htmlPage::Impl {
  unsigned filter = 0;
  htmlLimits limits;
  std::string rows;   // the kept rows, each but the last closed
  bool open = false;  // the last row still takes its diff
  size_t kept = 0;
  uint64_t left = 0;
  uint64_t renamed = 0;
  size_t diffBytes = 0;
  uint64_t diffsLeft = 0, diffBytesLeft = 0;
  std::vector<dirInfo> dirs;
  std::unordered_map<std::string, size_t> dirIndex;
  std::string line;

  void close(std::string_view diff) {
    if (!open) return;
    rows.append(",\"d\":");
    appendJsonString(rows, diff);
    rows.push_back('}');
    open = false;
  }
};

htmlPage::htmlPage(unsigned filter, htmlLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->filter = filter;
  impl_->limits = limits;
}
htmlPage::~htmlPage() = default;

void htmlPage::root(std::string_view) {}

Status htmlPage::take(const change& c) {
  Impl& m = *impl_;
  m.close("");
  if (c.kind == reportKind::renamed) m.renamed++;
  if (!kindShown(m.filter, c.kind)) return {};

  // The directory view is complete, whatever the list keeps.
  const std::string_view dir = parentOf(c.raw);
  auto [it, fresh] = m.dirIndex.try_emplace(std::string(dir), m.dirs.size());
  if (fresh) m.dirs.push_back({std::string(dir)});
  dirInfo& d = m.dirs[it->second];
  d.entries++;
  constexpr fieldSet kContent = fieldBit("t") | fieldBit("s") | fieldBit("m") | fieldBit("h");
  if (c.end && c.end->Type == kTypeFile && c.end->Size > 0) {
    const auto size = static_cast<uint64_t>(c.end->Size);
    if (c.kind == reportKind::added) d.bytes[0] = addSat(d.bytes[0], size);
    if (c.kind == reportKind::modified) d.bytes[1] = addSat(d.bytes[1], size);
    if (c.kind == reportKind::renamed && (c.fields & kContent)) {
      d.bytes[2] = addSat(d.bytes[2], size);
    }
  }

  if (m.kept >= m.limits.rows) {
    m.left++;
    return {};
  }
  m.kept++;
  // The JSON line of the change, and beside it what the text line shows.
  m.line.clear();
  appendChangeLine(m.line, reportFormat::json, c);
  if (m.line.size() < 3) return fail("html: change line");
  if (!m.rows.empty()) m.rows.push_back(',');
  m.rows.append(m.line, 0, m.line.size() - 2);  // without "}\n"
  m.line.clear();
  appendChangeLine(m.line, reportFormat::text, c);
  const size_t fieldsAt = 4, fieldsEnd = m.line.find(' ', fieldsAt);
  m.rows.append(",\"k\":");
  appendJsonString(m.rows, std::string_view(m.line).substr(0, 1));
  m.rows.append(",\"r\":");
  appendJsonString(m.rows, std::string_view(m.line).substr(fieldsAt, fieldsEnd - fieldsAt));
  m.rows.append(",\"n\":");
  appendJsonString(m.rows, shown(c.raw));
  if (c.kind == reportKind::renamed) {
    m.rows.append(",\"on\":");
    appendJsonString(m.rows, shown(c.oldRaw));
  }
  m.rows.append(",\"di\":");
  appendJsonUint(m.rows, it->second);
  m.open = true;
  return {};
}

void htmlPage::attachDiff(std::string_view text) {
  Impl& m = *impl_;
  if (!m.open || text.empty()) return;
  if (text.size() > m.limits.diffBytes - m.diffBytes) {
    m.diffsLeft++;
    m.diffBytesLeft = addSat(m.diffBytesLeft, text.size());
    return;
  }
  m.diffBytes += text.size();
  m.close(text);
}

void htmlPage::clear() {
  const unsigned filter = impl_->filter;
  const htmlLimits limits = impl_->limits;
  impl_ = std::make_unique<Impl>();
  impl_->filter = filter;
  impl_->limits = limits;
}

std::string cspHash(std::string_view text) {
  unsigned char md[kSha256Size];
  if (!sha256Digest(text, md)) return "'none'";
  std::string out = "'sha256-";
  appendBase64(out, std::string_view(reinterpret_cast<const char*>(md), kSha256Size));
  out.push_back('\'');
  return out;
}

std::string_view htmlScript() { return kScript; }
std::string_view htmlStyle() { return kStyle; }

std::string htmlPage::page(const changeCounts& counts, std::string_view again) {
  Impl& m = *impl_;
  m.close("");
  std::string out;
  out.reserve(m.rows.size() + m.dirs.size() * 64 + kScript.size() + kStyle.size() + 4096);
  out.append(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src ");
  out.append(cspHash(kScript));
  out.append("; style-src ");
  out.append(cspHash(kStyle));
  out.append(
      "; img-src 'none'; connect-src 'none'; base-uri 'none'; form-action 'none'\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>vexal-korvane-report</title>\n<style>");
  out.append(kStyle);
  out.append(
      "</style>\n</head>\n<body>\n"
      "<header><h1>What changed</h1><p id=\"counts\"></p>"
      "<p id=\"left-out\" hidden></p></header>\n"
      "<section><h2>Where the activity wrote</h2>"
      "<svg id=\"map\" viewBox=\"0 0 1000 420\" xmlns=\"http://www.w3.org/2000/svg\"></svg>"
      "<p id=\"map-note\"></p></section>\n"
      "<section><h2>Changes</h2><div id=\"kinds\"></div>"
      "<input id=\"search\" type=\"search\" placeholder=\"path contains\" aria-label=\"search "
      "paths\">"
      "<p id=\"dir-filter\" hidden>Only the directory <code id=\"dir-name\"></code> "
      "<button id=\"all-dirs\" type=\"button\">all directories</button></p>"
      "<p id=\"shown\"></p>"
      "<table id=\"list\"><thead><tr><th>kind</th><th>type</th><th>reasons</th>"
      "<th>path</th></tr></thead><tbody id=\"rows\"></tbody></table></section>\n"
      "<script type=\"application/json\" id=\"vk-data\">");
  // The figures, each ",KEY:" before it; "{" opens the counts, "}" closes
  // them before the limits.
  const std::pair<const char*, uint64_t> figures[] = {
      {"{\"counts\":{\"added\":", counts.added},
      {",\"modified\":", counts.modified},
      {",\"deleted\":", counts.deleted},
      {",\"properties\":", counts.properties},
      {",\"renamed\":", m.renamed},
      {"},\"rowLimit\":", m.limits.rows},
      {",\"rowsLeft\":", m.left},
      {",\"diffLimit\":", m.limits.diffBytes},
      {",\"diffsLeft\":", m.diffsLeft},
      {",\"diffBytesLeft\":", m.diffBytesLeft},
  };
  for (const auto& [key, value] : figures) {
    out.append(key);
    appendJsonUint(out, value);
  }
  out.append(",\"again\":");
  appendJsonString(out, again);
  out.append(",\"rows\":[");
  out.append(m.rows);
  out.append("],\"dirs\":[");
  constexpr char kWriter[] = {'A', 'M', 'R'};
  for (size_t i = 0; i < m.dirs.size(); i++) {
    const dirInfo& d = m.dirs[i];
    if (i > 0) out.push_back(',');
    out.append("{\"n\":");
    appendJsonString(out, shown(d.raw));
    uint64_t total = 0;
    size_t most = 0;
    for (size_t k = 0; k < kWriters; k++) {
      total = addSat(total, d.bytes[k]);
      if (d.bytes[k] > d.bytes[most]) most = k;
    }
    out.append(",\"b\":");
    appendJsonUint(out, total);
    out.append(",\"k\":\"");
    out.push_back(kWriter[most]);
    out.append("\",\"e\":");
    appendJsonUint(out, d.entries);
    out.push_back('}');
  }
  out.append("]}</script>\n<script>");
  out.append(kScript);
  out.append("</script>\n</body>\n</html>\n");
  return out;
}

}  // namespace vk
