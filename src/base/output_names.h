// The names of the files the tool writes into its output directory; the
// report finds the manifests there by the same names.
#pragma once

namespace vk {

inline constexpr const char* kBeginManifest = "begin-manifest.jsonl.gz";
inline constexpr const char* kEndManifest = "end-manifest.jsonl.gz";
inline constexpr const char* kBeginBytes = "begin-bytes.tar.gz";
inline constexpr const char* kEndDelta = "end-delta.tar.gz";

}  // namespace vk
