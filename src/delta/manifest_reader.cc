#include "delta/manifest_reader.h"

#include <optional>
#include <utility>

#include "delta/gzip_reader.h"
#include "delta/line_reader.h"
#include "delta/manifest_decode.h"

namespace vk {

namespace {

Error deadlineError() { return Error(std::string(kLoadDeadlineText)); }

// The file as read by the decompressor; fails once the deadline has passed.
class deadlineSource : public Source {
 public:
  deadlineSource(Source* src, const Deadline& deadline) : src_(src), deadline_(deadline) {}
  Result<size_t> read(void* buf, size_t n) override {
    if (deadline_.passed()) {
      passed_ = true;
      return fail(deadlineError());
    }
    return src_->read(buf, n);
  }
  bool passed() const { return passed_; }

 private:
  Source* src_;
  const Deadline& deadline_;
  bool passed_ = false;
};

// The decompressed stream as a Source for the line reader. An error of the
// stream is kept and shown to the line reader as the end of the data, so
// the bytes after the last line feed still come out as a last line (and
// fail to decode first when they are cut off); the reader reports the kept
// error once the lines are exhausted. The deadline is no such error: it
// goes to the line reader at once, checked before every block.
class gzipSource : public Source {
 public:
  gzipSource(gzipReader* gz, const deadlineSource* file, const Deadline& deadline)
      : gz_(gz), file_(file), deadline_(deadline) {}
  Result<size_t> read(void* buf, size_t n) override {
    if (err_) return size_t{0};
    if (deadline_.passed()) return fail(deadlineError());
    auto k = gz_->read(buf, n);
    if (!k) {
      if (file_->passed()) return fail(std::move(k.error()));
      err_ = std::move(k.error());
      return size_t{0};
    }
    return *k;
  }
  std::optional<Error>& error() { return err_; }

 private:
  gzipReader* gz_;
  const deadlineSource* file_;
  const Deadline& deadline_;
  std::optional<Error> err_;
};

}  // namespace

// Members refer to one another: the deadline, then the file, the
// decompressor, its source and the lines, in that order.
struct manifestReader::Impl {
  Impl(Source* src, std::string label, const Deadline& d)
      : lineLabel(std::move(label)),
        deadline(d),
        file(src, deadline),
        gz(&file),
        dec(&gz, &file, deadline),
        lines(&dec, 65536, 4194304) {}

  std::string lineLabel;
  Deadline deadline;
  deadlineSource file;
  gzipReader gz;
  gzipSource dec;
  lineReader lines;
  bool started = false;
  bool ended = false;  // the clean end was reached
  bool spent = false;  // an error was returned
};

manifestReader::manifestReader(Source* src, std::string lineLabel, const Deadline& deadline)
    : impl_(std::make_unique<Impl>(src, std::move(lineLabel), deadline)) {}

manifestReader::~manifestReader() = default;

Result<bool> manifestReader::next(manifestEntry& e) {
  Impl& m = *impl_;
  if (m.ended) return false;
  if (m.spent) return fail("manifest reader used after an error");
  auto spend = [&m](Error err) -> Result<bool> {
    m.spent = true;
    return fail(std::move(err));
  };
  if (!m.started) {
    m.started = true;
    if (auto st = m.gz.start(); !st) return spend(std::move(st.error()));
  }
  // Lines come from blocks that were checked; a long run of short lines out
  // of one block is checked here too.
  if ((lines_ + 1) % 4096 == 0 && m.deadline.passed()) return spend(deadlineError());
  std::string_view line;
  auto more = m.lines.next(&line);
  if (!more) return spend(std::move(more.error()));
  if (!*more) {
    if (m.dec.error()) return spend(std::move(*m.dec.error()));
    m.ended = true;
    return false;
  }
  lines_++;
  line_ = line;
  if (auto st = decodeManifestLine(line, e); !st) {
    return spend(st.error().wrap(m.lineLabel));
  }
  return true;
}

}  // namespace vk
