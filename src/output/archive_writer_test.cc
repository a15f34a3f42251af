/*
 * Exercises the archive writer end to end: real files in a temporary directory are recorded with
 * lstat, offered to a writer whose output stays in memory, and the result is unpacked and parsed
 * again. The fixture holds the environment, the owner tables and the current writer; a test builds
 * its items, calls open, adds them, and calls finish to get the entries back. Changing a file
 * between recording and adding plays the part of a file system that moves on after the walk.
 * Faults, endless reads and deadlines are injected through the environment or the writer's
 * arguments.
 */
#include "output/archive_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "testing/fake_sink.h"
#include "testing/random.h"
#include "testing/tar_reader.h"
#include "testing/temp_dir.h"

namespace vk {
namespace {

using tartest::field;
using tartest::octal;
using tartest::tarEntry;

// Output files in memory; reads go to the real files, counted, and fail
// after a chosen number of bytes when asked.
class testEnv : public FaultyEnv {
 public:
  // -1 turns the fault off. The limit is compared with bytesRead, which runs on across files until
  // a test resets it.
  int64_t failReadAfter = -1;
  int64_t bytesRead = 0;
  size_t largestRequest = 0;
  int reads = 0;
  bool endless = false;  // every read fills the whole buffer with 'x'

  Result<size_t> read(int fd, void* buf, size_t n, std::string_view path) override {
    // Noted before any clamping below, so it shows what the writer asked for, not what it was
    // given.
    largestRequest = std::max(largestRequest, n);
    reads++;
    if (endless) {
      // The descriptor is not touched, so a tiny file on disk can stand for one of many gigabytes.
      std::memset(buf, 'x', n);
      bytesRead += static_cast<int64_t>(n);
      return n;
    }
    if (failReadAfter >= 0) {
      if (bytesRead >= failReadAfter) return failSys("read", path, EIO);
      // Shortening the request makes the fault land on an exact byte: with a limit of 200000, a
      // 262144-byte request returns at most 200000, and the read after the limit is reached fails.
      n = std::min<size_t>(n, static_cast<size_t>(failReadAfter - bytesRead));
    }
    auto r = Env::read(fd, buf, n, path);
    if (r) bytesRead += static_cast<int64_t>(*r);
    return r;
  }
};

// One offered path: its record and attribute record.
struct item {
  std::string path;
  fileInfo info;
  manifestEntry e;
};

using testutil::randomBytes;
using testutil::writeFile;

// Keeps one writer at a time in w_. The environment outlives each writer, which lets a test look
// at the output's data, syncs and closes after the writer is done.
class ArchiveWriterTest : public testutil::tempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tempDirTest::SetUp());
    // These two tables map 1234 to "alice" and 4321 to "staff", so header checks do not depend on
    // the accounts of the machine.
    writeFile(dir_ + "/passwd", "alice:x:1234:1234::/home/alice:/bin/sh\n");
    writeFile(dir_ + "/group", "staff:x:4321:\n");
    names_ = std::make_unique<ownerNames>(dir_ + "/passwd", dir_ + "/group");
  }

  void open(int64_t budget) {
    // Assigning w_ below discards the previous writer, so a table-driven test gets a fresh one for
    // each case.
    auto w = newArchiveWriter(dir_ + "/out.tar.gz", budget, names_.get(), &env_);
    ASSERT_TRUE(w) << w.error().message();
    w_ = std::move(*w);
  }

  // A record of the path as the walk would build it.
  static item stat(const std::string& path) {
    item it;
    it.path = path;
    // lstat, not stat, so that a symbolic link is recorded as itself and not as its target.
    EXPECT_EQ(::lstat(path.c_str(), &it.info.st), 0) << path;
    it.info.dirfd = AT_FDCWD;
    it.e.Path = path;
    it.e.Type = entryType(it.info.st.st_mode);
    // Links and other types keep the default size; their content is not what the budget counts.
    if (S_ISREG(it.info.st.st_mode)) it.e.Size = it.info.st.st_size;
    it.e.UID = it.info.st.st_uid;
    it.e.GID = it.info.st.st_gid;
    if (S_ISLNK(it.info.st.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      if (n > 0) it.e.Link.assign(buf, static_cast<size_t>(n));
    }
    return it;
  }

  item file(const std::string& name, const std::string& data) {
    writeFile(dir_ + "/" + name, data);
    return stat(dir_ + "/" + name);
  }

  // A link record that needs nothing on disk.
  static item link(const std::string& path, const std::string& target) {
    item it;
    it.path = path;
    it.e.Path = path;
    it.e.Type = "l";
    it.e.Link = target;
    it.info.st.st_mode = S_IFLNK | 0777;
    return it;
  }

  Status add(item& it, addNotes* notes = nullptr) {
    // info.name is a bare pointer into path. It is set at the last moment because copying or
    // moving an item would leave it pointing at another item's string.
    it.info.name = it.path.c_str();
    return w_->add(it.info, it.e, notes);
  }

  // Closes the writer and reads the archive back strictly.
  std::vector<tarEntry> finish() {
    // Closing has to come first: the gzip stream and the tar end are complete only after it.
    auto out = w_->close();
    EXPECT_TRUE(out) << out.error().message();
    const std::string& gz = env_.last()->data;
    if (out) {
      EXPECT_EQ(out->SizeBytes, static_cast<int64_t>(gz.size()));
    }
    std::string tar;
    EXPECT_TRUE(tartest::gunzip(gz, &tar));
    // The raw tar is kept for tests that check an archive without entries byte for byte.
    tar_ = tar;
    std::vector<tarEntry> entries;
    std::string why;
    EXPECT_TRUE(tartest::readTar(tar, &entries, &why)) << why;
    return entries;
  }

  // Test paths start with a single "/", which the member name loses.
  static std::string stored(const std::string& path) { return path.substr(1); }

  testEnv env_;
  std::unique_ptr<ownerNames> names_;
  std::unique_ptr<archiveWriter> w_;
  std::string tar_;
};

