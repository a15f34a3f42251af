/*
 * Hands out lines as views into one reused buffer, where start_ to end_ marks the bytes read but
 * not yet returned. A call searches that range for a line feed and, finding none, makes room and
 * reads more from the source. End of input and the first error are remembered across calls.
 */
#include "delta/line_reader.h"

#include <cstring>

namespace vk {

lineReader::lineReader(Source* src, size_t initialBuffer, size_t maxBuffer)
    : src_(src), max_(maxBuffer > 0 ? maxBuffer : 1) {
  size_t initial = initialBuffer > 0 ? initialBuffer : 1;
  buf_.resize(initial < max_ ? initial : max_);
}

Result<bool> lineReader::next(std::string_view* line) {
  if (err_) return std::unexpected<Error>(*err_);
  for (;;) {
    const char* base = buf_.data();
    size_t from = start_ + scanned_;
    if (const void* nl = std::memchr(base + from, '\n', end_ - from)) {
      size_t i = static_cast<size_t>(static_cast<const char*>(nl) - base);
      size_t len = i - start_;
      if (len > 0 && base[i - 1] == '\r') len--;
      *line = std::string_view(base + start_, len);
      start_ = i + 1;
      scanned_ = 0;
      return true;
    }
    // Spares the next round a second search of these bytes; being relative to start_, the count
    // survives the move to the front.
    scanned_ = end_ - start_;

    if (eof_) {
      if (start_ == end_) return false;
      size_t len = end_ - start_;
      if (base[end_ - 1] == '\r') len--;
      *line = std::string_view(base + start_, len);
      start_ = end_;
      scanned_ = 0;
      return true;
    }

    // Make room: move the partial line to the front, or grow the buffer.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // Past this block at least one byte is free, which matters because a read of 0 bytes is taken
    // as the end of input.
    if (end_ == buf_.size()) {
      if (buf_.size() >= max_) {
        err_ = Error("line reader: token too long");
        return std::unexpected<Error>(*err_);
      }
      // Comparing with half the limit keeps the doubling from passing max_ or overflowing.
      size_t grown = buf_.size() > max_ / 2 ? max_ : buf_.size() * 2;
      buf_.resize(grown);
    }

    auto k = src_->read(buf_.data() + end_, buf_.size() - end_);
    if (!k) {
      err_ = std::move(k.error());
      return std::unexpected<Error>(*err_);
    }
    if (*k == 0) {
      eof_ = true;
    } else {
      size_t room = buf_.size() - end_;
      end_ += *k < room ? *k : room;
    }
  }
}

}  // namespace vk
