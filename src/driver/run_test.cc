// Fault injection at the driver level: output files that fail to write at a
// chosen byte, to sync or to close; input files whose reads fail part-way;
// a summary line that cannot be written. Real trees in a scratch directory,
// output files in memory.
#include "driver/run.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "delta/manifest_decode.h"
#include "output/hash_sink.h"
#include "testing/digest.h"
#include "testing/fake_fs.h"
#include "testing/fake_sink.h"
#include "testing/random.h"
#include "testing/tar_reader.h"
#include "testing/temp_dir.h"

namespace vk {
namespace {

using tartest::tarEntry;

// An output file that forwards to a FaultySink it does not own, so that
// the sink outlives the writer that closes the file.
class sinkProxy : public OutputFile {
 public:
  explicit sinkProxy(FaultySink* s) : s_(s) {}
  Status write(const void* p, size_t n, size_t* accepted) override {
    return s_->write(p, n, accepted);
  }
  Status sync() override { return s_->sync(); }
  Status close() override { return s_->close(); }

 private:
  FaultySink* s_;
};

// Output files in memory: FaultySinks kept by the env after the run
// (`paths` and `created` list them); the sink whose path ends in `target`
// gets the write, sync and close faults. Every other call goes to the fake
// file system, whose rules give the read faults (`failReadAfter`).
class hostileEnv : public testutil::FakeFileSystem {
 public:
  std::string target;
  int64_t targetFailAt = -1;
  bool targetFailSync = false;
  bool targetFailClose = false;

  std::vector<std::string> paths;
  std::vector<FaultySink*> created;

  Result<std::unique_ptr<OutputFile>> createOutput(const std::string& path) override {
    auto s = std::make_unique<FaultySink>();
    if (!target.empty() && path.ends_with("/" + target)) {
      s->failAtByte = targetFailAt;
      s->failSync = targetFailSync;
      s->failClose = targetFailClose;
    }
    paths.push_back(path);
    created.push_back(s.get());
    owned_.push_back(std::move(s));
    return std::unique_ptr<OutputFile>(std::make_unique<sinkProxy>(created.back()));
  }

  // Files opened for hashing or archiving, and reads a rule failed.
  int opens() const { return calls(testutil::fsCall::openFile); }
  int readFailures() const { return failures(testutil::fsCall::read); }

  FaultySink* sink(const std::string& name) const {
    for (size_t i = 0; i < paths.size(); i++) {
      if (paths[i].ends_with("/" + name)) return created[i];
    }
    return nullptr;
  }

 private:
  std::vector<std::unique_ptr<FaultySink>> owned_;
};

using testutil::sha256Hex;

using testutil::randomBytes;
using testutil::writeFile;

std::string readFd(int fd) {
  std::string s;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k <= 0) break;
    s.append(buf, static_cast<size_t>(k));
  }
  return s;
}

struct runResult {
  Status st;
  std::string out;  // what reached the summary descriptor
  std::string err;  // what reached the message descriptor
};

runResult runWith(Env* env, const std::vector<std::string>& args) {
  int out = memfd_create("vk-out", MFD_CLOEXEC);
  int err = memfd_create("vk-err", MFD_CLOEXEC);
  std::vector<std::string> argv = {"vexal-korvane"};
  argv.insert(argv.end(), args.begin(), args.end());
  runResult r{run(argv, env, out, err), readFd(out), readFd(err)};
  ::close(out);
  ::close(err);
  return r;
}

// Reads one JSON string starting at s[i] (the opening quote); the summary's
// texts here are ASCII, so only the short escapes are decoded.
std::string jsonString(const std::string& s, size_t& i) {
  std::string v;
  for (i++; i < s.size() && s[i] != '"'; i++) {
    if (s[i] == '\\') {
      char c = s[++i];
      v.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
    } else {
      v.push_back(s[i]);
    }
  }
  i++;
  return v;
}