TEST_F(ArchiveWriterTest, FileAndLinkHeaders) {
  // The name has a byte sequence outside ASCII, so the full path is expected in a pax record and
  // is checked there.
  item f = file("caf\xc3\xa9", "hello world");
  ASSERT_EQ(::chmod(f.path.c_str(), 04754), 0);
  // UTIME_OMIT leaves the access time alone; the modification time is 100.5 s, exactly on the
  // rounding boundary.
  struct timespec times[2] = {{0, UTIME_OMIT}, {100, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), times, 0), 0);
  // Recorded again because the first record predates the new mode and time.
  f = stat(f.path);
  f.e.UID = 1234;
  f.e.GID = 4321;
  item big = file("big-uid", "x");
  big.e.UID = 3000000;  // above octal 7777777
  big.e.GID = 4321;

  std::string lpath = dir_ + "/lnk";
  ASSERT_EQ(::symlink("target/x", lpath.c_str()), 0);
  // One nanosecond below the half second, so 200 is expected where 100.5 gave 101.
  struct timespec ltimes[2] = {{0, UTIME_OMIT}, {200, 499999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lpath.c_str(), ltimes, AT_SYMLINK_NOFOLLOW), 0);
  item l = stat(lpath);
  l.e.UID = 1234;  // the owner never reaches a link's header
  item rel = link("rel/l", "");
  item dbl = link("//dbl", "t");

  open(INT64_MAX);
  for (item* it : {&f, &big, &l, &rel, &dbl}) ASSERT_TRUE(add(*it)) << it->path;
  // The three links in order: 8 is the length of "target/x", "rel/l" has an empty target, and
  // "//dbl" is charged with both slashes although they are stripped from the name.
  int64_t linkCharges = (512 + int64_t(lpath.size()) + 8) + (512 + 5 + 0) + (512 + 5 + 1);
  // Files cost their content alone: 11 for "hello world" and 1 for "x".
  EXPECT_EQ(w_->charged(), 11 + 1 + linkCharges);
  EXPECT_FALSE(w_->truncated());
  auto entries = finish();
  ASSERT_EQ(entries.size(), 5u);

  const tarEntry& ef = entries[0];
  EXPECT_EQ(ef.pax.at("path"), stored(f.path));
  EXPECT_EQ(ef.type, '0');
  EXPECT_EQ(ef.content, "hello world");
  // Numbers are offsets and widths in the ustar header: mode at 100, uid at 108, gid at 116, mtime
  // at 136, link target at 157, owner names at 265 and 297.
  EXPECT_EQ(octal(ef.header, 100, 8), 04754);
  EXPECT_EQ(octal(ef.header, 108, 8), 1234);
  EXPECT_EQ(octal(ef.header, 116, 8), 4321);
  EXPECT_EQ(field(ef.header, 265, 32), "alice");
  EXPECT_EQ(field(ef.header, 297, 32), "staff");
  EXPECT_EQ(octal(ef.header, 136, 12), 101);  // 100.5 s rounds up

  const tarEntry& eb = entries[1];
  EXPECT_EQ(eb.pax.at("uid"), "3000000");
  // The number does not fit the seven octal digits of the field, so the field holds 0 and the pax
  // record carries the value.
  EXPECT_EQ(octal(eb.header, 108, 8), 0);
  EXPECT_EQ(eb.name, stored(big.path));

  const tarEntry& el = entries[2];
  EXPECT_EQ(el.name, stored(lpath));
  EXPECT_EQ(el.type, '2');
  EXPECT_EQ(field(el.header, 157, 100), "target/x");
  EXPECT_EQ(octal(el.header, 100, 8), 0777);
  EXPECT_EQ(octal(el.header, 108, 8), 0);
  EXPECT_EQ(octal(el.header, 116, 8), 0);
  EXPECT_EQ(field(el.header, 265, 32), "");
  EXPECT_EQ(field(el.header, 297, 32), "");
  EXPECT_EQ(el.size, 0);
  EXPECT_EQ(octal(el.header, 136, 12), 200);

  EXPECT_EQ(entries[3].name, "rel/l");  // no leading "/": unchanged
  EXPECT_EQ(entries[4].name, "dbl");    // every leading "/" is removed
}

