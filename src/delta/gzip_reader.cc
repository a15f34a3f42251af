#include "delta/gzip_reader.h"

#include <climits>
#include <cstring>
#include <string>

#include "base/crc32.h"

namespace vk {
namespace {

constexpr size_t kInSize = 128 * 1024;

constexpr unsigned kFlagHcrc = 0x02;
constexpr unsigned kFlagExtra = 0x04;
constexpr unsigned kFlagName = 0x08;
constexpr unsigned kFlagComment = 0x10;
constexpr unsigned kFlagReserved = 0xe0;

Error errEOF() { return Error("EOF"); }
Error errUnexpectedEOF() { return Error("unexpected EOF"); }
Error errHeader() { return Error("gzip: invalid header"); }
Error errChecksum() { return Error("gzip: invalid checksum"); }

}  // namespace

struct gzipReader::Impl {
  enum class state { fresh, data, trailer, done };

  Source* src;
  std::unique_ptr<unsigned char[]> in{new unsigned char[kInSize]};
  size_t pos = 0, end = 0;
  uint64_t base = 0;  // offset in the input of in[0]
  bool srcEof = false;
  z_stream zs{};
  bool zinit = false;
  state st = state::fresh;
  uint32_t crc = 0, size = 0;
  std::optional<Error> err;

  explicit Impl(Source* s) : src(s) {}
  ~Impl() {
    if (zinit) inflateEnd(&zs);
  }

  // Keeps the error for every later call.
  std::unexpected<Error> failWith(Error e) {
    err = std::move(e);
    return std::unexpected<Error>(*err);
  }

  // Makes at least one unread byte available. false at the end of the input.
  Result<bool> fill() {
    if (pos < end) return true;
    if (srcEof) return false;
    base += end;
    pos = end = 0;
    auto k = src->read(in.get(), kInSize);
    if (!k) return std::unexpected<Error>(std::move(k.error()));
    if (*k == 0) {
      srcEof = true;
      return false;
    }
    end = *k < kInSize ? *k : kInSize;
    return true;
  }

  // Reads exactly n bytes (n small) into out; *got tells how many arrived
  // before the end of the input.
  Status readFull(unsigned char* out, size_t n, size_t* got) {
    *got = 0;
    while (*got < n) {
      auto more = fill();
      if (!more) return std::unexpected<Error>(std::move(more.error()));
      if (!*more) return {};
      size_t k = end - pos;
      if (k > n - *got) k = n - *got;
      std::memcpy(out + *got, in.get() + pos, k);
      pos += k;
      *got += k;
    }
    return {};
  }

  // Reads n header bytes, folding them into *hcrc; a cut is "unexpected EOF".
  Status headerBytes(unsigned char* out, size_t n, uLong* hcrc) {
    size_t got = 0;
    if (Status s = readFull(out, n, &got); !s) return s;
    if (got < n) return std::unexpected<Error>(errUnexpectedEOF());
    *hcrc = crc32(*hcrc, out, static_cast<uInt>(n));
    return {};
  }

  // Skips n header bytes (FEXTRA payload), folding them into *hcrc.
  Status skipHeader(size_t n, uLong* hcrc) {
    while (n > 0) {
      auto more = fill();
      if (!more) return std::unexpected<Error>(std::move(more.error()));
      if (!*more) return std::unexpected<Error>(errUnexpectedEOF());
      size_t k = end - pos;
      if (k > n) k = n;
      *hcrc = crc32(*hcrc, in.get() + pos, static_cast<uInt>(k));
      pos += k;
      n -= k;
    }
    return {};
  }

  // Skips a zero-terminated header field (FNAME, FCOMMENT).
  Status skipString(uLong* hcrc) {
    for (;;) {
      auto more = fill();
      if (!more) return std::unexpected<Error>(std::move(more.error()));
      if (!*more) return std::unexpected<Error>(errUnexpectedEOF());
      const unsigned char* p = in.get() + pos;
      size_t avail = end - pos;
      const void* z = std::memchr(p, 0, avail);
      size_t k = z ? static_cast<size_t>(static_cast<const unsigned char*>(z) - p) + 1 : avail;
      *hcrc = crc32(*hcrc, p, static_cast<uInt>(k));
      pos += k;
      if (z) return {};
    }
  }

