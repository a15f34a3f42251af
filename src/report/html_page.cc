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

namespace vk {

namespace {

// The page's script (page.js): reads the data block, fills the counts, the
// list and the treemap, and wires the filters. Everything from the data goes
// in as text (textContent), never as markup. It and the style (page.css)
// are embedded byte for byte at build time.
constexpr std::string_view kScript = embedded::kPageScript;
constexpr std::string_view kStyle = embedded::kPageStyle;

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
  Impl(const sipKey& key, htmlLimits l, std::string a, reportOutput o)
      : limits(l), again(std::move(a)), out(std::move(o)), dirIndex(key) {}
  htmlLimits limits;
  std::string again;
  reportOutput out;
  std::string rows;  // the kept rows
  verdictTally verdicts;  // with rules, set before the page is made
  size_t kept = 0;
  uint64_t left = 0;
  size_t diffBytes = 0;
  uint64_t diffsLeft = 0, diffBytesLeft = 0;
  std::vector<dirInfo> dirs;
  keyedMap<std::string, size_t> dirIndex;
  std::string scratch;
  std::vector<std::string> stops;  // the sentence of each run stopped early

  // The directory view is complete, whatever the list keeps.
  size_t chargeDir(const reportChange& c) {
    const std::string_view dir = parentOf(c.raw);
    auto it = dirIndex.find(dir);
    if (it == dirIndex.end()) {
      it = dirIndex.emplace(std::string(dir), dirs.size()).first;
      dirs.push_back({std::string(dir)});
    }
    dirInfo& d = dirs[it->second];
    d.entries++;
    const uint64_t size = writtenBytes(c);
    if (c.kind == reportKind::added) d.bytes[0] = addSat(d.bytes[0], size);
    if (c.kind == reportKind::modified) d.bytes[1] = addSat(d.bytes[1], size);
    if (c.kind == reportKind::renamed) d.bytes[2] = addSat(d.bytes[2], size);
    return it->second;
  }

  // The diff folded under a row; past the limit it is left out and counted.
  std::string_view foldedDiff(std::string_view text) {
    if (text.size() > limits.diffBytes - diffBytes) {
      diffsLeft++;
      diffBytesLeft = addSat(diffBytesLeft, text.size());
      return {};
    }
    diffBytes += text.size();
    return text;
  }
};

htmlPage::htmlPage(const sipKey& key, htmlLimits limits, std::string again, reportOutput out)
    : key_(key), impl_(std::make_unique<Impl>(key, limits, std::move(again), std::move(out))) {}
htmlPage::~htmlPage() = default;

Status htmlPage::take(const reportChange& c) {
  Impl& m = *impl_;
  const size_t dir = m.chargeDir(c);
  if (m.kept >= m.limits.rows) {
    m.left++;
    return {};
  }
  m.kept++;
  // The change's JSON members, and beside them what the text line shows.
  if (!m.rows.empty()) m.rows.push_back(',');
  m.rows.push_back('{');
  appendJsonMembers(m.rows, c);
  m.rows.append(",\"k\":\"");
  m.rows.push_back(kindLetter(c.kind));
  m.rows.append("\",\"r\":");
  m.scratch.clear();
  appendReasons(m.scratch, c);
  appendJsonString(m.rows, m.scratch);
  m.rows.append(",\"n\":");
  appendJsonString(m.rows, shown(c.raw));
  if (c.kind == reportKind::renamed) {
    m.rows.append(",\"on\":");
    appendJsonString(m.rows, shown(c.oldRaw));
  }
  m.rows.append(",\"di\":");
  appendJsonUint(m.rows, dir);
  m.rows.append(",\"d\":");
  appendJsonString(m.rows, c.diff.empty() ? std::string_view() : m.foldedDiff(c.diff));
  m.rows.push_back('}');
  return {};
}

void htmlPage::clear() {
  std::vector<std::string> stops = std::move(impl_->stops);
  impl_ = std::make_unique<Impl>(key_, impl_->limits, std::move(impl_->again),
                                 std::move(impl_->out));
  impl_->stops = std::move(stops);
}

void htmlPage::stopped(const runStop& s) { impl_->stops.push_back(stopSentence(s)); }

Status htmlPage::finish(const passOutcome& outcome, uint64_t renamed) {
  impl_->verdicts = outcome.verdicts;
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

std::string htmlPage::page(const changeCounts& counts, uint64_t renamed,
                           std::string_view again) {
  Impl& m = *impl_;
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
      "<header><h1>What changed</h1><p id=\"verdict\" hidden></p><p id=\"counts\"></p>"
      "<p id=\"stopped\" hidden></p><p id=\"left-out\" hidden></p></header>\n"
      "<section><h2>Where the activity wrote</h2>"
      "<svg id=\"map\" viewBox=\"0 0 1000 420\" xmlns=\"http://www.w3.org/2000/svg\"></svg>"
      "<p id=\"map-note\"></p></section>\n"
      "<section><h2>Changes</h2><div id=\"kinds\"></div>"
      "<p id=\"verdict-filter\" hidden><label><input id=\"violations-only\" type=\"checkbox\"> "
      "violations only</label></p>"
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
      {",\"renamed\":", renamed},
      {",\"not_reached\":", counts.notReached()},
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