TEST_F(ArchiveWriterTest, MemberNamesOfRelativeAndOddPaths) {
  item up = file("f", "content");
  // Only the recorded path changes. The file is still opened by its absolute path, which add takes
  // from the item, so naming is tested apart from opening.
  up.e.Path = "../" + dir_.substr(dir_.rfind('/') + 1) + "/f";  // as a root "../DIR" gives it
  item upLink = link("../../x/l", "/abs/target");
  item dotLink = link("./y/l", "../rel/target");
  item noName = link("a/..", "t");
  item noNameFile = link("/..", "");
  // Nothing has to exist at this path, since the name check comes before the open.
  noNameFile.e.Type = "f";
  noNameFile.e.Size = 3;

  open(INT64_MAX);
  for (item* it : {&up, &upLink, &dotLink}) ASSERT_TRUE(add(*it)) << it->e.Path;
  for (item* it : {&noName, &noNameFile}) {
    Status s = add(*it);
    ASSERT_FALSE(s) << it->e.Path;
    // Refused before the file is opened: the error is not an open error.
    EXPECT_EQ(s.error().message(),
              "archive " + it->e.Path + ": no member name is left of the path");
  }
  // Charges use the recorded paths; the unnamed entries are neither charged
  // nor refused.
  EXPECT_EQ(w_->charged(), 7 + (512 + 9 + 11) + (512 + 5 + 13));
  // Having no name is an error, not a budget refusal, so the dropped count stays at 0.
  EXPECT_EQ(w_->droppedN(), 0);
  auto entries = finish();
  ASSERT_EQ(entries.size(), 3u);
  // "../DIR/f" is stored as "DIR/f": leading parent steps are removed, the rest is kept.
  EXPECT_EQ(entries[0].name, dir_.substr(dir_.rfind('/') + 1) + "/f");
  EXPECT_EQ(entries[0].content, "content");
  EXPECT_EQ(entries[1].name, "x/l");
  EXPECT_EQ(field(entries[1].header, 157, 100), "/abs/target");  // targets stay as stored
  EXPECT_EQ(entries[2].name, "y/l");
  EXPECT_EQ(field(entries[2].header, 157, 100), "../rel/target");
}