  // Reads one member header. At the start of the input no bytes at all is
  // "EOF"; after a member it is the clean end (*none set).
  Status readHeader(bool first, bool* none) {
    *none = false;
    unsigned char h[10];
    size_t got = 0;
    if (Status s = readFull(h, sizeof h, &got); !s) return s;
    if (got == 0) {
      if (first) return std::unexpected<Error>(errEOF());
      *none = true;
      return {};
    }
    if (got < sizeof h) return std::unexpected<Error>(errUnexpectedEOF());
    if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || (h[3] & kFlagReserved) != 0) {
      return std::unexpected<Error>(errHeader());
    }
    unsigned flags = h[3];
    uLong hcrc = crc32(crc32(0, nullptr, 0), h, sizeof h);
    if (flags & kFlagExtra) {
      unsigned char xl[2];
      if (Status s = headerBytes(xl, 2, &hcrc); !s) return s;
      if (Status s = skipHeader(size_t{xl[0]} | size_t{xl[1]} << 8, &hcrc); !s) return s;
    }
    if (flags & kFlagName) {
      if (Status s = skipString(&hcrc); !s) return s;
    }
    if (flags & kFlagComment) {
      if (Status s = skipString(&hcrc); !s) return s;
    }
    if (flags & kFlagHcrc) {
      unsigned char c[2];
      uLong ignored = 0;
      if (Status s = headerBytes(c, 2, &ignored); !s) return s;
      unsigned want = unsigned{c[0]} | unsigned{c[1]} << 8;
      if (want != (hcrc & 0xffff)) return std::unexpected<Error>(errHeader());
    }
    if (!zinit) {
      if (int r = inflateInit2(&zs, -15); r != Z_OK) {
        return std::unexpected<Error>(Error(
            r == Z_MEM_ERROR ? "gzip: out of memory" : "gzip: cannot initialise decompressor"));
      }
      zinit = true;
    } else if (inflateReset(&zs) != Z_OK) {
      return std::unexpected<Error>(Error("gzip: cannot reset decompressor"));
    }
    crc = 0;
    size = 0;
    st = state::data;
    return {};
  }

  // Checks the trailer of the member just inflated and moves on to the next
  // member or the end of the stream.
  Status finishMember() {
    unsigned char t[8];
    size_t got = 0;
    if (Status s = readFull(t, sizeof t, &got); !s) return s;
    if (got < sizeof t) return std::unexpected<Error>(errUnexpectedEOF());
    auto le32 = [](const unsigned char* p) {
      return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    };
    if (le32(t) != crc || le32(t + 4) != size) return std::unexpected<Error>(errChecksum());
    bool none = false;
    if (Status s = readHeader(false, &none); !s) return s;
    if (none) st = state::done;
    return {};
  }

  Result<size_t> inflateSome(unsigned char* out, size_t n) {
    uInt cap = n < UINT_MAX ? static_cast<uInt>(n) : UINT_MAX;
    for (;;) {
      size_t avail = end - pos;
      uInt inLen = avail < UINT_MAX ? static_cast<uInt>(avail) : UINT_MAX;
      zs.next_in = in.get() + pos;
      zs.avail_in = inLen;
      zs.next_out = out;
      zs.avail_out = cap;
      int r = inflate(&zs, Z_NO_FLUSH);
      size_t used = inLen - zs.avail_in;
      size_t produced = cap - zs.avail_out;
      pos += used;
      zs.next_in = nullptr;
      zs.next_out = nullptr;
      if (produced > 0) {
        crc = crc32Update(crc, out, produced);
        size += static_cast<uint32_t>(produced);  // modulo 2^32, as in the trailer
      }
      if (r == Z_STREAM_END) {
        st = state::trailer;
        return produced;
      }
      if (r == Z_DATA_ERROR || r == Z_NEED_DICT) {
        std::string m = "flate: corrupt input before offset ";
        m += std::to_string(base + pos);
        // What was decompressed before the corruption is handed out first;
        // the error is kept for the next read. So the caller sees the same
        // bytes whatever the size of its reads.
        if (produced > 0) {
          err = Error(std::move(m));
          return produced;
        }
        return std::unexpected<Error>(Error(std::move(m)));
      }
      if (r == Z_MEM_ERROR) return std::unexpected<Error>(Error("gzip: out of memory"));
      if (r != Z_OK && r != Z_BUF_ERROR) {
        return std::unexpected<Error>(Error("gzip: decompressor failed"));
      }
      if (produced > 0) return produced;
      if (pos < end) {
        // zlib neither consumed nor produced anything while it had room for
        // both; never expected, but do not spin.
        if (used == 0) return std::unexpected<Error>(Error("gzip: decompressor stalled"));
        continue;
      }
      auto more = fill();
      if (!more) return std::unexpected<Error>(std::move(more.error()));
      if (!*more) return std::unexpected<Error>(errUnexpectedEOF());
    }
  }
};

gzipReader::gzipReader(Source* src) : impl_(std::make_unique<Impl>(src)) {}

gzipReader::~gzipReader() = default;

Status gzipReader::start() {
  Impl& z = *impl_;
  if (z.err) return std::unexpected<Error>(*z.err);
  if (z.st != Impl::state::fresh) return {};
  bool none = false;
  if (Status s = z.readHeader(true, &none); !s) return z.failWith(std::move(s.error()));
  return {};
}

Result<size_t> gzipReader::read(void* buf, size_t n) {
  Impl& z = *impl_;
  if (z.err) return std::unexpected<Error>(*z.err);
  if (z.st == Impl::state::fresh) {
    if (Status s = start(); !s) return std::unexpected<Error>(std::move(s.error()));
  }
  unsigned char* out = static_cast<unsigned char*>(buf);
  for (;;) {
    switch (z.st) {
      case Impl::state::done: return size_t{0};
      case Impl::state::trailer:
        if (Status s = z.finishMember(); !s) return z.failWith(std::move(s.error()));
        continue;
      case Impl::state::data: {
        if (n == 0) return size_t{0};
        auto k = z.inflateSome(out, n);
        if (!k) return z.failWith(std::move(k.error()));
        if (*k > 0) return *k;
        continue;  // a member ended without further output
      }
      case Impl::state::fresh: return std::unexpected<Error>(Error("gzip: reader not started"));
    }
  }
}

}  // namespace vk