// The summary's "files" entry for name: digest and size.
std::optional<finishedFile> summaryFile(const std::string& line, const std::string& name) {
  std::string key = "\"" + name + "\":{\"sha256\":\"";
  size_t i = line.find(key);
  if (i == std::string::npos) return std::nullopt;
  i += key.size();
  finishedFile f;
  f.Sha256 = line.substr(i, 64);
  std::string sk = "\",\"size_bytes\":";
  if (line.compare(i + 64, sk.size(), sk) != 0) return std::nullopt;
  f.SizeBytes = std::stoll(line.substr(i + 64 + sk.size()));
  return f;
}

std::vector<std::string> summaryErrors(const std::string& line) {
  std::vector<std::string> errs;
  size_t i = line.find("\"errors\":");
  if (i == std::string::npos) return errs;
  i += 9;
  if (line[i] != '[') return errs;
  i++;
  while (line[i] == '"') {
    errs.push_back(jsonString(line, i));
    if (line[i] == ',') i++;
  }
  return errs;
}

// The records of a finished manifest sink, by path.
std::map<std::string, manifestEntry> manifestRecords(const FaultySink& s) {
  std::map<std::string, manifestEntry> recs;
  std::string text;
  EXPECT_TRUE(tartest::gunzip(s.data, &text));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      ADD_FAILURE() << "manifest does not end with a line feed";
      break;
    }
    manifestEntry e;
    EXPECT_TRUE(decodeManifestLine(std::string_view(text).substr(pos, nl - pos), e));
    recs[e.Path] = e;
    pos = nl + 1;
  }
  return recs;
}

// The archive entries of a finished archive sink; fails the test unless the
// sink holds one valid gzip member with a well-formed tar stream.
std::vector<tarEntry> archiveEntries(const FaultySink& s) {
  std::string tar, why;
  std::vector<tarEntry> entries;
  EXPECT_TRUE(tartest::gunzip(s.data, &tar)) << "archive is not one valid gzip member";
  EXPECT_TRUE(tartest::readTar(tar, &entries, &why)) << why;
  return entries;
}

// Every file the summary lists matches the bytes its sink accepted, and
// every sink was synced and closed exactly once.
void expectSummaryDescribesSinks(const runResult& r, const hostileEnv& env) {
  ASSERT_TRUE(r.out.starts_with("VKRN1 ")) << r.out;
  ASSERT_TRUE(r.out.ends_with("}\n"));
  ASSERT_FALSE(env.paths.empty());
  for (size_t i = 0; i < env.paths.size(); i++) {
    std::string name = env.paths[i].substr(env.paths[i].rfind('/') + 1);
    auto f = summaryFile(r.out, name);
    ASSERT_TRUE(f) << name << " missing from " << r.out;
    const FaultySink& s = *env.created[i];
    EXPECT_EQ(f->Sha256, sha256Hex(s.data)) << name;
    EXPECT_EQ(f->SizeBytes, static_cast<int64_t>(s.data.size())) << name;
    EXPECT_EQ(s.syncs, 1) << name;
    EXPECT_EQ(s.closes, 1) << name;
  }
}

constexpr size_t kBig = 100000;

class RunFaults : public testutil::tempDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tempDirTest::SetUp());
    tmp_ = dir_;
    root_ = tmp_ + "/root";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/dir").c_str(), 0755), 0);
    // Incompressible content large enough that the compressor hands a load
    // (64 KiB) down while the walk is still going, not only at close.
    big_ = randomBytes(kBig, 1);
    writeFile(root_ + "/a.txt", std::string(3000, 'a'));
    writeFile(root_ + "/big.bin", big_);
    writeFile(root_ + "/dir/c.txt", "see");
    writeFile(root_ + "/empty", "");
    ASSERT_EQ(symlink("a.txt", (root_ + "/link").c_str()), 0);
    writeFile(root_ + "/z.txt", "last");
  }

  std::vector<std::string> beginArgs(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"begin", "--workdir", tmp_ + "/out", "--root", root_};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Writes a real begin manifest, then changes the tree so that the end
  // phase has added and modified files to archive.
  void prepareEnd(std::vector<std::string> beginExtra = {}) {
    runResult b = runWith(defaultEnv(), beginArgs(beginExtra));
    ASSERT_TRUE(b.st) << b.st.error().message();
    writeFile(root_ + "/a.txt", std::string(3001, 'b'));
    big2_ = randomBytes(kBig, 2);
    writeFile(root_ + "/new.bin", big2_);
    ASSERT_EQ(symlink("dir/c.txt", (root_ + "/newlink").c_str()), 0);
  }

  std::vector<std::string> endArgs(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"end",
                                  "--workdir",
                                  tmp_ + "/endout",
                                  "--root",
                                  root_,
                                  "--begin-manifest",
                                  tmp_ + "/out/begin-manifest.jsonl.gz"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  std::string tmp_, root_, big_, big2_;
};

