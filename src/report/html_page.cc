#include "report/html_page.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/keyed_map.h"
#include "base/saturate.h"
#include "base/sha256.h"
#include "base/text.h"
#include "embedded/page_css.h"
#include "embedded/page_js.h"
#include "report/format.h"
#include "report/security.h"

namespace vk {

namespace {

// The page's script (page.js): reads the data block, fills the counts, the
// directory tree, the treemap and the list, and wires the filters and the
// keys. Everything from the data goes in as text (textContent), never as
// markup. It and the style (page.css) are embedded byte for byte at build
// time.
constexpr std::string_view kScript = embedded::kPageScript;
constexpr std::string_view kStyle = embedded::kPageStyle;

// Index of a kind's bytes in a directory's tally: what added, modified and
// renamed paths wrote.
constexpr size_t kWriters = 3;
constexpr size_t kKinds = 6;  // one count per reportKind
constexpr size_t kNoDir = SIZE_MAX;

// A directory of the tree: one that holds a change, or an ancestor of one.
struct dirInfo {
  std::string raw;
  size_t parent = kNoDir;
  uint64_t count[kKinds] = {0, 0, 0, 0, 0, 0};
  uint64_t bytes[kWriters] = {0, 0, 0};
  uint64_t deletedBytes = 0;  // the begin sizes of deleted regular files
  uint64_t mapEntries = 0;    // the changes the map's title counts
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

// A directory's name below its parent's: what follows the parent and its
// slash; the whole name for a directory without a parent.
std::string_view labelOf(std::string_view raw, std::string_view parent, bool hasParent) {
  if (!hasParent || !raw.starts_with(parent)) return raw;
  std::string_view rest = raw.substr(parent.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return rest;
}

// Marks of a change that the page orders and hides by: a security-relevant
// change comes first (after the violations); a directory whose only change
// is its times by entries added, deleted or renamed in it is hidden until asked for
// and kept out of the map (its change still counts in the tree, as in
// --by-dir). This is the one place that reads them.
struct rowMarks {
  bool security = false;
  bool folded = false;
};
rowMarks marksOf(const reportChange& c) { return {securityRelevant(c), c.folded}; }

// The groups of rows, in page order (changeGroup's).
constexpr size_t rowGroups = 3;

}  // namespace

struct htmlPage::Impl {
  Impl(const sipKey& key, htmlLimits l, std::string a, reportOutput o)
      : limits(l), again(std::move(a)), out(std::move(o)), dirIndex(key) {}
  htmlLimits limits;
  std::string again;
  reportOutput out;
  std::string rootRaw;
  bool rootKnown = false;
  // The kept rows of each group, one after the other without separators;
  // where each row ends, its diff bytes and what it counts in rowBytes.
  struct heldRow {
    size_t end;      // offset past the row in its group's text
    size_t diff;     // bytes of its diff
    size_t charged;  // what it counts in rowBytes
  };
  std::string rows[rowGroups];
  std::vector<heldRow> held[rowGroups];
  size_t rowBytes = 0;    // of the kept rows without their diffs
  verdictTally verdicts;  // with rules, set before the page is made
  uint64_t security = 0;  // the security-relevant changes, set with them
  size_t kept = 0;
  uint64_t left = 0;
  size_t diffBytes = 0;
  uint64_t diffsLeft = 0, diffBytesLeft = 0;
  std::vector<dirInfo> dirs;
  keyedMap<std::string, size_t> dirIndex;
  size_t dirBytes = 0;       // what the directories' entries in the page take
  uint64_t inAncestor = 0;   // changes counted in an ancestor of their directory
  size_t otherDir = kNoDir;  // for a directory with no ancestor in place
  std::string scratch, row, diff;
  std::vector<std::string> stops;  // the sentence of each run stopped early
  std::vector<std::string_view> chain;

  // The bytes a directory's entry takes in the page: its two names as the
  // page writes them, and room for its figures.
  size_t entryCost(std::string_view raw, std::string_view label) {
    size_t cost = 160;
    for (std::string_view name : {raw, label}) {
      scratch.clear();
      appendShownPath(scratch, name);
      diff.clear();
      appendJsonString(diff, scratch);
      cost = addSat(cost, diff.size());
    }
    return cost;
  }

  size_t addDir(std::string_view raw, size_t parent) {
    dirIndex.emplace(std::string(raw), dirs.size());
    dirs.push_back({std::string(raw), parent});
    return dirs.size() - 1;
  }