TEST_F(ArchiveWriterTest, BudgetAdmitsWhatFitsAndRefusesTheRest) {
  // An entry is a file of the given size, or a link "/l" -> "t" (size -1),
  // or a file record of size INT64_MAX that does not exist (size -2).
  const int64_t linkCharge = 512 + 2 + 1;
  struct {
    const char* what;
    int64_t budget;
    std::vector<int64_t> sizes;
    std::vector<bool> admitted;
  } cases[] = {
      {"exact fit", 10, {4, 6}, {true, true}},
      {"one byte over", 10, {4, 7}, {true, false}},
      {"later small file", 5, {6, 5, 1}, {false, true, false}},
      {"zero budget", 0, {-1, 0}, {false, true}},
      {"negative budget", -1, {0, -1}, {false, false}},
      {"link exact fit", linkCharge, {-1, -1}, {true, false}},
      {"link one over", linkCharge - 1, {-1, 0}, {false, true}},
      {"no overflow", INT64_MAX, {5, -2, 1}, {true, false, true}},
      {"most negative", INT64_MIN, {0}, {false}},
  };
  // A refusal does not end admission. With budget 5 and sizes 6, 5, 1, the 6 is refused, the 5
  // then fills the budget, and the 1 finds nothing left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.budget);
    std::vector<std::string> wantNames, wantDropped;
    int64_t wantCharged = 0;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      int64_t size = c.sizes[i];
      item it;
      if (size == -1) {
        it = link("/l", "t");
      } else if (size == -2) {
        it = link(dir_ + "/missing", "");
        it.e.Type = "f";
        // With 5 bytes already charged, adding this size would overflow. The check subtracts
        // instead, and refuses it before the missing file is opened.
        it.e.Size = INT64_MAX;
      } else {
        it = file("f" + std::to_string(i), std::string(static_cast<size_t>(size), 'z'));
      }
      // Refused entries also return success; the difference shows in the charge and the dropped
      // list.
      ASSERT_TRUE(add(it));
      if (c.admitted[i]) {
        wantNames.push_back(stored(it.path));
        wantCharged += size == -1 ? linkCharge : size;
      } else {
        wantDropped.push_back(it.path);
      }
    }
    EXPECT_EQ(w_->charged(), wantCharged);
    EXPECT_EQ(w_->truncated(), !wantDropped.empty());
    EXPECT_EQ(w_->dropped(), wantDropped);
    EXPECT_EQ(w_->droppedN(), static_cast<int64_t>(wantDropped.size()));
    std::vector<std::string> gotNames;
    for (const auto& e : finish()) gotNames.push_back(e.name);
    EXPECT_EQ(gotNames, wantNames);
  }
}

TEST_F(ArchiveWriterTest, RefusalsBeyondAHundredAreCountedNotListed) {
  // A negative budget refuses each file and link, so all 150 offers count as dropped.
  open(-1);
  std::vector<std::string> first;
  for (int i = 0; i < 150; i++) {
    item it = link("/r/" + std::to_string(i), "t");
    if (i < 100) first.push_back(it.path);
    ASSERT_TRUE(add(it));
  }
  EXPECT_EQ(w_->droppedN(), 150);
  EXPECT_TRUE(w_->truncated());
  EXPECT_EQ(w_->dropped(), first);
  EXPECT_TRUE(finish().empty());
  // With no entries a tar is just its end mark, two 512-byte blocks of zeros.
  EXPECT_EQ(tar_, std::string(1024, '\0'));
}

TEST_F(ArchiveWriterTest, OtherTypesLeaveTheWriterUnchanged) {
  // This budget would refuse a file or link. Since nothing is counted as dropped, the other types
  // are shown to be ignored before the budget is asked.
  open(-1);
  for (const char* t : {"d", "p", "s", "b", "?", ""}) {
    item it = link("/x", "t");
    it.e.Type = t;
    ASSERT_TRUE(add(it)) << t;
  }
  EXPECT_EQ(w_->droppedN(), 0);
  EXPECT_FALSE(w_->truncated());
  EXPECT_TRUE(finish().empty());
}

