// Fuzz target: the gzip reader and the line reader on their own.
//
// Input: one byte choosing how many bytes each read of the compressed
// source returns at most (0: all it is asked for), one byte choosing the
// line reader's initial and largest buffer, then the gzip bytes.
//
// The stream is first read whole through the gzip reader; that content and
// its outcome are the reference. Then it is read again through short reads
// and the line reader, and the lines must split exactly that content and
// end with the same outcome, or with "token too long" where a line does not
// fit the small buffer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "delta/gzip_reader.h"
#include "delta/line_reader.h"

namespace {

// Decompressed content beyond this is not compared.
constexpr size_t kContentLimit = size_t{8} << 20;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "gzip_reader_fuzz: %s\n", what);
  std::abort();
}

// Hands out the bytes at most `chunk` at a time.
class ChunkedSource : public vk::Source {
 public:
  ChunkedSource(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  vk::Result<size_t> read(void* buf, size_t n) override {
    return data_.read(buf, chunk_ > 0 && n > chunk_ ? chunk_ : n);
  }

 private:
  vk::MemorySource data_;
  size_t chunk_;
};

class GzipSource : public vk::Source {
 public:
  explicit GzipSource(vk::gzipReader* gz) : gz_(gz) {}
  vk::Result<size_t> read(void* buf, size_t n) override { return gz_->read(buf, n); }

 private:
  vk::gzipReader* gz_;
};

bool tooLong(const std::string& msg) {
  std::string_view tail = "token too long";
  return msg.size() >= tail.size() && msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0;
}

// The same error; where zlib notices corrupt data may depend on how much
// input and output room it had, so the offset is not compared.
bool sameError(const std::string& a, const std::string& b) {
  constexpr std::string_view corrupt = "flate: corrupt input before offset ";
  if (a.starts_with(corrupt) && b.starts_with(corrupt)) return true;
  return a == b;
}

}  // namespace

namespace vk {

// One input; returns 0, or aborts when a promise is broken.
int gzipReaderFuzz(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t chunk = data[0];
  size_t initial = size_t{1} << (data[1] & 7);
  size_t maxBuf = initial << ((data[1] >> 3) & 7);
  std::string_view gz(reinterpret_cast<const char*>(data) + 2, size - 2);

  // Reference: the whole content and how the stream ended.
  std::string content;
  std::optional<std::string> refErr;
  {
    vk::MemorySource src(gz);
    vk::gzipReader r(&src);
    if (auto st = r.start(); !st) {
      // A failed start fails every read with the same error.
      char b[16];
      auto k = r.read(b, sizeof b);
      require(!k && k.error().message() == st.error().message(), "read after a failed start");
      return 0;
    }
    char buf[65536];
    for (;;) {
      auto k = r.read(buf, sizeof buf);
      if (!k) {
        refErr = k.error().message();
        auto again = r.read(buf, sizeof buf);
        require(!again && again.error().message() == *refErr, "an error is not kept");
        break;
      }
      if (*k == 0) break;
      require(*k <= sizeof buf, "read returns more than asked");
      content.append(buf, *k);
      if (content.size() > kContentLimit) return 0;
    }
  }

  // Short reads and small line buffers.
  ChunkedSource src(gz, chunk);
  vk::gzipReader r(&src);
  require(r.start().has_value(), "start depends on the read size");
  GzipSource dec(&r);
  vk::lineReader lines(&dec, initial, maxBuf);
  size_t pos = 0;  // content consumed by the lines so far
  std::string_view line;
  for (;;) {
    auto more = lines.next(&line);
    if (!more) {
      const std::string& msg = more.error().message();
      if (tooLong(msg)) {
        // The buffer filled up with the pending line: the line with its
        // line feed does not fit, or the content has no further line feed
        // and at least a buffer's worth of bytes left.
        size_t nl = content.find('\n', pos);
        bool fits =
            nl == std::string::npos ? content.size() - pos < maxBuf : nl - pos + 1 <= maxBuf;
        require(!fits, "token too long for a line that fits");
      } else {
        if (!refErr || !sameError(msg, *refErr)) {
          std::fprintf(stderr, "gzip_reader_fuzz: error %s, whole read gave %s\n", msg.c_str(),
                       refErr ? refErr->c_str() : "none");
          std::abort();
        }
        // Every complete line came out; the cut-off rest is lost.
        size_t last = content.rfind('\n');
        require(pos == (last == std::string::npos ? 0 : last + 1),
                "complete lines lost before an error");
      }
      return 0;
    }
    if (!*more) break;
    require(line.find('\n') == std::string_view::npos, "a line holds a line feed");
    require(content.compare(pos, line.size(), line) == 0, "a line differs from the content");
    pos += line.size();
    std::string_view rest = std::string_view(content).substr(pos);
    if (rest.starts_with("\n")) {
      pos += 1;
    } else if (rest.starts_with("\r\n")) {
      pos += 2;
    } else {
      // Only the last line may end without a line feed.
      require(rest.empty() || rest == "\r", "a line ends early");
      pos += rest.size();
    }
  }
  require(!refErr, "the line reader ends cleanly on a failing stream");
  require(pos == content.size(), "content left over after the last line");
  return 0;
}

}  // namespace vk
