// SHA-256, the one digest of the tree: of output files, file content,
// attribute values, manifests and archives, and the page's script and
// style. The library's state stays behind this header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace vk {

inline constexpr size_t kSha256Size = 32;

// A running digest. Every call that can fail returns false when the library
// cannot get the memory it needs; the digest is then lost, and start()
// begins another.
class sha256 {
 public:
  sha256() = default;
  ~sha256();
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;

  // Begins a digest of nothing (the state is allocated on first use and
  // kept for the next digest).
  bool start();
  // Adds n bytes.
  bool add(const void* data, size_t n);
  // Appends the 64 lower-case hex digits of the digest of what was added;
  // the digest is finished (start() begins the next).
  bool finishHex(std::string& out);
  // The same of what was added so far, leaving the digest running.
  bool peekHex(std::string& out);

 private:
  evp_md_ctx_st* ctx_ = nullptr;
  evp_md_ctx_st* copy_ = nullptr;  // finished by peekHex
};

// The digest of data in out; false when the library fails.
bool sha256Digest(std::string_view data, unsigned char (&out)[kSha256Size]);
// Appends the digest of data in lower-case hex to out; false (and nothing
// appended) when the library fails.
bool appendSha256Hex(std::string& out, std::string_view data);
// The digest of data in lower-case hex; empty only when the library fails.
std::string sha256Hex(std::string_view data);

}  // namespace vk
