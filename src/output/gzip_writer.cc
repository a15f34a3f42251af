#include "output/gzip_writer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "base/crc32.h"

namespace vk {
namespace {

constexpr size_t kOutSize = 64 * 1024;
// Largest piece handed to zlib at once (its counters are 32-bit).
constexpr size_t kMaxChunk = size_t{1} << 30;

// ID1 ID2, CM=deflate, no flags, MTIME 0, XFL 0, OS 255 (unknown).
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};

const unsigned char kZeros[64 * 1024] = {};

// A run of zeros compressed once, as a sequence of complete DEFLATE blocks
// that starts without history and ends on a byte boundary (a full flush), so
// it can be placed after any full flush point of another stream and repeated.
struct zeroChunk {
  std::string deflated;
  uint32_t crc = 0;
  size_t len = 0;
};

// Length of the precompressed chunk. Shorter runs (block padding, the end
// blocks) are compressed as they come; the chunk is made only for a run at
// least this long.
constexpr size_t kZeroChunkLen = size_t{1} << 20;

const zeroChunk& compressedZeros() {
  // A chunk of length 0 (the compressor could not be set up) means none:
  // the zeros are then compressed as they come.
  static const zeroChunk chunk = [] {
    zeroChunk c;
    const size_t len = kZeroChunkLen;
    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return c;
    struct ender {
      z_stream* zs;
      ~ender() { deflateEnd(zs); }
    } end{&zs};
    unsigned char out[16384];
    for (size_t done = 0; done < len;) {
      size_t k = std::min(sizeof kZeros, len - done);
      done += k;
      zs.next_in = const_cast<Bytef*>(kZeros);
      zs.avail_in = static_cast<uInt>(k);
      int flush = done == len ? Z_FULL_FLUSH : Z_NO_FLUSH;
      do {
        zs.next_out = out;
        zs.avail_out = sizeof out;
        if (deflate(&zs, flush) == Z_STREAM_ERROR) return zeroChunk{};
        c.deflated.append(reinterpret_cast<char*>(out), sizeof out - zs.avail_out);
      } while (zs.avail_out == 0);
    }
    for (size_t done = 0; done < len; done += sizeof kZeros) {
      c.crc = static_cast<uint32_t>(crc32_z(c.crc, kZeros, sizeof kZeros));
    }
    c.len = len;
    return c;
  }();
  return chunk;
}

const zeroChunk kNoChunk;

void putLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

gzipWriter::gzipWriter(Sink* below) : below_(below), out_(new unsigned char[kOutSize]) {
  // The header sits at the front of the output buffer and leaves with the
  // first load of compressed data.
  std::memcpy(out_, kHeader, sizeof kHeader);
  used_ = sizeof kHeader;
  int r = deflateInit2(&zs_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (r == Z_OK) {
    init_ = true;
  } else {
    // Kept and returned by the first write or the close.
    err_ = Error(r == Z_MEM_ERROR ? "gzip: out of memory" : "gzip: cannot initialise compressor");
  }
}

gzipWriter::~gzipWriter() {
  if (init_) deflateEnd(&zs_);
  delete[] out_;
}

// Input the compressor may hold without having emitted anything for it: its
// symbol buffer (16 Ki symbols at memory level 8, at most 6 bytes each when
// coded) and the input it has not looked at yet (its 64 KiB window), with
// room for block headers.
constexpr uint64_t kHeldBound = 16384 * 6 + 65536 + 65536 / 1000 + 1024;
// deflateBound is computed in uLong; inputs beyond this are clamped.
constexpr uint64_t kBoundInMax = uint64_t{1} << 60;

uint64_t gzipWriter::heldBound(uint64_t nextIn) {
  uint64_t in = std::min(nextIn, kBoundInMax);
  unsigned pending = 0;
  int bits = 0;
  uint64_t bound = in + in / 1000 + 1024;
  if (init_) {
    (void)deflatePending(&zs_, &pending, &bits);
    bound = deflateBound(&zs_, static_cast<uLong>(in));
  }
  return used_ + pending + 1 + kHeldBound + bound + 8;
}

Status gzipWriter::fail(Error e) {
  if (!err_) err_ = std::move(e);
  return std::unexpected<Error>(*err_);
}

Status gzipWriter::drain() {
  if (used_ == 0) return {};
  size_t accepted = 0;
  Status st = below_->write(out_, used_, &accepted);
  used_ = 0;
  if (!st) return fail(std::move(st.error()));
  return {};
}

// Runs deflate over the pending input (Z_NO_FLUSH) or to the end of the
// stream (Z_FINISH), handing every full output buffer below.
Status gzipWriter::emit(int flush) {
  for (;;) {
    zs_.next_out = out_ + used_;
    zs_.avail_out = static_cast<uInt>(kOutSize - used_);
    int r = deflate(&zs_, flush);
    used_ = kOutSize - zs_.avail_out;
    if (r == Z_STREAM_ERROR) return fail(Error("gzip: compressor failed"));
    if (flush == Z_FINISH && r == Z_STREAM_END) return {};
    if (used_ == kOutSize) {
      if (Status st = drain(); !st) return st;
    } else if (flush != Z_FINISH && zs_.avail_in == 0) {
      return {};
    }
  }
}

Status gzipWriter::write(const void* data, size_t n) {
  if (err_) return std::unexpected<Error>(*err_);
  if (closed_) return std::unexpected<Error>(Error("gzip: write after close"));
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    size_t k = n < kMaxChunk ? n : kMaxChunk;
    crc_ = crc32Update(crc_, p, k);
    isize_ += static_cast<uint32_t>(k);  // length modulo 2^32
    zs_.next_in = const_cast<Bytef*>(p);
    zs_.avail_in = static_cast<uInt>(k);
    Status st = emit(Z_NO_FLUSH);
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    if (!st) return st;
    p += k;
    n -= k;
  }
  return {};
}

// Copies already compressed bytes to the output.
Status gzipWriter::put(const unsigned char* p, size_t n) {
  while (n > 0) {
    size_t k = std::min(n, kOutSize - used_);
    std::memcpy(out_ + used_, p, k);
    used_ += k;
    p += k;
    n -= k;
    if (used_ == kOutSize) {
      if (Status st = drain(); !st) return st;
    }
  }
  return {};
}

Status gzipWriter::writeZeros(uint64_t n) {
  if (err_) return std::unexpected<Error>(*err_);
  if (closed_) return std::unexpected<Error>(Error("gzip: write after close"));
  const zeroChunk& z = n >= kZeroChunkLen ? compressedZeros() : kNoChunk;
  if (z.len > 0 && n >= z.len) {
    // End the stream's history here, so that nothing after the chunks
    // refers back across them, then repeat the chunk.
    if (Status st = emit(Z_FULL_FLUSH); !st) return st;
    const auto* p = reinterpret_cast<const unsigned char*>(z.deflated.data());
    for (; n >= z.len; n -= z.len) {
      if (Status st = put(p, z.deflated.size()); !st) return st;
      crc_ = static_cast<uint32_t>(crc32_combine(crc_, z.crc, static_cast<z_off_t>(z.len)));
      isize_ += static_cast<uint32_t>(z.len);  // length modulo 2^32
    }
  }
  while (n > 0) {
    size_t k = n < sizeof kZeros ? static_cast<size_t>(n) : sizeof kZeros;
    if (Status st = write(kZeros, k); !st) return st;
    n -= k;
  }
  return {};
}

Status gzipWriter::close() {
  if (closed_) {
    if (err_) return std::unexpected<Error>(*err_);
    return {};
  }
  closed_ = true;
  if (err_) return std::unexpected<Error>(*err_);
  if (Status st = emit(Z_FINISH); !st) return st;
  if (kOutSize - used_ < 8) {
    if (Status st = drain(); !st) return st;
  }
  putLE32(out_ + used_, crc_);
  putLE32(out_ + used_ + 4, isize_);
  used_ += 8;
  return drain();
}

}  // namespace vk
