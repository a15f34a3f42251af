#include "report/stat_writer.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "report/report_plan.h"

namespace vk {

namespace {

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[m";

using form = gitLineCounts::form;

uint64_t decimalWidth(uint64_t n) {
  uint64_t w = 1;
  while (n >= 10) {
    n /= 10;
    w++;
  }
  return w;
}

void appendPadded(std::string& out, std::string_view s, uint64_t width, bool right) {
  const uint64_t pad = width > s.size() ? width - s.size() : 0;
  if (!right) out.append(s);
  out.append(static_cast<size_t>(pad), ' ');
  if (right) out.append(s);
}

void appendMarks(std::string& out, char mark, uint64_t n, std::string_view colour, bool color) {
  if (n == 0) return;
  if (color) out.append(colour);
  out.append(static_cast<size_t>(n), mark);
  if (color) out.append(kReset);
}

// The marks of a count scaled to the graph: at least one for a count that
// is not 0.
uint64_t scaleLinear(uint64_t n, uint64_t width, uint64_t most) {
  if (n == 0 || most == 0 || width == 0) return 0;
  // n <= most and width <= most here: the product stays below most^2,
  // which fits for any count of lines the diff stage takes (of 8 MiB a
  // side at most).
  return 1 + n * (width - 1) / most;
}

// The file's name as git shows it in a column `width` wide: the end of a
// longer name after "...", from its first '/' in what is left.
void appendNameColumn(std::string& out, std::string_view name, uint64_t width) {
  if (name.size() <= width) {
    appendPadded(out, name, width, false);
    return;
  }
  const uint64_t keep = width > 3 ? width - 3 : 0;
  std::string_view tail = name.substr(name.size() - static_cast<size_t>(keep));
  if (size_t slash = tail.find('/'); slash != std::string_view::npos) tail.remove_prefix(slash);
  out.append("...");
  appendPadded(out, tail, keep, false);
}

void appendCount(std::string& out, uint64_t n, std::string_view one, std::string_view many) {
  out.append(", ");
  out.append(std::to_string(n));
  out.append(n == 1 ? one : many);
}

bool gitQuotes(std::string_view name) {
  std::string q;
  appendGitPath(q, name);
  return q.size() != name.size();
}

}  // namespace

void appendStatName(std::string& out, const statFile& f) {
  if (f.oldPath.empty()) {
    appendGitPath(out, f.path);
    return;
  }
  const std::string_view a = f.oldPath, b = f.path;
  if (gitQuotes(a) || gitQuotes(b)) {
    appendGitPath(out, a);
    out.append(" => ");
    appendGitPath(out, b);
    return;
  }
  // The shared leading directories, up to and with a '/'.
  size_t pre = 0;
  for (size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; i++) {
    if (a[i] == '/') pre = i + 1;
  }
  // The shared end from a '/', which may be the last '/' of the leading
  // part but reaches no further into it.
  const size_t low = pre > 0 ? pre - 1 : 0;
  size_t post = 0;
  for (size_t ia = a.size(), ib = b.size(); ia > low && ib > low && a[ia - 1] == b[ib - 1];) {
    ia--;
    ib--;
    if (a[ia] == '/') post = a.size() - ia;
  }
  auto middle = [pre, post](std::string_view s) {
    return s.size() > pre + post ? s.substr(pre, s.size() - pre - post) : std::string_view();
  };
  if (pre + post == 0) {
    out.append(a);
    out.append(" => ");
    out.append(b);
    return;
  }
  out.append(a.substr(0, pre));
  out.push_back('{');
  out.append(middle(a));
  out.append(" => ");
  out.append(middle(b));
  out.push_back('}');
  out.append(a.substr(a.size() - post));
}

graphMarks scaleGraph(uint64_t added, uint64_t deleted, uint64_t width, uint64_t most) {
  graphMarks g{added, deleted};
  if (width > most) return g;
  uint64_t total = scaleLinear(added + deleted, width, most);
  if (total < 2 && added != 0 && deleted != 0) total = 2;
  if (added < deleted) {
    g.plus = scaleLinear(added, width, most);
    g.minus = total - g.plus;
  } else {
    g.minus = scaleLinear(deleted, width, most);
    g.plus = total - g.minus;
  }
  return g;
}

void appendDiffstat(std::string& out, const std::vector<statFile>& files, uint64_t width,
                    bool color) {
  if (files.empty()) return;
  std::vector<std::string> names(files.size());
  uint64_t nameMost = 0, most = 0, numberWidth = 0, binWidth = 0;
  for (size_t i = 0; i < files.size(); i++) {
    const statFile& f = files[i];
    appendStatName(names[i], f);
    nameMost = std::max<uint64_t>(nameMost, names[i].size());
    if (f.what == form::binary) {
      // "Bin OLD -> NEW bytes", the counts aligned with "Bin".
      binWidth = std::max(binWidth, 14 + decimalWidth(f.added) + decimalWidth(f.deleted));
      numberWidth = 3;
    } else if (f.what == form::text) {
      most = std::max(most, f.added + f.deleted);
    }
  }
  numberWidth = std::max(numberWidth, decimalWidth(most));

  // The name and the graph share what the width leaves; the name takes all
  // it needs when the graph gets at least 3/8 of the width.
  width = std::max(width, 16 + 6 + numberWidth);
  uint64_t graphWidth = most + 4 > binWidth ? most : binWidth - 4;
  uint64_t nameWidth = nameMost;
  if (nameWidth + numberWidth + 6 + graphWidth > width) {
    const uint64_t fixed = numberWidth + 6;
    const uint64_t share = width * 3 / 8;
    if (graphWidth + fixed > share)
      graphWidth = std::max<uint64_t>(share > fixed ? share - fixed : 0, 6);
    if (nameWidth + fixed + graphWidth > width) {
      nameWidth = width - fixed - graphWidth;
    } else {
      graphWidth = width - fixed - nameWidth;
    }
  }

  uint64_t insertions = 0, deletions = 0;
  for (size_t i = 0; i < files.size(); i++) {
    const statFile& f = files[i];
    out.push_back(' ');
    appendNameColumn(out, names[i], nameWidth);
    out.append(" | ");
    switch (f.what) {
      case form::binary:
        appendPadded(out, "Bin", numberWidth, true);
        if (f.added != 0 || f.deleted != 0) {
          out.push_back(' ');
          if (color) out.append(kRed);
          out.append(std::to_string(f.deleted));
          if (color) out.append(kReset);
          out.append(" -> ");
          if (color) out.append(kGreen);
          out.append(std::to_string(f.added));
          if (color) out.append(kReset);
          out.append(" bytes");
        }
        break;
      case form::text: {
        const uint64_t n = f.added + f.deleted;
        appendPadded(out, std::to_string(n), numberWidth, true);
        if (n != 0) out.push_back(' ');
        const graphMarks g = scaleGraph(f.added, f.deleted, graphWidth, most);
        appendMarks(out, '+', g.plus, kGreen, color);
        appendMarks(out, '-', g.minus, kRed, color);
        insertions += f.added;
        deletions += f.deleted;
        break;
      }
      case form::none:
      case form::unknown: appendPadded(out, "-", numberWidth, true); break;
    }
    out.push_back('\n');
  }
  out.push_back(' ');
  out.append(std::to_string(files.size()));
  out.append(files.size() == 1 ? " file changed" : " files changed");
  if (insertions != 0 || deletions == 0)
    appendCount(out, insertions, " insertion(+)", " insertions(+)");
  if (deletions != 0 || insertions == 0)
    appendCount(out, deletions, " deletion(-)", " deletions(-)");
  out.push_back('\n');
}

void appendNumstat(std::string& out, const std::vector<statFile>& files) {
  for (const statFile& f : files) {
    if (f.what == form::text) {
      out.append(std::to_string(f.added));
      out.push_back('\t');
      out.append(std::to_string(f.deleted));
      out.push_back('\t');
    } else {
      out.append("-\t-\t");
    }
    appendStatName(out, f);
    out.push_back('\n');
  }
}

statWriter::statWriter(const settings& s, reportOutput out) : s_(s), out_(std::move(out)) {}

Status statWriter::take(const reportChange& c) {
  if (c.lines == nullptr || c.lines->what == form::none) return {};
  auto relative = [this](std::string_view raw) {
    std::string_view rel;
    if (!rootRelative(root_, raw, &rel) || rel.empty()) rel = memberName(raw);
    return std::string(rel);
  };
  files_.push_back({relative(c.raw),
                    c.kind == reportKind::renamed ? relative(c.oldRaw) : std::string(),
                    c.lines->what, c.lines->added, c.lines->deleted});
  if (c.lines->what != form::unknown) return {};
  unknown_++;
  // Each line of the reasons, without its "cannot show: " and with the
  // bytes a terminal acts on escaped; the first few distinct ones.
  std::string_view why = c.lines->why;
  while (!why.empty() && reasons_.size() < 3) {
    size_t nl = why.find('\n');
    std::string_view line = why.substr(0, nl);
    why = nl == std::string_view::npos ? std::string_view() : why.substr(nl + 1);
    for (std::string_view lead : {"cannot show: ", "cannot tell: "}) {
      if (line.starts_with(lead)) line.remove_prefix(lead.size());
    }
    std::string r = escapeText(line);
    if (!r.empty() && std::find(reasons_.begin(), reasons_.end(), r) == reasons_.end()) {
      reasons_.push_back(std::move(r));
    }
  }
  return {};
}

void statWriter::clear() {
  files_.clear();
  unknown_ = 0;
  reasons_.clear();
}

Status statWriter::finish(const passOutcome&, uint64_t) {
  // git's order: the paths byte by byte (a directory's files after a name
  // that sorts before '/'), where the walk puts them right after it.
  std::sort(files_.begin(), files_.end(),
            [](const statFile& a, const statFile& b) { return a.path < b.path; });
  std::string text;
  if (s_.numstat) {
    appendNumstat(text, files_);
  } else {
    appendDiffstat(text, files_, s_.width, s_.color);
  }
  if (unknown_ != 0 && s_.notes != nullptr) {
    std::string note = s_.numstat ? "--numstat: " : "--stat: ";
    note += std::to_string(unknown_);
    note += unknown_ == 1 ? " file is shown with - counts, its content not at hand: "
                          : " files are shown with - counts, their content not at hand: ";
    for (size_t i = 0; i < reasons_.size(); i++) {
      if (i != 0) note += "; ";
      note += reasons_[i];
    }
    s_.notes->push_back(std::move(note));
  }
  return out_.write(text);
}

}  // namespace vk