std::string stored(const std::string& path) { return path.substr(1); }

TEST_F(RunFaults, CleanRunsAreDescribedBySummary) {
  hostileEnv benv;
  runResult b = runWith(&benv, beginArgs({"--bytes", "--hash"}));
  ASSERT_TRUE(b.st) << b.st.error().message();
  EXPECT_EQ(b.err, "");
  ASSERT_EQ(benv.paths.size(), 2u);
  expectSummaryDescribesSinks(b, benv);
  auto entries = archiveEntries(*benv.sink("begin-bytes.tar.gz"));
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{stored(root_ + "/a.txt"), stored(root_ + "/big.bin"),
                                             stored(root_ + "/dir/c.txt"), stored(root_ + "/empty"),
                                             stored(root_ + "/link"), stored(root_ + "/z.txt")}));
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[1].content, big_);
  EXPECT_EQ(manifestRecords(*benv.sink("begin-manifest.jsonl.gz")).size(), 8u);

  prepareEnd();
  hostileEnv eenv;
  runResult e = runWith(&eenv, endArgs());
  ASSERT_TRUE(e.st) << e.st.error().message();
  expectSummaryDescribesSinks(e, eenv);
  names.clear();
  for (auto& x : archiveEntries(*eenv.sink("end-delta.tar.gz"))) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{stored(root_ + "/a.txt"), stored(root_ + "/new.bin"),
                                             stored(root_ + "/newlink")}));
}

// A write failure at any byte of any output file fails the run with that
// error, and nothing reaches the summary descriptor. Files finished before
// the failing one are complete; files finished after it are left alone.
TEST_F(RunFaults, WriteFailureAtAnyByteFailsTheRun) {
  prepareEnd({"--hash"});
  struct sweepCase {
    bool end;
    const char* target;
    const char* other;   // the phase's other output file
    bool otherFinished;  // finished before the target
  };
  const sweepCase cases[] = {
      {false, "begin-manifest.jsonl.gz", "begin-bytes.tar.gz", false},
      {false, "begin-bytes.tar.gz", "begin-manifest.jsonl.gz", true},
      {true, "end-manifest.jsonl.gz", "end-delta.tar.gz", false},
      {true, "end-delta.tar.gz", "end-manifest.jsonl.gz", true},
  };
  const std::string wantErr = FaultySink::writeError().message();
  for (const auto& c : cases) {
    auto args = c.end ? endArgs({"--hash"}) : beginArgs({"--bytes", "--hash"});
    hostileEnv clean;
    runResult ok = runWith(&clean, args);
    ASSERT_TRUE(ok.st) << ok.st.error().message();
    const int64_t size = static_cast<int64_t>(clean.sink(c.target)->data.size());
    ASSERT_GT(size, 0);
    // Every byte around the start, the load boundaries and the end; a
    // stride in between.
    auto near = [size](int64_t off) {
      for (int64_t b = 0; b <= size; b += 65536) {
        if (off > b - 64 && off < b + 64) return true;
      }
      return off >= size - 64;
    };
    std::vector<int64_t> offsets;
    for (int64_t off = 0; off < size; off += near(off) ? 1 : 997) offsets.push_back(off);
    for (int64_t off : offsets) {
      SCOPED_TRACE(std::string(c.target) + " at byte " + std::to_string(off));
      hostileEnv env;
      env.target = c.target;
      env.targetFailAt = off;
      runResult r = runWith(&env, args);
      ASSERT_FALSE(r.st);
      ASSERT_EQ(r.st.error().message(), wantErr);
      ASSERT_EQ(r.out, "");
      const FaultySink* t = env.sink(c.target);
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(t->data, clean.sink(c.target)->data.substr(0, static_cast<size_t>(off)));
      ASSERT_EQ(t->syncs, 0);
      const FaultySink* o = env.sink(c.other);
      ASSERT_NE(o, nullptr);
      if (c.otherFinished) {
        ASSERT_EQ(o->data, clean.sink(c.other)->data);
        ASSERT_EQ(o->closes, 1);
      } else {
        ASSERT_EQ(o->syncs, 0);
        ASSERT_EQ(o->closes, 0);
      }
    }
  }
}