  // The directory a change is counted in: its parent's, the root's own
  // record the root's. A new directory comes with its ancestors; past the
  // bound it is counted in its nearest ancestor in place.
  size_t dirOf(std::string_view raw) {
    const std::string_view dir =
        rootKnown && raw == rootRaw ? std::string_view(rootRaw) : parentOf(raw);
    if (auto it = dirIndex.find(dir); it != dirIndex.end()) return it->second;
    chain.clear();
    size_t found = kNoDir;
    size_t cost = 0;
    for (std::string_view d = dir;;) {
      if (auto it = dirIndex.find(d); it != dirIndex.end()) {
        found = it->second;
        break;
      }
      chain.push_back(d);
      const std::string_view up = parentOf(d);
      cost = addSat(cost, entryCost(d, labelOf(d, up, up != d)));
      if (up == d) break;
      d = up;
    }
    if (cost > limits.dirBytes - std::min(dirBytes, limits.dirBytes)) {
      inAncestor++;
      if (found != kNoDir) return found;
      if (otherDir == kNoDir) otherDir = addDir("", kNoDir);
      return otherDir;
    }
    dirBytes += cost;
    size_t parent = found;
    for (size_t i = chain.size(); i-- > 0;) parent = addDir(chain[i], parent);
    return parent;
  }

  void chargeDir(size_t i, const reportChange& c, bool folded) {
    dirInfo& d = dirs[i];
    d.count[static_cast<size_t>(c.kind)]++;
    if (!folded) d.mapEntries++;
    const uint64_t size = writtenBytes(c);
    if (c.kind == reportKind::added) d.bytes[0] = addSat(d.bytes[0], size);
    if (c.kind == reportKind::modified) d.bytes[1] = addSat(d.bytes[1], size);
    if (c.kind == reportKind::renamed) d.bytes[2] = addSat(d.bytes[2], size);
    if (c.kind == reportKind::deleted && c.begin->Type == kTypeFile && c.begin->Size > 0) {
      d.deletedBytes = addSat(d.deletedBytes, static_cast<uint64_t>(c.begin->Size));
    }
  }

