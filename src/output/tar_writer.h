// A tar stream writer: POSIX ustar headers, pax extended headers for values
// that do not fit. Writes straight into a gzipWriter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "output/gzip_writer.h"
#include "scan/member_time.h"

namespace vk {

struct tarHeader {
  std::string name;     // stored name (already without the leading "/")
  char typeflag = '0';  // '0' regular file, '2' symbolic link
  std::string linkname;
  int64_t mode = 0;  // low twelve bits
  int64_t uid = 0, gid = 0;
  std::string uname, gname;
  int64_t size = 0;
  int64_t mtime = 0;  // whole seconds, already rounded (roundMtime)
};

class tarWriter {
 public:
  // REQUIRES: gz outlives the writer.
  explicit tarWriter(gzipWriter* gz);

  // Writes the header (with a pax header first when needed). A long ASCII
  // name is split into prefix and name fields only when nothing else needs
  // the pax header; a header that follows one has an empty prefix and the
  // name cut to 100 bytes, the full name being in its "path" record. Content the
  // previous entry still expects is filled with zeros first. The first
  // error (from the compressor) is kept and returned by every later call.
  Status writeHeader(const tarHeader& h);
  // Writes content of the current entry; never more than its declared size.
  Status writeContent(const void* data, size_t n);
  // Writes n zero bytes of content (a hole in a sparse file); never more
  // than the entry still expects.
  Status writeZeroContent(int64_t n);
  // Completes the current entry's content with zeros to its declared size.
  Status padContent();
  // Bytes of content the current entry still expects.
  int64_t remaining() const { return remaining_; }
  // Pads the last entry to its size and to 512 bytes, then two zero blocks.
  Status close();

 private:
  Status fail(Error e);
  Status put(const void* data, size_t n);
  Status finishEntry();

  gzipWriter* gz_;
  int64_t remaining_ = 0;
  int64_t pad_ = 0;
  bool closed_ = false;
  std::optional<Error> err_;
  unsigned char block_[512];  // header block under construction
  std::string pax_;           // extended header records
  std::string scratch_;       // stripped names
};

}  // namespace vk