TEST_F(RunFaults, SyncOrCloseFailureFailsTheRun) {
  prepareEnd();
  struct faultCase {
    bool end;
    const char* target;
    bool sync;  // else close
    Error want;
    const char* later;  // an output file finished after the target, or null
  };
  const faultCase cases[] = {
      {false, "begin-manifest.jsonl.gz", true, FaultySink::syncError(), "begin-bytes.tar.gz"},
      {false, "begin-manifest.jsonl.gz", false, FaultySink::closeError(), "begin-bytes.tar.gz"},
      {false, "begin-bytes.tar.gz", true, FaultySink::syncError(), nullptr},
      {false, "begin-bytes.tar.gz", false, FaultySink::closeError(), nullptr},
      {true, "end-manifest.jsonl.gz", true, FaultySink::syncError(), "end-delta.tar.gz"},
      {true, "end-manifest.jsonl.gz", false, FaultySink::closeError(), "end-delta.tar.gz"},
      {true, "end-delta.tar.gz", true, FaultySink::syncError(), nullptr},
      {true, "end-delta.tar.gz", false, FaultySink::closeError(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.sync ? " sync" : " close"));
    hostileEnv env;
    env.target = c.target;
    env.targetFailSync = c.sync;
    env.targetFailClose = !c.sync;
    runResult r = runWith(&env, c.end ? endArgs() : beginArgs({"--bytes"}));
    ASSERT_FALSE(r.st);
    EXPECT_EQ(r.st.error().message(), c.want.message());
    EXPECT_EQ(r.out, "");
    const FaultySink* t = env.sink(c.target);
    EXPECT_EQ(t->syncs, 1);
    EXPECT_EQ(t->closes, c.sync ? 0 : 1);
    // The content was complete before the failing step.
    std::string content;
    EXPECT_TRUE(tartest::gunzip(t->data, &content));
    if (c.later) {
      EXPECT_EQ(env.sink(c.later)->syncs, 0);
      EXPECT_EQ(env.sink(c.later)->closes, 0);
    }
  }
}

// A manifest write failure surfaces during the walk once the compressor
// hands data down; the walk stops there, and the archive is never finished.
TEST_F(RunFaults, ManifestWriteFailureStopsTheWalk) {
  // Long random names: several loads of compressed manifest.
  const int kFiles = 2000;
  ASSERT_EQ(mkdir((root_ + "/many").c_str(), 0755), 0);
  std::mt19937 rng(7);
  for (int i = 0; i < kFiles; i++) {
    std::string name = std::to_string(i);
    while (name.size() < 200) name += std::to_string(rng());
    writeFile(root_ + "/many/" + name, "x");
  }
  for (int64_t off : {0, 1, 65535, 65536, 100000}) {
    SCOPED_TRACE(off);
    hostileEnv env;
    env.target = "begin-manifest.jsonl.gz";
    env.targetFailAt = off;
    runResult r = runWith(&env, beginArgs({"--bytes"}));
    ASSERT_FALSE(r.st);
    EXPECT_EQ(r.st.error().message(), FaultySink::writeError().message());
    EXPECT_EQ(r.out, "");
    // Every file that reached the handler was opened for the archive.
    EXPECT_GT(env.opens(), 0);
    EXPECT_LT(env.opens(), kFiles);
    EXPECT_EQ(env.sink("begin-bytes.tar.gz")->syncs, 0);
    EXPECT_EQ(env.sink("begin-bytes.tar.gz")->closes, 0);
  }
}

