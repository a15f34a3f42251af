/*
 * Turns the command line of the report into a filled reportOptions, or into an error that says
 * what to give instead. parseReportOptions wraps the caller's options in a reportArgs and runs
 * parseInto on it, which walks the arguments, looks each option up in kReportOptions and either
 * sets a switch or calls the row's reader with the value. When the walk is done, parseInto checks
 * which options go together, settles the two manifest paths and derives the archive paths from
 * them. These steps depend on that order: the checks need every option read, and the archive
 * defaults need the manifests. reportUsage holds the help text, kept apart from the table.
 */
#include "report/report.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/option_table.h"
#include "base/output_names.h"
#include "base/text.h"
#include "report/similarity.h"

namespace vk {

namespace {

// Adds the slash only where dir does not end in one, so "runs" and "runs/" both give "runs/NAME".
std::string joinPath(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// The file `name` in the directory of `path`.
std::string besideFile(const std::string& path, std::string_view name) {
  // The directory is kept with its slash: for "runs/7/begin.gz" the last slash is at 6 and the
  // first 7 characters, "runs/7/", go to joinPath. That keeps "/begin.gz" in "/" as well.
  size_t slash = path.rfind('/');
  // A bare file name lies in the current directory, so the result is the bare name too; joinPath
  // with an empty directory would give "/NAME", a path at the root.
  if (slash == std::string::npos) return std::string(name);
  return joinPath(path.substr(0, slash + 1), name);
}

// Reads plain decimal digits, without sign or blanks, and writes *out only when the whole text is
// good. At most nine characters are taken, leading zeros included, so the largest value,
// 999999999, fits in 32 bits and the multiplication below cannot overflow. "12" goes 0, 1, 12.
bool parseDepth(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 9) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  *out = v;
  return true;
}

// The options as given: the settings and, until it is resolved into the two
// manifests' paths, the --workdir.
struct reportArgs : reportOptions {
  // Optional, so that an option given with an empty value still differs from one not given.
  std::optional<std::string> workdir;
  // Whether --default was given at all: "--default deny" leaves defaultAllow at false, its initial
  // value, so the value alone could not tell parseInto that the option was used without --rules.
  bool defaultGiven = false;
};

// Each call overwrites the format, so of several --format options the last one holds.
Status readFormat(reportArgs& a, std::string_view v) {
  if (v == "text") {
    a.format = reportFormat::text;
  } else if (v == "json") {
    a.format = reportFormat::json;
  } else if (v == "html") {
    a.format = reportFormat::html;
  } else {
    return fail("invalid --format " + quote(v) + ": want text, json or html");
  }
  return {};
}

Status readByDir(reportArgs& a, std::string_view v) {
  if (!parseDepth(v, &a.depth)) {
    return fail("invalid --by-dir " + quote(v) + ": want a depth from 0 to 999999999");
  }
  // A flag of its own is needed because depth 0 is a valid request and also the initial value of
  // depth.
  a.byDir = true;
  return {};
}

Status readSummary(reportArgs& a, std::string_view v) {
  // Appends, so repeated options add up in the order given; readPath and readRules do the same.
  a.summaries.emplace_back(v);
  return {};
}

Status readWorkdir(reportArgs& a, std::string_view v) {
  a.workdir = std::string(v);
  return {};
}

Status readFilter(reportArgs& a, std::string_view v) {
  // The parsed kinds land in the filter bits, where 0 stands for all kinds; parseInto relies on
  // that when it takes a nonzero filter as a sign that --filter was used.
  if (!parseKindLetters(v, &a.filter)) {
    return fail("invalid --filter " + quote(v) + ": want letters of A, D, M, P, R, N");
  }
  return {};
}

Status readPath(reportArgs& a, std::string_view v) {
  a.paths.emplace_back(v);
  return {};
}

// A rules file's name goes into every verdict field ("deny@FILE:LINE"),
// which a line's reader splits at blanks: a name with a blank, a control
// byte or bytes that are not UTF-8 is refused rather than quoted.
Status readRules(reportArgs& a, std::string_view v) {
  bool plain = !v.empty() && validUtf8(v);
  for (char c : v) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter such as 0xC3 0xA9 would
    // be negative there and fail the test against 0x20. As unsigned values they pass, while the
    // blank (0x20), the control bytes below it and 0x7F are refused.
    const auto ch = static_cast<unsigned char>(c);
    plain = plain && ch > 0x20 && ch != 0x7F;
  }
  if (!plain) {
    return fail("invalid --rules " + quote(v) +
                ": the file's name goes into each verdict field; give one without blanks, "
                "control characters or bytes that are not UTF-8");
  }
  a.rules.emplace_back(v);
  return {};
}

Status readDefault(reportArgs& a, std::string_view v) {
  // The value is checked before anything is stored, since the comparison below would turn a
  // misspelt word into deny.
  if (v != "allow" && v != "deny") {
    return fail("invalid --default " + quote(v) + ": want allow or deny");
  }
  a.defaultAllow = v == "allow";
  a.defaultGiven = true;
  return {};
}

// Shared by readColor, to check a value, and by parseInto, to recognise a WHEN standing as a
// separate word after --color.
bool isColorWhen(std::string_view v) { return v == "auto" || v == "always" || v == "never"; }

Status readColor(reportArgs& a, std::string_view v) {
  using enum reportOptions::colorMode;
  if (!isColorWhen(v)) {
    return fail("invalid --color " + quote(v) + ": want auto, always or never");
  }
  // The last branch needs no test: isColorWhen has let through three words, and two of them are
  // handled before it.
  a.color = v == "auto" ? automatic : v == "always" ? always : never;
  return {};
}

Status readBeginBytes(reportArgs& a, std::string_view v) {
  a.beginBytes = std::string(v);
  // Records that the option was used, whatever its value, so that parseInto does not replace the
  // path with the default beside the begin manifest. readEndDelta does the same for the end
  // manifest.
  a.beginBytesGiven = true;
  return {};
}

Status readEndDelta(reportArgs& a, std::string_view v) {
  a.endDelta = std::string(v);
  a.endDeltaGiven = true;
  return {};
}

Status readFindRenames(reportArgs& a, std::string_view v) {
  // The text may be empty here: parseInto passes an empty value for a bare -M or --find-renames,
  // so parseRenameScore decides that case too.
  if (!parseRenameScore(v, &a.renameScore)) {
    return fail("invalid rename threshold " + quote(v) +
                ": want a percentage (-M90%) or the digits of a fraction (-M9, -M05)");
  }
  a.renameScoreGiven = true;
  return {};
}

// The switches take no value: "--help=x" is an unknown option.
constexpr optionRow<reportArgs> kReportOptions[] = {
    {"all-dirs", switchOption<reportArgs>{&reportArgs::allDirs, false}},
    {"begin-bytes", customOption<reportArgs>{readBeginBytes}},
    {"binary", switchOption<reportArgs>{&reportArgs::binary, false}},
    {"by-dir", customOption<reportArgs>{readByDir}},
    {"color", customOption<reportArgs>{readColor}},
    {"default", customOption<reportArgs>{readDefault}},
    {"diff", switchOption<reportArgs>{&reportArgs::diff, false}},
    {"end-delta", customOption<reportArgs>{readEndDelta}},
    {"filter", customOption<reportArgs>{readFilter}},
    {"find-renames", customOption<reportArgs>{readFindRenames}},
    {"format", customOption<reportArgs>{readFormat}},
    {"h", switchOption<reportArgs>{&reportArgs::help, false}},
    {"help", switchOption<reportArgs>{&reportArgs::help, false}},
    {"M", customOption<reportArgs>{readFindRenames}},
    {"name-only", switchOption<reportArgs>{&reportArgs::nameOnly, false}},
    {"no-pager", switchOption<reportArgs>{&reportArgs::noPager, false}},
    {"no-renames", switchOption<reportArgs>{&reportArgs::noRenames, false}},
    {"path", customOption<reportArgs>{readPath}},
    {"rules", customOption<reportArgs>{readRules}},
    {"numstat", switchOption<reportArgs>{&reportArgs::numstat, false}},
    {"security", switchOption<reportArgs>{&reportArgs::security, false}},
    {"stat", switchOption<reportArgs>{&reportArgs::stat, false}},
    {"summary", customOption<reportArgs>{readSummary}},
    {"text", switchOption<reportArgs>{&reportArgs::text, false}},
    {"version", switchOption<reportArgs>{&reportArgs::version, false}},
    {"violations-only", switchOption<reportArgs>{&reportArgs::violationsOnly, false}},
    {"workdir", customOption<reportArgs>{readWorkdir}},
    {"z", switchOption<reportArgs>{&reportArgs::nul, false}},
};

// "; did you mean --NAME?" for a mistyped option, from the table, so that
// every option is covered; empty when none is near.
std::string suggestion(std::string_view name) {
  std::string_view near = nearestOption<reportArgs>(kReportOptions, name);
  // The nearest name equals the one typed when a switch was given a value, as in "--help=x";
  // proposing the same name again would not help, so nothing is added.
  if (near.empty() || near == name) return {};
  // One-letter names are shown with one dash, as in "-z", though the parser takes either form.
  return std::string("; did you mean ") + (near.size() == 1 ? "-" : "--") + std::string(near) +
         "?";
}

// Works in two stages: a loop over the arguments that fills opts and gathers the operands, then
// checks on the whole. The first error ends it, and what was stored until then stays in opts.
Status parseInto(const std::vector<std::string>& args, reportArgs* opts) {
  std::vector<std::string> operands;
  // Turns false at the first "--"; from there on each argument is an operand, even one that begins
  // with a dash.
  bool options = true;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // An empty argument and a lone "-" are too short to be options and count as operands.
    if (!options || a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    std::string_view name(a);
    // One dash or two are stripped alike, so "-diff" and "--diff" find the same row. The name is a
    // view into args[i], which stays in place, so it remains valid after i moves on to fetch a
    // value.
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    // Splits at the first "=", so "--path=a=b" gives the name "path" and the value "a=b". The
    // value is copied out before the name is cut short, as it lies behind the cut. "--path="
    // yields an empty value that is present, so the next argument is not taken for it.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    // "--color" alone is "--color=always", as git has it; it never takes the
    // next word, and a WHEN there is refused rather than read as a manifest.
    if (name == "color" && !value) {
      if (i + 1 < args.size() && isColorWhen(args[i + 1])) {
        return fail("--color takes its value as --color=WHEN: give --color=" + args[i + 1] +
                    ", not --color " + args[i + 1]);
      }
      // Reached when the next word is no WHEN: in "--color a.gz b.gz" the value becomes "always"
      // and both files are left for the following turns as operands.
      value = "always";
    }
    // -M[N] and --find-renames[=N] take their value joined or none, as
    // git has them: never the next word.
    if (!a.starts_with("--") && a.starts_with("-M")) {
      // Replaces what the split above produced: "-M90%" was read as a name "M90%", which has no
      // row, and becomes the name "M" with the value "90%". A bare "-M" gets an empty value, which
      // counts as given and so keeps the next word out.
      name = "M";
      value = a.substr(2);
    } else if (name == "find-renames" && !value) {
      value = "";
    }
    const optionRow<reportArgs>* row = findOption<reportArgs>(kReportOptions, name);
    // An unknown name and a switch with a value share one message, which quotes the argument as
    // typed.
    if (row == nullptr || (!row->takesValue() && value)) {
      return fail("unknown option " + quote(a) + suggestion(name));
    }
    if (const auto* sw = std::get_if<switchOption<reportArgs>>(&row->field)) {
      // A switch can only be turned on; giving it twice changes nothing.
      opts->*sw->member = true;
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) return fail("option --" + std::string(name) + " needs a value");
      // The next argument is taken whatever it looks like: in "--path --diff" the pattern is
      // "--diff". Advancing i keeps it from being read again as an option or an operand.
      value = args[++i];
    }
    // The rows of this table hold either a switch or a custom reader, and the switches were dealt
    // with above, so the get finds its alternative.
    if (auto st = std::get<customOption<reportArgs>>(row->field).read(*opts, *value); !st) {
      return st;
    }
  }
  // A request for help or the version needs no manifests and skips the checks below, and the
  // manifest paths are not set by this parse. Errors in the loop above still count, even when
  // --help came before them.
  if (opts->help || opts->version) return {};
  // The checks run after the loop, so the order in which options were typed does not matter. When
  // several fail, the first one here gives the message.
  if (opts->diff && opts->byDir) return fail("give either --diff or --by-dir, not both");
  if (opts->stat || opts->numstat) {
    // Names the option the user typed in the messages below; the case of both is refused on the
    // next line.
    const char* which = opts->stat ? "--stat" : "--numstat";
    if (opts->stat && opts->numstat) return fail("give either --stat or --numstat, not both");
    if (opts->diff) return fail(std::string("give either --diff or ") + which + ", not both");
    if (opts->byDir || opts->format != reportFormat::text || opts->nameOnly || opts->nul) {
      return fail(std::string(which) +
                  " is an overview in git's text form: without --by-dir, --format json or "
                  "html, --name-only and -z");
    }
  }
  if ((opts->text || opts->binary) && !opts->diff) return fail("--text and --binary go with --diff");
  if ((opts->nameOnly || opts->nul) && (opts->format != reportFormat::text || opts->byDir)) {
    return fail("--name-only and -z make lists of the text form, without --by-dir");
  }
  if (opts->diff && (opts->nameOnly || opts->nul)) {
    return fail("--name-only and -z list paths; --diff shows what changed inside them");
  }
  if (opts->byDir && opts->filter != 0) return fail("--filter lists changes, not --by-dir");
  if (opts->byDir && opts->security) return fail("--security lists changes, not --by-dir");
  // Without rules no change is judged, so these two options would have nothing to act on.
  if (opts->rules.empty() && (opts->defaultGiven || opts->violationsOnly)) {
    return fail("--default and --violations-only judge changes by --rules FILE");
  }
  if (opts->byDir && opts->format == reportFormat::html) {
    return fail("--by-dir makes a table in text or json; the html page holds its own");
  }
  if (opts->workdir) {
    // With --workdir both manifests have fixed names in one directory, so even a single operand is
    // a conflict.
    if (!operands.empty()) return fail("give either --workdir or two manifests, not both");
    opts->beginManifest = joinPath(*opts->workdir, kBeginManifest);
    opts->endManifest = joinPath(*opts->workdir, kEndManifest);
  } else if (operands.size() != 2) {
    return fail("want two manifests, BEGIN_MANIFEST END_MANIFEST, or --workdir DIR");
  } else {
    opts->beginManifest = operands[0];
    opts->endManifest = operands[1];
  }
  // The archives of a run lie beside its manifest.
  if (!opts->beginBytesGiven) opts->beginBytes = besideFile(opts->beginManifest, kBeginBytes);
  // Follows the end manifest, not the begin one: for "a/m1" and "b/m2" the begin archive is looked
  // for in a/ and the delta in b/. Both defaults come last because they read the manifest paths
  // settled just above.
  if (!opts->endDeltaGiven) opts->endDelta = besideFile(opts->endManifest, kEndDelta);
  return {};
}

}  // namespace

