#include "output/manifest_writer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "output/gzip_writer.h"
#include "output/manifest_line.h"
#include "testing/digest.h"
#include "testing/fake_sink.h"
#include "testing/tar_reader.h"

namespace vk {
namespace {

using tartest::gunzipWhole;
using tartest::kHeader;

using testutil::sha256Hex;

manifestEntry fileEntry(std::string path, int64_t size = 12) {
  manifestEntry e;
  e.Path = std::move(path);
  e.Type = "f";
  e.Size = size;
  e.Mtim = 1700000000.25;
  e.Mode = "100644";
  e.UID = 1000;
  e.GID = 100;
  return e;
}

// Entries with hard-to-compress paths of the given lengths, so the
// compressed output is large enough to leave the compressor during writes.
std::vector<manifestEntry> randomEntries(const std::vector<size_t>& pathLens, uint32_t seed) {
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 rng(seed);
  std::vector<manifestEntry> out;
  for (size_t len : pathLens) {
    std::string p = "/";
    while (p.size() < len) p += kAlnum[rng() % (sizeof kAlnum - 1)];
    out.push_back(fileEntry(std::move(p), static_cast<int64_t>(rng() % 100000)));
  }
  return out;
}

std::string expectedContent(const std::vector<manifestEntry>& entries) {
  std::string all;
  for (const auto& e : entries) appendManifestLine(all, e);
  return all;
}

struct fakeWriter {
  FaultySink* sink;
  std::unique_ptr<manifestWriter> w;
};

fakeWriter makeWriter(int64_t failAt = -1, bool failSync = false, bool failClose = false) {
  auto s = std::make_unique<FaultySink>();
  s->failAtByte = failAt;
  s->failSync = failSync;
  s->failClose = failClose;
  FaultySink* raw = s.get();
  return {raw, std::make_unique<manifestWriter>(std::move(s))};
}

TEST(ManifestWriter, EmptyManifestIsValidEmptyMember) {
  auto [sink, w] = makeWriter();
  auto f = w->close();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(sink->data.substr(0, 10), kHeader);
  EXPECT_EQ(gunzipWhole(sink->data), "");
  EXPECT_EQ(f->Sha256, sha256Hex(sink->data));
  EXPECT_EQ(f->SizeBytes, static_cast<int64_t>(sink->data.size()));
  EXPECT_EQ(sink->syncs, 1);
  EXPECT_EQ(sink->closes, 1);
}

// Line lengths chosen so that lines straddle the 65536-byte buffer boundary
// and some lines are longer than the whole buffer, both with an empty and
// with a partly filled buffer.
TEST(ManifestWriter, LinesAcrossBufferBoundariesSurvive) {
  const std::vector<std::vector<size_t>> shapes = {
      std::vector<size_t>(400, 1000),
      {65000, 700, 70000, 10, 65536, 65535, 200000, 3},
      {140000, 5, 131072},
  };
  for (size_t i = 0; i < shapes.size(); i++) {
    SCOPED_TRACE(i);
    auto entries = randomEntries(shapes[i], static_cast<uint32_t>(i));
    auto [sink, w] = makeWriter();
    for (const auto& e : entries) ASSERT_TRUE(w->write(e));
    auto f = w->close();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(sink->data.substr(0, 10), kHeader);
    EXPECT_EQ(gunzipWhole(sink->data), expectedContent(entries));
    EXPECT_EQ(f->Sha256, sha256Hex(sink->data));
    EXPECT_EQ(f->SizeBytes, static_cast<int64_t>(sink->data.size()));
  }
}

// The writer's stack spelt out plainly: each line encoded on its own, then
// copied through a 65536-byte buffer that tops itself up and passes full
// loads on, and sends a stretch longer than itself that finds it empty on
// directly. Reports the index of the first failing write, or the count of
// entries when only close failed or nothing did.
size_t referenceRun(const std::vector<manifestEntry>& entries, FaultySink* sink) {
  constexpr size_t kBuf = 65536;
  gzipWriter gz(sink);
  std::string buf, line;
  const auto buffered = [&](const char* p, size_t n) -> Status {
    while (n > kBuf - buf.size()) {
      if (buf.empty()) return gz.write(p, n);
      const size_t k = kBuf - buf.size();
      buf.append(p, k);
      p += k;
      n -= k;
      Status st = gz.write(buf.data(), buf.size());
      buf.clear();
      if (!st) return st;
    }
    buf.append(p, n);
    return {};
  };
  for (size_t i = 0; i < entries.size(); i++) {
    line.clear();
    appendManifestLine(line, entries[i]);
    if (!buffered(line.data(), line.size())) return i;
  }
  if (gz.write(buf.data(), buf.size())) (void)gz.close();
  return entries.size();
}

// A sink that notes where each write to it began.
struct offsetSink : FaultySink {
  std::vector<int64_t> starts;
  Status write(const void* p, size_t n, size_t* accepted) override {
    starts.push_back(static_cast<int64_t>(data.size()));
    return FaultySink::write(p, n, accepted);
  }
};

// The writer encodes lines straight into its buffer; what reaches the file,
// and at which write a failure surfaces, must be as with the plain stack.
// Failing at the first byte of each write that reaches the file pins down
// the write to the compressor that caused it.
TEST(ManifestWriter, SameOutputAndFailureTimingAsPlainBuffering) {
  const std::vector<std::vector<size_t>> shapes = {
      std::vector<size_t>(1500, 1000),
      {65000, 700, 70000, 10, 65536, 65535, 200000, 3, 65480, 60, 131000, 131072, 1},
      {200000, 131072, 65536, 65400, 300, 65536, 1},
  };
  for (size_t i = 0; i < shapes.size(); i++) {
    SCOPED_TRACE(i);
    auto entries = randomEntries(shapes[i], static_cast<uint32_t>(100 + i));
    offsetSink whole;
    referenceRun(entries, &whole);
    std::set<int64_t> points(whole.starts.begin(), whole.starts.end());
    points.insert(-1);
    points.insert(static_cast<int64_t>(whole.data.size()) - 1);
    for (int64_t failAt : points) {
      SCOPED_TRACE(failAt);
      FaultySink ref;
      ref.failAtByte = failAt;
      const size_t refFailed = referenceRun(entries, &ref);
      auto [sink, w] = makeWriter(failAt);
      size_t failed = entries.size();
      for (size_t k = 0; k < entries.size() && failed == entries.size(); k++) {
        if (!w->write(entries[k])) failed = k;
      }
      (void)w->close();
      EXPECT_EQ(failed, refFailed);
      EXPECT_EQ(sink->data, ref.data);
      EXPECT_EQ(sink->writes, ref.writes);
    }
  }
}

// Short records stay in the buffer: the compressor sees nothing until the
// buffer cannot take a record whole.
TEST(ManifestWriter, ShortRecordsAreBuffered) {
  auto [sink, w] = makeWriter();
  for (int i = 0; i < 100; i++) ASSERT_TRUE(w->write(fileEntry("/etc/f" + std::to_string(i))));
  EXPECT_EQ(sink->writes, 0);
  ASSERT_TRUE(w->close());
  EXPECT_GT(sink->writes, 0);
}

// A disk that fills up at any byte: the failure surfaces at some write or at
// close, is kept, later writes return it without touching the file, and
// close reports no digest and skips fsync and close.
TEST(ManifestWriter, EveryFailurePointIsReportedAndKept) {
  auto entries = randomEntries(std::vector<size_t>(300, 1000), 7);
  int64_t total = 0;
  {
    auto [sink, w] = makeWriter();
    for (const auto& e : entries) ASSERT_TRUE(w->write(e));
    ASSERT_TRUE(w->close());
    total = static_cast<int64_t>(sink->data.size());
  }
  ASSERT_GT(total, 3 * 65536) << "output must leave the compressor during writes";

  std::set<int64_t> points;
  for (int64_t p = 0; p <= 12; p++) points.insert(p);
  for (int64_t p = 0; p < total; p += 4099) points.insert(p);
  for (int64_t b = 65536; b < total; b += 65536) {
    points.insert(b - 1);
    points.insert(b);
    points.insert(b + 1);
  }
  for (int64_t p = total - 12; p < total; p++) points.insert(p);

  const std::string want = FaultySink::writeError().message();
  int failedInWrite = 0, failedInClose = 0;
  for (int64_t failAt : points) {
    SCOPED_TRACE(failAt);
    auto [sink, w] = makeWriter(failAt);
    std::string err;
    for (const auto& e : entries) {
      Status st = w->write(e);
      if (!st) {
        err = st.error().message();
        break;
      }
    }
    if (!err.empty()) {
      failedInWrite++;
      int writes = sink->writes;
      Status again = w->write(entries[0]);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), err);
      EXPECT_EQ(sink->writes, writes) << "a write after the failure reached the file";
    } else {
      failedInClose++;
    }
    auto f = w->close();
    ASSERT_FALSE(f) << "succeeded although the file took only " << failAt << " bytes";
    if (err.empty()) err = f.error().message();
    EXPECT_EQ(err, want);
    EXPECT_EQ(f.error().message(), want);
    EXPECT_EQ(sink->data.size(), static_cast<size_t>(failAt));
    EXPECT_EQ(sink->syncs, 0);
    EXPECT_EQ(sink->closes, 0);
  }
  EXPECT_GT(failedInWrite, 0);
  EXPECT_GT(failedInClose, 0);