// A hashed file whose read fails part-way: the error is recorded, the record
// keeps everything but its digest, and the run succeeds.
TEST_F(RunFaults, ReadFailureWhileHashingIsRecorded) {
  prepareEnd();
  // A read that has delivered the whole size the walk saw ends the file, so
  // the last failure point is one byte before the end.
  const std::string big = root_ + "/big.bin";
  for (bool end : {false, true}) {
    for (int64_t after : {int64_t{0}, int64_t{1000}, static_cast<int64_t>(kBig) - 1}) {
      SCOPED_TRACE(std::string(end ? "end" : "begin") + " after " + std::to_string(after));
      hostileEnv env;
      env.failReadAfter(big, after);
      runResult r = runWith(&env, end ? endArgs({"--hash"}) : beginArgs({"--hash"}));
      ASSERT_TRUE(r.st) << r.st.error().message();
      expectSummaryDescribesSinks(r, env);
      EXPECT_EQ(env.readFailures(), 1);
      EXPECT_EQ(summaryErrors(r.out),
                std::vector<std::string>{big + ": read " + big + ": input/output error"});
      auto recs =
          manifestRecords(*env.sink(end ? "end-manifest.jsonl.gz" : "begin-manifest.jsonl.gz"));
      ASSERT_EQ(recs.count(big), 1u);
      EXPECT_EQ(recs[big].Hash, "");
      EXPECT_EQ(recs[big].Size, static_cast<int64_t>(kBig));
      EXPECT_EQ(recs[root_ + "/z.txt"].Hash, sha256Hex("last"));
    }
  }
}

// An archived file whose read fails part-way: the error is recorded under
// the stage word, the run succeeds, and the archive stays a valid stream in
// which every other entry is intact.
TEST_F(RunFaults, ReadFailureWhileArchivingIsRecorded) {
  prepareEnd();
  struct readCase {
    bool end;
    const char* file;
    const char* stage;
  };
  const readCase cases[] = {{false, "/big.bin", "begin-bytes "}, {true, "/new.bin", "delta "}};
  for (const auto& c : cases) {
    for (int64_t after : {int64_t{0}, int64_t{70000}, static_cast<int64_t>(kBig) - 1}) {
      SCOPED_TRACE(std::string(c.stage) + c.file + " after " + std::to_string(after));
      const std::string path = root_ + c.file;
      const std::string& content = c.end ? big2_ : big_;
      hostileEnv env;
      env.failReadAfter(path, after);
      runResult r = runWith(&env, c.end ? endArgs() : beginArgs({"--bytes"}));
      ASSERT_TRUE(r.st) << r.st.error().message();
      expectSummaryDescribesSinks(r, env);
      EXPECT_EQ(env.readFailures(), 1);
      EXPECT_EQ(summaryErrors(r.out), std::vector<std::string>{c.stage + path + ": read " + path +
                                                               ": input/output error"});
      auto entries = archiveEntries(*env.sink(c.end ? "end-delta.tar.gz" : "begin-bytes.tar.gz"));
      std::vector<std::string> others;
      for (const auto& e : entries) {
        if (e.name == stored(path)) {
          // Whatever the writer keeps of the failed file is the prefix it
          // read, within an entry of the declared size.
          EXPECT_EQ(e.size, static_cast<int64_t>(kBig));
          EXPECT_EQ(e.content.substr(0, static_cast<size_t>(after)),
                    content.substr(0, static_cast<size_t>(after)));
          continue;
        }
        others.push_back(e.name);
        if (e.type == '0') {
          std::string want;
          std::FILE* f = std::fopen(("/" + e.name).c_str(), "rb");
          ASSERT_NE(f, nullptr) << e.name;
          char buf[4096];
          size_t k;
          while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) want.append(buf, k);
          std::fclose(f);
          EXPECT_EQ(e.content, want) << e.name;
        }
      }
      std::vector<std::string> wantOthers =
          c.end ? std::vector<std::string>{stored(root_ + "/a.txt"), stored(root_ + "/newlink")}
                : std::vector<std::string>{stored(root_ + "/a.txt"),   stored(root_ + "/dir/c.txt"),
                                           stored(root_ + "/empty"),   stored(root_ + "/link"),
                                           stored(root_ + "/new.bin"), stored(root_ + "/newlink"),
                                           stored(root_ + "/z.txt")};
      EXPECT_EQ(others, wantOthers);
    }
  }
}