TEST_F(ArchiveWriterTest, GrownAndShrunkFilesKeepTheirRecordedSize) {
  item grown = file("grown", std::string(1000, 'a'));
  // The record already says 1000 bytes, so the 500 that follow must not reach the archive.
  writeFile(grown.path, std::string(1000, 'a') + std::string(500, 'b'));
  item shrunk = file("shrunk", std::string(1000, 'c'));
  ASSERT_EQ(::truncate(shrunk.path.c_str(), 300), 0);
  item emptied = file("emptied", std::string(700, 'd'));
  ASSERT_EQ(::truncate(emptied.path.c_str(), 0), 0);
  item after = link("/after", "t");

  open(INT64_MAX);
  addNotes notes;
  ASSERT_TRUE(add(grown, &notes));
  EXPECT_FALSE(notes.shrank);
  ASSERT_TRUE(add(shrunk, &notes));
  EXPECT_TRUE(notes.shrank);
  // add sets flags but does not clear them; without the reset the next check would pass on the old
  // value.
  notes = {};
  ASSERT_TRUE(add(emptied, &notes));
  EXPECT_TRUE(notes.shrank);
  EXPECT_FALSE(notes.timedOut);
  ASSERT_TRUE(add(after));
  // Shrunk files are charged their recorded 1000 and 700, since the padding takes up that room in
  // the tar. The link adds 512 + 6 + 1.
  EXPECT_EQ(w_->charged(), 1000 + 1000 + 700 + 512 + 6 + 1);

  auto entries = finish();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].content, std::string(1000, 'a'));
  EXPECT_EQ(entries[1].content, std::string(300, 'c') + std::string(700, '\0'));
  EXPECT_EQ(entries[2].content, std::string(700, '\0'));
  EXPECT_EQ(entries[3].name, "after");
}

TEST_F(ArchiveWriterTest, ReadErrorPartWayKeepsTheStreamValid) {
  // Longer than one 256 KiB read, so the fault at 200000 strikes with the header already written
  // and part of the content sent.
  const std::string data = randomBytes(400000, 1);
  item broken = file("broken", data);
  item next = file("next", "fine");
  item lnk = link("/lnk", "t");

  open(INT64_MAX);
  env_.failReadAfter = 200000;
  Status s = add(broken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "read " + broken.path + ": input/output error");
  EXPECT_EQ(w_->charged(), 0);
  EXPECT_EQ(w_->droppedN(), 0);
  // Guards against a copy in small pieces; the whole buffer should be offered to the read.
  EXPECT_GE(env_.largestRequest, 128u * 1024);

  // The same writer goes on after the error, which works only if the broken entry was filled up to
  // its declared size.
  env_.failReadAfter = -1;
  ASSERT_TRUE(add(next));
  ASSERT_TRUE(add(lnk));
  auto entries = finish();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].size, 400000);
  // Bytes read before the error are kept and the other 200000 are zeros.
  EXPECT_EQ(entries[0].content, data.substr(0, 200000) + std::string(200000, '\0'));
  EXPECT_EQ(entries[1].content, "fine");
  EXPECT_EQ(entries[2].name, "lnk");
}