  auto [sink, w] = makeWriter(total);
  for (const auto& e : entries) ASSERT_TRUE(w->write(e));
  EXPECT_TRUE(w->close()) << "a file that takes exactly the output must succeed";
}

TEST(ManifestWriter, FailingSyncOrCloseReportsNoDigest) {
  struct closeCase {
    const char* name;
    bool failSync, failClose;
    std::string want;
    int syncs, closes;
  };
  const closeCase cases[] = {
      {"sync fails, close skipped", true, false, FaultySink::syncError().message(), 1, 0},
      {"close fails", false, true, FaultySink::closeError().message(), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sink, w] = makeWriter(-1, c.failSync, c.failClose);
    ASSERT_TRUE(w->write(fileEntry("/a")));
    auto f = w->close();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.want);
    EXPECT_EQ(sink->syncs, c.syncs);
    EXPECT_EQ(sink->closes, c.closes);
    EXPECT_EQ(gunzipWhole(sink->data), expectedContent({fileEntry("/a")}))
        << "the file keeps everything written before the failure";
    EXPECT_FALSE(w->close()) << "a second close must not succeed";
    EXPECT_EQ(sink->closes, c.closes);
  }
}

TEST(ManifestWriter, CreationErrorIsTheOpenError) {
  FaultyEnv env;
  env.failCreate = true;
  auto w = newManifestWriter("/out/begin-manifest.jsonl.gz", &env);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "open /out/begin-manifest.jsonl.gz: permission denied");
}

// On a real file: an older, longer file is truncated, and the reported digest
// and size describe the file as it lies on disk.
TEST(ManifestWriter, ReportedDigestAndSizeMatchFileOnDisk) {
  std::string path = ::testing::TempDir() + "manifest_writer_test.jsonl.gz";
  {
    std::ofstream old(path, std::ios::binary);
    old << std::string(1 << 20, 'x');
  }
  auto w = newManifestWriter(path);
  ASSERT_TRUE(w) << w.error().message();
  std::vector<manifestEntry> entries = {fileEntry("/a&b"), fileEntry("/c", 0)};
  for (const auto& e : entries) ASSERT_TRUE((*w)->write(e));
  auto f = (*w)->close();
  ASSERT_TRUE(f) << f.error().message();

  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string disk = ss.str();
  EXPECT_EQ(f->SizeBytes, static_cast<int64_t>(disk.size()));
  EXPECT_EQ(f->Sha256, sha256Hex(disk));
  EXPECT_EQ(gunzipWhole(disk), expectedContent(entries));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vk
