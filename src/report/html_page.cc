#include "report/html_page.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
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

uint64_t addSat(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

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
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) return "'none'";
  std::string out = "'sha256-";
  appendBase64(out, std::string_view(reinterpret_cast<const char*>(md), len));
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