TEST_F(ArchiveWriterTest, DeadlineCutsAFileAfterItsFirstRead) {
  // Has to match the writer's copy buffer, as the expected numbers of reads and bytes are derived
  // from it.
  const int64_t block = 256 * 1024;  // the size of one read
  const struct timespec past = {1, 0}, future = {INT32_MAX, 0};
  struct {
    const char* what;
    int64_t size;
    std::optional<struct timespec> deadline;
    int reads;  // 0: the whole file is read
  } cases[] = {
      {"long file, deadline passed", 3 * block + 5, past, 1},
      {"one read, deadline passed", block, past, 0},
      {"long file, deadline ahead", 3 * block + 5, future, 0},
      {"long file, no deadline", 3 * block + 5, std::nullopt, 0},
  };
  // A file that fits in one read is completed even with the deadline passed; the longer one is
  // stopped before its second read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    item it = file("endless", "on disk only to be opened");
    it.info.st.st_size = c.size;
    // Enough blocks for the full size keep the writer from looking for holes, which would reveal
    // the real, much shorter file.
    it.info.st.st_blocks = (c.size + 511) / 512;
    it.e.Size = c.size;
    item after = link("/after", "t");
    auto w = newArchiveWriter(dir_ + "/out.tar.gz", INT64_MAX, names_.get(), &env_,
                              c.deadline ? Deadline::at(*c.deadline) : Deadline());
    ASSERT_TRUE(w);
    w_ = std::move(*w);
    env_.endless = true;
    env_.reads = 0;
    addNotes notes;
    Status s = add(it, &notes);
    env_.endless = false;
    // Added whether or not the copy was cut, to show that the entry before it was completed.
    ASSERT_TRUE(add(after));
    auto entries = finish();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].size, c.size);
    EXPECT_EQ(entries[1].name, "after");
    if (c.reads == 0) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_FALSE(notes.timedOut);
      // Rounded up: 3 * 262144 + 5 bytes take 4 reads, the last one for 5 bytes.
      EXPECT_EQ(env_.reads, (c.size + block - 1) / block);
      EXPECT_EQ(w_->charged(), c.size + 512 + 6 + 1);
      EXPECT_TRUE(entries[0].content == std::string(static_cast<size_t>(c.size), 'x'));
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "read " + it.path + ": deadline passed after " +
                                       std::to_string(block) + " of " + std::to_string(c.size) +
                                       " bytes; the rest of the entry is zero bytes");
    EXPECT_TRUE(notes.timedOut);
    // A cut by the deadline and an early end of the file both leave zeros, but they are reported
    // separately.
    EXPECT_FALSE(notes.shrank);
    EXPECT_EQ(env_.reads, c.reads);
    EXPECT_EQ(w_->charged(), 512 + 6 + 1);  // the cut file is not charged
    EXPECT_EQ(w_->droppedN(), 0);
    EXPECT_TRUE(entries[0].content == std::string(static_cast<size_t>(block), 'x') +
                                          std::string(static_cast<size_t>(c.size - block), '\0'));
  }
}

TEST_F(ArchiveWriterTest, DeadlineStopsAHugeFileWithinOneRead) {
  const int64_t size = int64_t{50} << 30;
  item it = file("huge", "x");
  it.info.st.st_size = size;
  // The block count matches the size exactly, so the plain reading path is taken.
  it.info.st.st_blocks = size / 512;
  it.e.Size = size;
  auto w =
      newArchiveWriter(dir_ + "/out.tar.gz", INT64_MAX, names_.get(), &env_, Deadline::at({1, 0}));
  ASSERT_TRUE(w);
  w_ = std::move(*w);
  env_.endless = true;
  addNotes notes;
  Status s = add(it, &notes);
  ASSERT_FALSE(s);
  EXPECT_TRUE(notes.timedOut);
  EXPECT_EQ(env_.reads, 1);
  EXPECT_EQ(w_->charged(), 0);
  // Closed directly, since finish would unpack all 50 GiB into memory.
  EXPECT_TRUE(w_->close());  // the member was completed to its declared size
}