// With hashing and the byte archive both on, one unreadable file yields one
// line per stage, in the order the stages ran.
TEST_F(RunFaults, ReadFailureInBothStages) {
  const std::string big = root_ + "/big.bin";
  hostileEnv env;
  env.failReadAfter(big, 33000);
  runResult r = runWith(&env, beginArgs({"--bytes", "--hash"}));
  ASSERT_TRUE(r.st) << r.st.error().message();
  expectSummaryDescribesSinks(r, env);
  EXPECT_EQ(env.readFailures(), 2);
  const std::string io = ": read " + big + ": input/output error";
  EXPECT_EQ(summaryErrors(r.out), (std::vector<std::string>{big + io, "begin-bytes " + big + io}));
  EXPECT_EQ(archiveEntries(*env.sink("begin-bytes.tar.gz")).size(), 6u);
}

// The begin manifest is read through the same seam: its read failure fails
// the end run before the delta archive exists.
TEST_F(RunFaults, BeginManifestReadFailureFailsTheEndRun) {
  prepareEnd();
  const std::string bm = tmp_ + "/out/begin-manifest.jsonl.gz";
  for (int64_t after : {0, 5}) {
    hostileEnv env;
    env.failReadAfter(bm, after);
    runResult r = runWith(&env, endArgs());
    ASSERT_FALSE(r.st);
    EXPECT_EQ(r.st.error().message(), "load begin manifest: read " + bm + ": input/output error");
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(env.paths.size(), 1u);
    EXPECT_TRUE(env.paths[0].ends_with("/end-manifest.jsonl.gz"));
  }
}

// A summary line that cannot be written fails the run after every output
// file was finished.
TEST_F(RunFaults, SummaryWriteFailureComesAfterEveryFile) {
  prepareEnd();
  for (bool end : {false, true}) {
    hostileEnv env;
    int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    std::vector<std::string> argv = {"vexal-korvane"};
    auto a = end ? endArgs() : beginArgs({"--bytes"});
    argv.insert(argv.end(), a.begin(), a.end());
    Status st = run(argv, &env, ro, ro);
    ::close(ro);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().errnum(), EBADF) << st.error().message();
    ASSERT_EQ(env.created.size(), 2u);
    for (const FaultySink* s : env.created) {
      EXPECT_EQ(s->syncs, 1);
      EXPECT_EQ(s->closes, 1);
    }
  }
}

// An allocation that fails in any layer below run, also inside the walk's
// callbacks, ends the run with the error "out of memory"; nothing escapes
// run as an exception and nothing reaches the summary descriptor.
class throwingEnv : public hostileEnv {
 public:
  std::string where;         // the Env operation that throws
  bool lengthError = false;  // std::length_error instead of std::bad_alloc

  Result<std::unique_ptr<OutputFile>> createOutput(const std::string& path) override {
    maybeThrow("createOutput");
    return hostileEnv::createOutput(path);
  }
  Result<int> openRead(const std::string& path) override {
    maybeThrow("openRead");
    return hostileEnv::openRead(path);
  }
  Result<int> openRegularAt(int dirfd, const char* name, std::string_view path,
                            const struct stat& want) override {
    maybeThrow("openRegularAt");
    return hostileEnv::openRegularAt(dirfd, name, path, want);
  }

 private:
  void maybeThrow(const char* at) const {
    if (where != at) return;
    if (lengthError) throw std::length_error("vector::_M_default_append");
    throw std::bad_alloc();
  }
};