  // Makes room for a row of `size` bytes of group g: rows of later groups
  // give up their places, the last first. False when there is none.
  bool room(size_t g, size_t size) {
    while (kept >= limits.rows || size > limits.rowBytes - rowBytes) {
      size_t h = rowGroups;
      for (size_t k = rowGroups; k-- > g + 1;) {
        if (!held[k].empty()) {
          h = k;
          break;
        }
      }
      if (h == rowGroups) return false;
      const heldRow last = held[h].back();
      held[h].pop_back();
      const size_t start = held[h].empty() ? 0 : held[h].back().end;
      rowBytes -= last.charged;
      diffBytes -= last.diff;
      rows[h].resize(start);
      kept--;
      left++;
    }
    return true;
  }
};

htmlPage::htmlPage(const sipKey& key, htmlLimits limits, std::string again, reportOutput out)
    : key_(key), impl_(std::make_unique<Impl>(key, limits, std::move(again), std::move(out))) {}
htmlPage::~htmlPage() = default;

void htmlPage::root(std::string_view raw) {
  impl_->rootRaw.assign(raw);
  impl_->rootKnown = true;
}

Status htmlPage::take(const reportChange& c) {
  Impl& m = *impl_;
  const rowMarks marks = marksOf(c);
  const size_t dir = m.dirOf(c.raw);
  m.chargeDir(dir, c, marks.folded);
  // The change's JSON members, and beside them what the text line shows.
  std::string& row = m.row;
  row.clear();
  row.push_back('{');
  appendJsonMembers(row, c);
  row.append(",\"k\":\"");
  row.push_back(kindLetter(c.kind));
  row.append("\",\"r\":");
  m.scratch.clear();
  appendReasons(m.scratch, c);
  appendJsonString(row, m.scratch);
  row.append(",\"n\":");
  m.scratch.clear();
  appendShownPath(m.scratch, c.raw);
  appendJsonString(row, m.scratch);
  if (c.kind == reportKind::renamed) {
    row.append(",\"on\":");
    m.scratch.clear();
    appendShownPath(m.scratch, c.oldRaw);
    appendJsonString(row, m.scratch);
  }
  row.append(",\"di\":");
  appendJsonUint(row, dir);
  // The modification times of both sides, and the size of a regular file.
  for (const auto& [key, e] : {std::pair{",\"tb\":", c.begin}, std::pair{",\"te\":", c.end}}) {
    if (e == nullptr) continue;
    const size_t at = row.size();
    row.append(key);
    if (!appendJsonFloat(row, e->Mtim)) row.resize(at);
  }
  if (const manifestEntry* e = c.end ? c.end : c.begin; e != nullptr && e->Type == kTypeFile) {
    row.append(",\"sz\":");
    appendJsonInt(row, e->Size);
  }
  if (marks.security) row.append(",\"sec\":1");
  if (marks.folded) row.append(",\"fo\":1");
  const size_t g = c.violation()    ? static_cast<size_t>(changeGroup::violations)
                   : marks.security ? static_cast<size_t>(changeGroup::security)
                                    : static_cast<size_t>(changeGroup::rest);
  // Room for the row, its comma and brace and an empty diff.
  const size_t charged = row.size() + 9;
  if (!m.room(g, charged)) {
    m.left++;
    return {};
  }
  m.kept++;
  m.rowBytes += charged;
  size_t diff = 0;
  if (!c.diff.empty()) {
    m.diff.clear();
    m.diff.append(",\"d\":");
    appendJsonString(m.diff, c.diff);
    if (m.diff.size() > m.limits.diffBytes - m.diffBytes) {
      m.diffsLeft++;
      m.diffBytesLeft = addSat(m.diffBytesLeft, c.diff.size());
    } else {
      diff = m.diff.size();
      m.diffBytes += diff;
      row.append(m.diff);
    }
  }
  if (diff == 0) row.append(",\"d\":\"\"");
  row.push_back('}');
  m.rows[g].append(row);
  m.held[g].push_back({m.rows[g].size(), diff, charged});
  return {};
}

void htmlPage::clear() {
  std::vector<std::string> stops = std::move(impl_->stops);
  std::string rootRaw = std::move(impl_->rootRaw);
  const bool rootKnown = impl_->rootKnown;
  impl_ =
      std::make_unique<Impl>(key_, impl_->limits, std::move(impl_->again), std::move(impl_->out));
  impl_->stops = std::move(stops);
  impl_->rootRaw = std::move(rootRaw);
  impl_->rootKnown = rootKnown;
}

void htmlPage::stopped(const runStop& s) { impl_->stops.push_back(stopSentence(s)); }

Status htmlPage::finish(const passOutcome& outcome, uint64_t renamed) {
  impl_->verdicts = outcome.verdicts;
  impl_->security = outcome.security;
  return impl_->out.write(page(outcome.shown, renamed, impl_->again));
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

std::string htmlPage::page(const changeCounts& counts, uint64_t renamed, std::string_view again) {
  Impl& m = *impl_;
  std::string out;
  out.reserve(m.rowBytes + m.diffBytes + m.dirBytes + kScript.size() + kStyle.size() + 4096);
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
      "<header><h1>What changed</h1><p id=\"verdict\" hidden></p><p id=\"counts\"></p>"
      "<p id=\"stopped\" hidden></p><p id=\"left-out\" hidden></p></header>\n"
      "<div id=\"overview\">"
      "<section id=\"tree-box\"><h2>Directories</h2>"
      "<p class=\"bar\">Sort by <button id=\"sort-bytes\" type=\"button\" aria-pressed=\"true\">"
      "bytes</button> <button id=\"sort-count\" type=\"button\" aria-pressed=\"false\">changes"
      "</button></p><div id=\"tree\" role=\"tree\"></div></section>\n"
      "<section id=\"map-box\"><h2>Where the activity wrote</h2><p id=\"legend\"></p>"
      "<div id=\"map-frame\"><svg id=\"map\" xmlns=\"http://www.w3.org/2000/svg\"></svg></div>"
      "<p id=\"map-note\"></p></section></div>\n"
      "<section id=\"changes\"><h2>Changes</h2>"
      "<p id=\"keys\">Keys: <kbd>j</kbd> or <kbd>n</kbd> next change, <kbd>k</kbd> or "
      "<kbd>p</kbd> previous, <kbd>Enter</kbd> or <kbd>o</kbd> open or close its diff, "
      "<kbd>/</kbd> search.</p><div id=\"kinds\"></div>"
      "<p id=\"verdict-filter\" hidden><label><input id=\"violations-only\" type=\"checkbox\"> "
      "violations only</label></p>"
      "<p id=\"folded-filter\" hidden><label><input id=\"show-folded\" type=\"checkbox\"> "
      "<span id=\"folded-note\"></span></label></p>"
      "<input id=\"search\" type=\"search\" placeholder=\"path contains\" aria-label=\"search "
      "paths\">"
      "<p id=\"dir-filter\" hidden>Only <code id=\"dir-name\"></code><span id=\"dir-scope\">"
      "</span> <button id=\"all-dirs\" type=\"button\">all directories</button></p>"
      "<p id=\"shown\"></p>"
      "<div id=\"list-box\"><table "
      "id=\"list\"><thead><tr><th>kind</th><th>type</th><th>attributes</th>"
      "<th>time (UTC)</th><th>path</th></tr></thead><tbody id=\"rows\"></tbody></table></div>"
      "<p><button id=\"more\" type=\"button\" hidden></button></p></section>\n"
      "<script type=\"application/json\" id=\"vk-data\">");
  // The figures, each ",KEY:" before it; "{" opens the counts, "}" closes
  // them before the limits.
  const std::pair<const char*, uint64_t> figures[] = {
      {"{\"counts\":{\"added\":", counts.added},
      {",\"modified\":", counts.modified},
      {",\"deleted\":", counts.deleted},
      {",\"properties\":", counts.properties},
      {",\"renamed\":", renamed},
      {",\"not_reached\":", counts.notReached()},
      {",\"security\":", m.security},
      {"},\"rowLimit\":", m.limits.rows},
      {",\"rowsLeft\":", m.left},
      {",\"diffLimit\":", m.limits.diffBytes},
      {",\"diffsLeft\":", m.diffsLeft},
      {",\"diffBytesLeft\":", m.diffBytesLeft},
      {",\"inAncestor\":", m.inAncestor},
  };
  for (const auto& [key, value] : figures) {
    out.append(key);
    appendJsonUint(out, value);
  }
  if (m.verdicts.on) {
    out.append(",\"verdict\":{\"violations\":");
    appendJsonUint(out, m.verdicts.violations);
    out.append(",\"allowed\":");
    appendJsonUint(out, m.verdicts.allowed);
    out.append(",\"ignored\":");
    appendJsonUint(out, m.verdicts.ignored);
    out.push_back('}');
  }
  out.append(",\"stops\":[");
  for (size_t i = 0; i < m.stops.size(); i++) {
    if (i > 0) out.push_back(',');
    appendJsonString(out, m.stops[i]);
  }
  out.push_back(']');
  out.append(",\"again\":");
  appendJsonString(out, again);
  out.append(",\"rows\":[");
  bool first = true;
  for (size_t g = 0; g < rowGroups; g++) {
    size_t start = 0;
    for (const Impl::heldRow& r : m.held[g]) {
      if (!first) out.push_back(',');
      first = false;
      out.append(m.rows[g], start, r.end - start);
      start = r.end;
    }
  }
  // The directories: name, name below the parent, the parent's index (-1
  // for none), the changes of each kind in the order A D M P R N, bytes
  // written and the kind that wrote most (A, M or R), deleted bytes, and
  // the changes the map counts.
  out.append("],\"dirs\":[");
  constexpr char kWriter[] = {'A', 'M', 'R'};
  for (size_t i = 0; i < m.dirs.size(); i++) {
    const dirInfo& d = m.dirs[i];
    if (i > 0) out.push_back(',');
    const bool top = d.parent == kNoDir;
    if (i == m.otherDir) {  // the directories past the bound: no name
      out.append("{\"n\":\"\",\"l\":\"\"");
    } else {
      out.append("{\"n\":");
      appendJsonString(out, shown(d.raw));
      out.append(",\"l\":");
      appendJsonString(out, shown(labelOf(d.raw, top ? "" : m.dirs[d.parent].raw, !top)));
    }
    out.append(",\"u\":");
    if (top) {
      out.append("-1");
    } else {
      appendJsonUint(out, d.parent);
    }
    out.append(",\"c\":[");
    for (size_t k = 0; k < kKinds; k++) {
      if (k > 0) out.push_back(',');
      appendJsonUint(out, d.count[k]);
    }
    uint64_t total = 0;
    size_t most = 0;
    for (size_t k = 0; k < kWriters; k++) {
      total = addSat(total, d.bytes[k]);
      if (d.bytes[k] > d.bytes[most]) most = k;
    }
    out.append("],\"b\":");
    appendJsonUint(out, total);
    out.append(",\"k\":\"");
    out.push_back(kWriter[most]);
    out.append("\",\"x\":");
    appendJsonUint(out, d.deletedBytes);
    out.append(",\"e\":");
    appendJsonUint(out, d.mapEntries);
    out.push_back('}');
  }
  out.append("]}</script>\n<script>");
  out.append(kScript);
  out.append("</script>\n</body>\n</html>\n");
  return out;
}

}  // namespace vk
