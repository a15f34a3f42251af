// What the output writers write, read back by the change-detection readers:
// gzip streams through the gzip reader, manifest lines through the line
// decoder and the begin index.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "delta/begin_index.h"
#include "delta/manifest_decode.h"
#include "output/gzip_writer.h"
#include "output/manifest_line.h"
#include "testing/entries.h"
#include "testing/fake_sink.h"
#include "testing/gzip_read.h"
#include "testing/random.h"
#include "testing/sources.h"

namespace vk {
namespace {

using testutil::chunkSource;
using testutil::entry;
using testutil::randomBytes;
using testutil::readAll;
using testutil::sameEntry;
using testutil::showEntry;

const indexKeys kKeys = {{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL},
                         {0x1716151413121110ULL, 0x1f1e1d1c1b1a1918ULL},
                         {0x2726252423222120ULL, 0x2f2e2d2c2b2a2928ULL}};

TEST(GzipReader, ReadsWhatTheWriterWrote) {
  std::string text;
  for (int i = 0; i < 30000; i++) text += "{\"p\":\"/x/" + std::to_string(i) + "\"}\n";
  const std::string contents[] = {"", "a", text, randomBytes(400000, 1)};
  for (const auto& content : contents) {
    FaultySink sink;
    gzipWriter w(&sink);
    ASSERT_TRUE(w.write(content.data(), content.size()));
    ASSERT_TRUE(w.close());
    for (size_t bufSize : {size_t{1}, size_t{4093}, size_t{1} << 20}) {
      if (bufSize == 1 && content.size() > 50000) continue;
      SCOPED_TRACE(bufSize);
      EXPECT_EQ(readAll(sink.data, bufSize), content);
    }
    chunkSource trickle(sink.data, 3);
    EXPECT_EQ(readAll(&trickle), content);
  }
}

TEST(ManifestDecode, ReadsBackWhatTheWriterWrites) {
  manifestEntry in;
  in.Path = "a/<b>&\"c\"\\\x01\xe2\x80\xa8";
  in.Type = "f";
  in.Size = 123456789;
  in.Mode = "100644";
  in.UID = 4294967294;
  in.GID = 0;
  in.Link = "t";
  in.Hash = std::string(64, 'e');
  manifestEntry out;
  std::string line;
  for (double m : {1700000000.123456789, 1e-9, -86399.999999999, 1e21, 0.1}) {
    in.Mtim = m;
    line.clear();
    appendManifestLine(line, in);
    line.pop_back();  // the line feed
    auto st = decodeManifestLine(line, out);
    ASSERT_TRUE(st.has_value()) << line << ": " << st.error().message();
    EXPECT_TRUE(sameEntry(in, out)) << line << "\n got " << showEntry(out);
  }
}

// Every key of the schema table, through the writer and both decoders.
TEST(ManifestKeys, EveryKeyRoundTripsInTheTablesOrder) {
  manifestEntry in;
  int n = 0;
  for (const manifestField& f : kManifestFields) {
    n++;
    switch (f.kind) {
      case fieldKind::text:
      case fieldKind::word: in.*f.text = std::string("v") + f.key; break;
      case fieldKind::integer: in.*f.integer = n; break;
      case fieldKind::real: in.*f.real = n + 0.25; break;
    }
  }
  in.PathB64.clear();  // left alone, "pb" would be decoded for the path
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    manifestEntry e = in;
    e.Strict = strict;
    if (!strict) {
      for (const manifestField& f : kManifestFields) {
        if (f.when == presence::strict) e.*f.integer = 0;
      }
    }
    std::string line;
    appendManifestLine(line, e);
    line.pop_back();
    // The keys stand in the table's order; those of strict records only there.
    size_t at = 0;
    for (const manifestField& f : kManifestFields) {
      const std::string token = std::string("\"") + f.key + "\":";
      const size_t k = line.find(token);
      const bool want = (f.when != presence::strict || strict) && std::string_view(f.key) != "pb";
      EXPECT_EQ(k != std::string::npos, want) << f.key << " in " << line;
      if (k == std::string::npos) continue;
      EXPECT_GE(k, at) << f.key;
      at = k;
    }
    manifestEntry fast, full;
    ASSERT_TRUE(decodeCanonicalManifestLine(line, fast)) << line;
    ASSERT_TRUE(decodeManifestLineFull(line, full).has_value()) << line;
    EXPECT_TRUE(sameEntry(e, fast)) << line << "\n got " << showEntry(fast);
    EXPECT_TRUE(sameEntry(e, full)) << line << "\n got " << showEntry(full);
    // The test helper's independent line says the same.
    manifestEntry helper;
    ASSERT_TRUE(decodeManifestLine(testutil::manifestLine(e), helper).has_value());
    EXPECT_TRUE(sameEntry(e, helper)) << testutil::manifestLine(e);
  }
}

// The line of an ordinary path carries none of the newer keys.
TEST(ManifestKeys, OrdinaryLinesKeepTheirBytes) {
  manifestEntry e = entry("/a", "f", 3, 1.5);
  e.Mode = "100644";
  std::string line;
  appendManifestLine(line, e);
  EXPECT_EQ(line,
            "{\"p\":\"/a\",\"t\":\"f\",\"s\":3,\"m\":1.5,\"mode\":\"100644\",\"u\":0,\"g\":0}\n");
  // A strict mark alone writes "i" and "dv", even when they are 0.
  e.Strict = true;
  line.clear();
  appendManifestLine(line, e);
  EXPECT_EQ(line,
            "{\"p\":\"/a\",\"t\":\"f\",\"s\":3,\"m\":1.5,\"mode\":\"100644\",\"u\":0,\"g\":0,"
            "\"i\":0,\"dv\":0}\n");
  manifestEntry back;
  line.pop_back();
  ASSERT_TRUE(decodeManifestLine(line, back).has_value());
  EXPECT_TRUE(back.Strict);
  // A null leaves the record as it was; a key in another case still marks it.
  ASSERT_TRUE(decodeManifestLine("{\"p\":\"/a\",\"i\":null}", back).has_value());
  EXPECT_FALSE(back.Strict);
  ASSERT_TRUE(decodeManifestLine("{\"p\":\"/a\",\"I\":3}", back).has_value());
  EXPECT_TRUE(back.Strict);
  EXPECT_EQ(back.Ino, 3);
}

TEST(BeginIndex, IllFormedLinkTargetSurvivesTheManifest) {
  const std::string target = "dir/\xff\xfe\xe0\x80x";
  manifestEntry b = entry("l", "l", 0, 1, target);
  std::string line;
  appendManifestLine(line, b);
  ASSERT_FALSE(line.empty());
  line.pop_back();  // line feed
  manifestEntry back;
  ASSERT_TRUE(decodeManifestLine(line, back).has_value());
  ASSERT_NE(back.Link, target);  // the manifest text replaced the bad bytes

  beginIndex idx(kKeys);
  idx.put(back);
  EXPECT_EQ(idx.classify(b), changeKind::unchanged);
  EXPECT_EQ(idx.classify(entry("l", "l", 0, 1, "dir/\xff\xfe\xe0\x80y")), changeKind::modified);
  EXPECT_EQ(idx.classify(entry("l", "l", 0, 1, "dir/\xef\xbf\xbd")), changeKind::modified);
}

}  // namespace
}  // namespace vk