Status parseReportOptions(const std::vector<std::string>& args, reportOptions* opts) {
  reportArgs a;
  // Moves the caller's options in rather than starting afresh, so values set before the call hold
  // unless an argument changes them.
  static_cast<reportOptions&>(a) = std::move(*opts);
  // The status is kept instead of returned at once, because the options must be moved back on
  // failure too: *opts was emptied by the move above. Only the reportOptions part goes back;
  // workdir and defaultGiven end here.
  Status st = parseInto(args, &a);
  *opts = std::move(static_cast<reportOptions&>(a));
  return st;
}

std::string reportUsage() {
  // One string literal made of adjacent pieces, so each line of the help needs its own line feed.
  // Nothing here is drawn from kReportOptions: a new or changed option has to be entered in both
  // places, as must a changed default or value range.
  return "Usage: vexal-korvane-report [options] BEGIN_MANIFEST END_MANIFEST\n"
         "       vexal-korvane-report [options] --workdir DIR\n"
         "\n"
         "Lists the paths that changed between a begin and an end manifest, one\n"
         "line each. Exit status: 0 no change, 1 changes, 2 trouble.\n"
         "\n"
         "Options:\n"
         "  --workdir DIR  compare DIR/begin-manifest.jsonl.gz with DIR/end-manifest.jsonl.gz\n"
         "  --format FMT   text (the default), json (one object per line) or html (one\n"
         "                 page)\n"
         "  --by-dir N     a table of changes per directory, down to N levels below the root\n"
         "  --summary FILE check the manifests against the runs' summary lines saved in\n"
         "                 FILE (VKRN1 ...); may be given more than once\n"
         "  --name-only    print only the paths (the new path of a rename)\n"
         "  -z             end each record with NUL instead of a line feed, paths raw\n"
         "  --filter KINDS only the changes of these kinds: letters of A (added), D\n"
         "                 (deleted), M (modified), P (properties), R (renamed), N (not\n"
         "                 reached: past the stop of a run stopped early)\n"
         "  --no-renames   list renamed paths as a deletion and an addition\n"
         "  --all-dirs     list the directories changed only in their times by entries\n"
         "                 added, deleted or renamed in them, which the text list folds\n"
         "  -M[N], --find-renames[=N]  pair deleted and added files at least N similar\n"
         "                 (from both archives; default 50%, -M90% or -M9 is 90%)\n"
         "  --path PATTERN only the changes under PATTERN (root-relative, git's ignore-file\n"
         "                 rules; repeatable, ! excludes): the list, its counts and the exit\n"
         "                 status, where --filter narrows the list alone\n"
         "  --rules FILE   judge each change by the rules in FILE (repeatable); exit 1 when\n"
         "                 one is a violation, 0 when none is; violations listed first\n"
         "  --default V    the verdict on a change no rule matches: deny (the default) or\n"
         "                 allow\n"
         "  --violations-only  with --rules, list the violations alone\n"
         "  --security     only the security-relevant changes (set-id bits, capabilities,\n"
         "                 ACL entries, device numbers or write access for others gained),\n"
         "                 which the list shows first without it; narrows the list alone,\n"
         "                 as --filter\n"
         "  --diff         under each change, what changed inside the file (git's diff),\n"
         "                 from the begin byte archive and the end delta\n"
         "  --text         with --diff, show content that is not text with its bytes\n"
         "                 escaped (patch and git apply refuse such a file)\n"
         "  --binary       with --diff, binary content as git's binary patch\n"
         "  --stat         instead of the list, git's diffstat of the content (git diff\n"
         "                 --stat=80), from the archives as --diff reads them\n"
         "  --numstat      the same as ADDED<TAB>DELETED<TAB>PATH lines (git diff --numstat)\n"
         "  --color=WHEN   colour the kind letters, reasons and diffs: auto (on a\n"
         "                 terminal, the default), always, never; --color alone is always\n"
         "  --no-pager     on a terminal, write the text straight to it rather than\n"
         "                 through $VEXAL_KORVANE_PAGER, $PAGER or less\n"
         "  --begin-bytes PATH  the begin byte archive (default: beside the begin manifest)\n"
         "  --end-delta PATH    the end delta (default: beside the end manifest)\n"
         "  --version      print the version and exit\n"
         "  -h, --help     print this help and exit\n";
}

}  // namespace vk
