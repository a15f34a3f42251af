// The manifest writer: record encoder -> 64 KiB buffer -> compressed output file.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/io.h"
#include "output/compressed_output.h"
#include "scan/entry.h"

namespace vk {

class manifestWriter {
 public:
  // Takes ownership of an output file that was just created.
  explicit manifestWriter(std::unique_ptr<OutputFile> file);
  ~manifestWriter();

  // Writes e as one line. After a failure every later write returns the
  // same error and writes nothing. An error from below may surface only at a
  // later write or at close, because of the buffer.
  Status write(const manifestEntry& e);

  // Flushes the buffer, then finishes the file (compressedOutput::finish:
  // closes the gzip stream, fsyncs and closes the file) and reports digest
  // and size. The first failing step's error is returned
  // unchanged and later steps are skipped.
  Result<finishedFile> close();

  // An upper bound of the file's size if lines of nextIn more bytes are
  // written before it is closed (the buffer included).
  int64_t reach(uint64_t nextIn) { return out_.reach(buf_.size() + nextIn); }

 private:
  compressedOutput out_;
  gzipWriter& gz_;   // out_'s top layer
  std::string buf_;  // 65536-byte buffer above the compressor, encoded into
  std::optional<Error> err_;
  bool closed_ = false;

  Status encodeLine(const manifestEntry& e);
  Status flush();
};

// Creates the file (Env::createOutput) and the writer stack over it.
Result<std::unique_ptr<manifestWriter>> newManifestWriter(const std::string& path,
                                                          Env* env = defaultEnv());

}  // namespace vk
