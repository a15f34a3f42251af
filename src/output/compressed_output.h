// The stack under every output file: file -> counting hash writer -> gzip
// writer, and the one order in which it is finished. Names: finish() is this
// stack's last step; each writer above it (manifestWriter, archiveWriter)
// has a close() that writes what it still holds and then calls finish();
// run.cc's finish() closes the writers in order and prints the summary line.
#pragma once

#include <memory>
#include <string>

#include "base/io.h"
#include "output/gzip_writer.h"
#include "output/hash_sink.h"

namespace vk {

class compressedOutput {
 public:
  // Takes ownership of an output file that was just created.
  explicit compressedOutput(std::unique_ptr<OutputFile> file);
  compressedOutput(const compressedOutput&) = delete;
  compressedOutput& operator=(const compressedOutput&) = delete;

  // The top of the stack: what is written here is compressed into the file.
  gzipWriter& gzip() { return gz_; }

  // Closes the gzip stream, fsyncs and closes the file, then reports the
  // digest and size of the bytes the file accepted. The first failing
  // step's error is returned unchanged and the later steps are skipped (a
  // file left open is closed by its own destructor). Call once.
  Result<finishedFile> finish();

  // An upper bound of the file's size if nextIn more bytes are written
  // before it is finished: bytes in the file, then what the compressor
  // holds and can make of nextIn (saturating).
  int64_t reach(uint64_t nextIn);

 private:
  std::unique_ptr<OutputFile> file_;
  countingHashWriter chw_;
  gzipWriter gz_;
};

}  // namespace vk