TEST_F(ArchiveWriterTest, DeadlineIsCheckedAcrossTheDataOfASparseFile) {
  const int64_t MiB = 1 << 20;
  std::string path = dir_ + "/sparse";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extending an empty file leaves a hole where the file system supports it; the two writes then
  // make data islands at 0 and 2 MiB.
  ASSERT_EQ(::ftruncate(fd, 4 * MiB), 0);
  ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(::pwrite(fd, "mid", 3, 2 * MiB), 3);
  ::close(fd);
  item it = stat(path);
  // Not every file system keeps holes, so the expected numbers depend on what was recorded.
  bool holes = it.info.st.st_blocks * 512 < it.info.st.st_size;

  auto w =
      newArchiveWriter(dir_ + "/out.tar.gz", INT64_MAX, names_.get(), &env_, Deadline::at({1, 0}));
  ASSERT_TRUE(w);
  w_ = std::move(*w);
  addNotes notes;
  Status s = add(it, &notes);
  ASSERT_FALSE(s);
  EXPECT_TRUE(notes.timedOut);
  EXPECT_EQ(env_.reads, 1);
  // With holes, the first data piece is read and the hole after it costs
  // no read; the second piece is not read.
  int64_t done = holes ? 2 * MiB : 256 * 1024;
  // With holes, "head" is read and the gap is fed as zeros up to 2 MiB, where the passed deadline
  // stops the second piece. Without them, one buffer of 262144 bytes is done.
  EXPECT_EQ(s.error().message(), "read " + path + ": deadline passed after " +
                                     std::to_string(done) + " of " + std::to_string(4 * MiB) +
                                     " bytes; the rest of the entry is zero bytes");
  auto entries = finish();
  ASSERT_EQ(entries.size(), 1u);
  std::string want(static_cast<size_t>(4 * MiB), '\0');
  want.replace(0, 4, "head");
  // "mid" is missing from the expected content because its piece was not read.
  EXPECT_TRUE(entries[0].content == want);
}

TEST_F(ArchiveWriterTest, OpenErrorLeavesNoTrace) {
  item gone = file("gone", "data");
  ASSERT_EQ(::unlink(gone.path.c_str()), 0);
  item replaced = file("replaced", "old");
  writeFile(replaced.path + ".new", "new");
  // The rename puts another file at the same path, so it no longer matches the recorded
  // attributes.
  ASSERT_EQ(::rename((replaced.path + ".new").c_str(), replaced.path.c_str()), 0);
  std::string lpath = dir_ + "/now-a-link";
  item nowLink = file("now-a-link", "data");
  ASSERT_EQ(::unlink(lpath.c_str()), 0);
  // The path was recorded as a regular file and is now a link, which must not be followed.
  ASSERT_EQ(::symlink("gone", lpath.c_str()), 0);

  open(INT64_MAX);
  Status s = add(gone);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + gone.path + ": no such file or directory");
  for (item* it : {&replaced, &nowLink}) {
    Status r = add(*it);
    ASSERT_FALSE(r) << it->path;
    // Only the start of the message is compared; the reason differs between the two cases.
    EXPECT_EQ(r.error().message().rfind("open " + it->path + ": ", 0), 0u) << r.error().message();
  }
  EXPECT_EQ(w_->charged(), 0);
  EXPECT_EQ(w_->droppedN(), 0);
  EXPECT_FALSE(w_->truncated());
  EXPECT_TRUE(finish().empty());
  // Not even a header was written, because opening comes before it.
  EXPECT_EQ(tar_, std::string(1024, '\0'));
}

