// Test doubles for output files: a sink that keeps every byte it accepted
// and fails at a chosen byte, on sync or on close, and an Env that hands
// them out from createOutput. Used by tests only.
#pragma once

#include <errno.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"

namespace vk {

class FaultySink : public OutputFile {
 public:
  // Byte offset at which writes start failing; -1 never. A write that
  // crosses it accepts the bytes before it and fails; every later write
  // accepts nothing and fails again.
  int64_t failAtByte = -1;
  bool failSync = false;
  bool failClose = false;

  std::string data;  // every byte accepted, in order
  int writes = 0;    // write calls, failed ones included
  int syncs = 0;
  int closes = 0;

  static Error writeError() { return Error::sys("write", "fake", ENOSPC); }
  static Error syncError() { return Error::sys("sync", "fake", EIO); }
  static Error closeError() { return Error::sys("close", "fake", EBADF); }

  Status write(const void* p, size_t n, size_t* accepted) override {
    writes++;
    size_t take = n;
    bool failing = false;
    if (failAtByte >= 0) {
      uint64_t limit = static_cast<uint64_t>(failAtByte);
      uint64_t have = data.size();
      uint64_t room = have < limit ? limit - have : 0;
      if (room < n) {
        take = static_cast<size_t>(room);
        failing = true;
      }
    }
    data.append(static_cast<const char*>(p), take);
    *accepted = take;
    if (failing) return std::unexpected<Error>(writeError());
    return {};
  }

  Status sync() override {
    syncs++;
    if (failSync) return std::unexpected<Error>(syncError());
    return {};
  }

  Status close() override {
    closes++;
    if (failClose) return std::unexpected<Error>(closeError());
    return {};
  }
};

// An Env whose createOutput returns FaultySinks configured from the fields
// below (or fails with "open PATH: permission denied" when failCreate is
// set). The sinks belong to the writers; `created` keeps non-owning
// pointers, valid while the writer that owns the sink lives.
class FaultyEnv : public Env {
 public:
  int64_t failAtByte = -1;
  bool failSync = false;
  bool failClose = false;
  bool failCreate = false;

  std::vector<std::string> paths;
  std::vector<FaultySink*> created;

  Result<std::unique_ptr<OutputFile>> createOutput(const std::string& path) override {
    paths.push_back(path);
    if (failCreate) return std::unexpected<Error>(Error::sys("open", path, EACCES));
    auto s = std::make_unique<FaultySink>();
    s->failAtByte = failAtByte;
    s->failSync = failSync;
    s->failClose = failClose;
    created.push_back(s.get());
    return std::unique_ptr<OutputFile>(std::move(s));
  }

  FaultySink* last() const { return created.empty() ? nullptr : created.back(); }
};

}  // namespace vk