TEST_F(RunFaults, AllocationFailureEndsTheRunWithAnError) {
  prepareEnd();
  struct oomCase {
    const char* where;
    bool lengthError;
    bool end;
    std::vector<std::string> extra;
  };
  const oomCase cases[] = {
      {"createOutput", false, false, {}},
      {"createOutput", true, true, {}},
      {"openRead", false, true, {}},
      {"openRegularAt", false, false, {"--hash"}},
      {"openRegularAt", true, false, {"--bytes"}},
      {"openRegularAt", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.where) + (c.lengthError ? " length_error" : " bad_alloc") +
                 (c.end ? " end" : " begin"));
    throwingEnv env;
    env.where = c.where;
    env.lengthError = c.lengthError;
    runResult r = runWith(&env, c.end ? endArgs(c.extra) : beginArgs(c.extra));
    ASSERT_FALSE(r.st);
    EXPECT_EQ(r.st.error().message(), "out of memory");
    EXPECT_EQ(r.out, "");
  }
}

// Under --strict a run asks once whether it may list trusted.* (CAP_SYS_ADMIN
// in its effective set); one that may not says so in every strict record
// ("xn"), and then no run compares trusted.* attributes against it, while
// user.* ones still count. Without --strict nothing is asked.
TEST_F(RunFaults, TrustedAttributesCountOnlyWhereBothRunsListThem) {
  const std::string beginFile = tmp_ + "/out/begin-manifest.jsonl.gz";
  auto phase = [&](bool end, bool admin, std::vector<std::pair<std::string, std::string>> attrs,
                   std::map<std::string, manifestEntry>* records = nullptr) {
    hostileEnv env;
    env.capable = admin ? 1 : 0;
    env.xattrs["a.txt"] = std::move(attrs);
    runResult r = runWith(&env, end ? endArgs({"--strict"}) : beginArgs({"--strict"}));
    EXPECT_TRUE(r.st) << (r.st ? "" : r.st.error().message());
    EXPECT_EQ(env.capabilityCalls, 1);
    const FaultySink* m = env.sink(end ? "end-manifest.jsonl.gz" : "begin-manifest.jsonl.gz");
    if (m == nullptr) {
      ADD_FAILURE() << "no manifest";
      return r;
    }
    if (records) *records = manifestRecords(*m);
    if (!end) writeFile(beginFile, m->data);
    return r;
  };
  auto modified = [](const runResult& r) {
    const size_t i = r.out.find("\"modified\":");
    return i == std::string::npos ? -1 : std::stoll(r.out.substr(i + 11));
  };
  const std::pair<std::string, std::string> trusted{"trusted.t", "1"}, user{"user.u", "2"};
  std::map<std::string, manifestEntry> recs;
  phase(false, false, {}, &recs);
  ASSERT_EQ(recs.size(), 8u);
  for (const auto& [path, e] : recs) EXPECT_EQ(e.XattrGaps, "trusted") << path;
  EXPECT_EQ(modified(phase(true, true, {trusted}, &recs)), 0);
  EXPECT_EQ(recs[root_ + "/a.txt"].Xattrs, "trusted.t=1");
  EXPECT_EQ(recs[root_ + "/a.txt"].XattrGaps, "");
  EXPECT_EQ(modified(phase(true, true, {trusted, user})), 1);
  // The other way: a privileged begin that lists trusted.t, an end that
  // cannot.
  phase(false, true, {trusted}, &recs);
  for (const auto& [path, e] : recs) EXPECT_EQ(e.XattrGaps, "") << path;
  EXPECT_EQ(modified(phase(true, false, {})), 0);
  EXPECT_EQ(modified(phase(true, false, {user})), 1);
  EXPECT_EQ(modified(phase(true, true, {})), 1);  // both list it: trusted.t is gone

  hostileEnv failing;
  failing.capabilityErr = EPERM;
  runResult r = runWith(&failing, beginArgs({"--strict"}));
  ASSERT_FALSE(r.st);
  EXPECT_EQ(r.st.error().message(), "capget CAP_SYS_ADMIN: operation not permitted");
  hostileEnv plain;
  EXPECT_TRUE(runWith(&plain, beginArgs()).st);
  EXPECT_EQ(plain.capabilityCalls, 0);
}

}  // namespace
}  // namespace vk