TEST_F(ArchiveWriterTest, SparseFilesReadBackWithTheirHoles) {
  const int64_t MiB = 1 << 20;
  struct piece {
    int64_t at;
    std::string data;
  };
  struct {
    const char* what;
    int64_t size;
    std::vector<piece> pieces;
    int64_t shrinkTo;  // after the walk saw the file; -1 keeps it
  } cases[] = {
      {"data at both ends", 4 * MiB, {{0, "head"}, {2 * MiB, "mid"}, {4 * MiB - 4, "tail"}}, -1},
      {"holes at both ends", 4 * MiB, {{2 * MiB, randomBytes(300000, 2)}}, -1},
      {"all hole", 2 * MiB, {}, -1},
      {"shrunk into a hole", 4 * MiB, {{1 * MiB, "x"}, {3 * MiB, "y"}}, 2 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one path; O_TRUNC below removes the data of the previous one.
    std::string path = dir_ + "/sparse";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    std::string want(static_cast<size_t>(c.size), '\0');
    for (const auto& p : c.pieces) {
      ASSERT_EQ(::pwrite(fd, p.data.data(), p.data.size(), p.at),
                static_cast<ssize_t>(p.data.size()));
      // Replaces as many bytes as it inserts, so the expected string keeps the file's size.
      want.replace(static_cast<size_t>(p.at), p.data.size(), p.data);
    }
    ::close(fd);
    item it = stat(path);
    bool holes = it.info.st.st_blocks * 512 < it.info.st.st_size;
    if (c.shrinkTo >= 0) {
      ASSERT_EQ(::truncate(path.c_str(), c.shrinkTo), 0);
      // After the cut to 2 MiB the "y" at 3 MiB is gone. Past "x" there is no more data, so the
      // writer feeds zeros to the new end, finds it short of 4 MiB and pads the rest.
      std::fill(want.begin() + c.shrinkTo, want.end(), '\0');
    }

    open(INT64_MAX);
    env_.bytesRead = 0;
    addNotes notes;
    ASSERT_TRUE(add(it, &notes));
    EXPECT_EQ(notes.shrank, c.shrinkTo >= 0);
    if (holes) {
      // The largest case holds 300000 bytes of data, so staying below 1 MiB leaves room for whole
      // file system blocks but not for a hole.
      EXPECT_LT(env_.bytesRead, MiB) << "holes were read";
    }
    auto entries = finish();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, c.size);
    EXPECT_TRUE(entries[0].content == want);
  }
}

TEST_F(ArchiveWriterTest, WriteErrorIsKeptUntilClose) {
  // Random data hardly compresses, so output reaches the sink during the copy and the fault shows
  // in add, not first in close.
  item noisy = file("noisy", randomBytes(1 << 20, 3));
  item lnk = link("/lnk", "t");
  item huge = link(dir_ + "/missing", "");
  huge.e.Type = "f";
  huge.e.Size = INT64_MAX;

  env_.failAtByte = 50;
  // One less than the size of the huge record, so that record is refused even with nothing
  // charged.
  open(INT64_MAX - 1);
  Status s = add(noisy);
  ASSERT_FALSE(s);
  const std::string want = FaultySink::writeError().message();
  EXPECT_EQ(s.error().message(), want);
  // The link itself is fine; it fails because the stream remembers its first error.
  Status again = add(lnk);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), want);
  // The budget check runs before anything touches the broken stream.
  EXPECT_TRUE(add(huge));  // still refused by the budget, not an error
  EXPECT_EQ(w_->droppedN(), 1);
  EXPECT_EQ(w_->charged(), 0);
  auto out = w_->close();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), want);
  // After a write error the file is neither synced nor closed through the sink, so a damaged
  // archive does not pass as finished.
  EXPECT_EQ(env_.last()->syncs, 0);
  EXPECT_EQ(env_.last()->closes, 0);
}

TEST_F(ArchiveWriterTest, CloseStopsAtTheFirstFailingStep) {
  // The counts show the order: a failed sync leaves close uncalled (1, 0), while a failed close
  // comes after a good sync (1, 1).
  struct {
    bool failSync, failClose;
    std::string want;
    int syncs, closes;
  } cases[] = {
      {true, false, FaultySink::syncError().message(), 1, 0},
      {false, true, FaultySink::closeError().message(), 1, 1},
  };
  for (const auto& c : cases) {
    env_.failSync = c.failSync;
    env_.failClose = c.failClose;
    // Even with no entries and a budget of 0, closing goes through the sync and close steps.
    open(0);
    auto out = w_->close();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.want);
    EXPECT_EQ(env_.last()->syncs, c.syncs);
    EXPECT_EQ(env_.last()->closes, c.closes);
  }
}

TEST_F(ArchiveWriterTest, CreationFailureReturnsTheOpenError) {
  env_.failCreate = true;
  auto w = newArchiveWriter(dir_ + "/out.tar.gz", 0, names_.get(), &env_);
  ASSERT_FALSE(w);
  // The environment's error is passed on unchanged, with no writer created.
  EXPECT_EQ(w.error().message(), "open " + dir_ + "/out.tar.gz: permission denied");
}

}  // namespace
}  // namespace vk
