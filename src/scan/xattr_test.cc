/*
 * Checks how a path's extended attributes become the text of one record, and how the set-id and
 * device fields are filled from a stat. Most attribute tests put values into a fake file system's
 * map, keyed by bare file name, then read a real file of that name through a fresh xattrReader and
 * compare the whole text. Two shared states outlive a single read: the fake's map and rules, and
 * the process-wide switch that selects the /proc listing. Tests therefore clear the former between
 * passes or cases, and the fixture resets the latter. Values that the process is permitted to set
 * are also written to the real file and compared with libcap and libacl.
 */
#include "scan/xattr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <vector>
#include <string>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/capability.h>

#include "base/text.h"
#include "scan/entry.h"
#include "testing/fake_fs.h"
#include "testing/temp_dir.h"

namespace vk {
namespace {

TEST(EntryTest, SetIdBitsAndDeviceNumbers) {
  const struct {
    mode_t mode;
    dev_t rdev;
    const char* ms;
    const char* rd;
  } cases[] = {
      {S_IFREG | 0755, 0, "", ""},
      {S_IFREG | 04755, 0, "4000", ""},
      {S_IFREG | 02755, 0, "2000", ""},
      {S_IFREG | 06755, 0, "6000", ""},
      {S_IFDIR | 01777, 0, "1000", ""},
      {S_IFDIR | 07777, 0, "7000", ""},
      {S_IFCHR | 0666, makedev(1, 3), "", "c1:3"},
      {S_IFBLK | 0660, makedev(259, 65536), "", "b259:65536"},
      {S_IFCHR | 0666, makedev(0, 0), "", "c0:0"},
      {S_IFIFO | 0644, makedev(1, 3), "", ""},  // a device number only for devices
  };
  // Both fields start as "stale", so the cases that expect "" prove that fillStatFields overwrites
  // a reused entry rather than leaving old text. The set-id text is the octal of the bits above
  // the permissions: 07777 gives "7000", and 0755 gives "" rather than "0".
  for (const auto& c : cases) {
    struct stat st {};
    st.st_mode = c.mode;
    st.st_rdev = c.rdev;
    manifestEntry e;
    e.SetId = "stale";
    e.Rdev = "stale";
    fillStatFields(st, e);
    EXPECT_EQ(e.SetId, c.ms) << std::oct << c.mode;
    EXPECT_EQ(e.Rdev, c.rd) << std::oct << c.mode;
  }
}

// Every case both ways: listxattrat where the kernel has it, and the
// listing through /proc that stands in for it elsewhere; each in a
// directory of its own.
class XattrTest : public testutil::tempDirTest {
 protected:
  // The switch is not part of the fixture object, so without this reset a test that ended in its
  // /proc pass would leave it on for the tests that follow. TearDown also runs after a failed
  // ASSERT or a skip.
  void TearDown() override {
    listXattrsThroughProc(false);
    tempDirTest::TearDown();
  }
  template <class F>
  void bothWays(F body) {
    // An ASSERT or skip inside body returns from body alone, so the second pass still runs.
    // Whatever body puts into fs_ is still there in that pass.
    for (bool proc : {false, true}) {
      SCOPED_TRACE(proc ? "through /proc" : "listxattrat");
      listXattrsThroughProc(proc);
      sub_ = dir_ + (proc ? "/proc" : "/at");
      ASSERT_EQ(::mkdir(sub_.c_str(), 0755), 0);
      body();
    }
  }
  std::string path(const char* name) { return sub_ + "/" + name; }
  // The text of name, opened as the walk does.
  Status read(const char* name, std::string* out, const struct stat* as = nullptr) {
    // sub_ must be set before this call, by bothWays or by the test itself. The stat is taken with
    // the plain system call, so the fake's rules neither see nor count it. Passing `as` hands the
    // reader the identity of some other file, as if the name had been replaced after it was
    // listed.
    int dfd = ::open(sub_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(dfd, 0);
    struct stat st;
    EXPECT_EQ(::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW), 0);
    xattrReader reader(&fs_);
    Status r = reader.read(dfd, name, path(name), as ? *as : st, *out);
    ::close(dfd);
    return r;
  }
  std::string sub_;
  testutil::FakeFileSystem fs_;
};

// The fake stands in for attributes an unprivileged run cannot set.
TEST_F(XattrTest, EveryNamespaceAndTheirForms) {
  bothWays([&] {
    testutil::writeFile(path("f"), "x");
    std::string out = "stale";
    ASSERT_TRUE(read("f", &out).has_value());
    EXPECT_EQ(out, "");
    const std::string big(300, 'a');
    // The names are given out of order to show the sorting; "#" sorts before letters, so the hex
    // name leads its namespace. The hex covers the whole name, namespace included: 2e613d62 at its
    // end is ".a=b". The value label_t is given with its final NUL, which the text drops, and 300
    // bytes exceed the 256 readable ones, so a digest stands for them.
    fs_.xattrs["f"] = {{"user.note", "hi"},
                       {"security.vk-test", std::string("label_t\0", 8)},
                       {"security.vk-bin", "\x01\x02"},
                       {"security.vk-big", big},
                       {"security.a=b", "x"},
                       {"trusted.t", "1"},
                       {"user.a b", "2"}};
    ASSERT_TRUE(read("f", &out).has_value());
    EXPECT_EQ(out,
              "security.#73656375726974792e613d62=x\n"
              "security.vk-big=sha256:"
              "9835fa6bf4e20a9b9ea812506302e98982721a6cf8d2cae67af57129bf21ae90\n"
              "security.vk-bin=0x0102\n"
              "security.vk-test=label_t\n"
              "trusted.t=1\n"
              "user.#757365722e612062=2\n"
              "user.note=hi");
    // Before every namespace was read: security names and the ACLs.
    std::string scratch;
    EXPECT_EQ(coveredXattrs(out, kXattrCoverOld, &scratch),
              "security.#73656375726974792e613d62=x\n"
              "security.vk-big=sha256:"
              "9835fa6bf4e20a9b9ea812506302e98982721a6cf8d2cae67af57129bf21ae90\n"
              "security.vk-bin=0x0102\n"
              "security.vk-test=label_t");
    // The fake knows "f" by name alone, so the file of the same name in the second pass would
    // inherit these attributes and fail the check for an empty text.
    fs_.xattrs.clear();
  });
}

TEST(XattrCover, ItemsOfTheKindsBothRecordsCover) {
  const std::string xa =
      "#more=2,sha256:ab\nsecurity.selinux=a_t\nsystem.nfs4_acl=0x01\n"
      "system.posix_acl_access=u::rw-\ntrusted.#7400=1\nuser.note=hi";
  // The operands are promoted to int, hence the cast back: 63 without 8 is 55.
  constexpr auto noTrusted = static_cast<xattrCover>(kXattrCoverAll & ~kXattrCoverTrusted);
  const struct {
    xattrCover cover;
    std::string want;
  } cases[] = {
      {kXattrCoverAll, xa},
      {noTrusted,
       "#more=2,sha256:ab\nsecurity.selinux=a_t\nsystem.nfs4_acl=0x01\n"
       "system.posix_acl_access=u::rw-\nuser.note=hi"},
      {kXattrCoverOld, "security.selinux=a_t\nsystem.posix_acl_access=u::rw-"},
      {kXattrCoverUser, "user.note=hi"},
      {0, ""},
  };
  // kXattrCoverOld is 1 + 2, so it keeps the selinux label and the ACL but drops system.nfs4_acl
  // (4) and "#more" (32). The result may be a view into scratch, so scratch has to live until the
  // comparison is done.
  for (const auto& c : cases) {
    std::string scratch;
    EXPECT_EQ(coveredXattrs(xa, c.cover, &scratch), c.want) << int{c.cover};
  }
  std::string scratch;
  EXPECT_EQ(coveredXattrs("?", 0, &scratch), "?");  // unreadable stays whole
  // "system" yields 4 + 2, because the two ACL names lie in that namespace too. Empty words, as
  // between two commas or after the last, add nothing, and a word must match entirely: "trusted.x"
  // is not "trusted".
  const std::pair<const char*, xattrCover> gaps[] = {
      {"", 0},
      {"trusted", kXattrCoverTrusted},
      {"user,trusted", kXattrCoverUser | kXattrCoverTrusted},
      {"system", kXattrCoverSystem | kXattrCoverAcl},
      {"security,,trusted,", kXattrCoverSecurity | kXattrCoverTrusted},
      {"trusted.x,nonsense", 0},  // unknown words leave out nothing
  };
  for (const auto& [xn, want] : gaps) EXPECT_EQ(xattrGapCover(xn), want) << xn;
}

TEST_F(XattrTest, LinksAreNeverFollowedAndReplacedFilesRefused) {
  bothWays([&] {
    testutil::writeFile(path("f"), "x");
    fs_.xattrs["f"] = {{"security.vk-test", "t"}};
    ASSERT_EQ(::symlink("f", path("l").c_str()), 0);
    std::string out;
    ASSERT_TRUE(read("l", &out).has_value());
    EXPECT_EQ(out, "");  // the link's own attributes, not its target's
    // The file at the name is no longer the one the walk saw.
    testutil::writeFile(path("g"), "y");
    struct stat other;
    ASSERT_EQ(::lstat(path("g").c_str(), &other), 0);
    auto r = read("f", &out, &other);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "open " + path("f") + ": file was replaced after it was listed");
    EXPECT_EQ(out, kXattrUnreadable);
    fs_.xattrs.clear();
  });
}

// A real user attribute: read from the file, never through a link to it.
TEST_F(XattrTest, UserAttributesAndLinks) {
  bothWays([&] {
    testutil::writeFile(path("f"), "x");
    // The length 4 leaves out the terminating NUL.
    if (::setxattr(path("f").c_str(), "user.note", "evil", 4, 0) != 0) {
      GTEST_SKIP() << "user attributes cannot be set here: " << errno;
    }
    ASSERT_EQ(::symlink("f", path("l").c_str()), 0);
    std::string out;
    ASSERT_TRUE(read("f", &out).has_value());
    EXPECT_EQ(out, "user.note=evil");
    // Linux allows no user attributes on a symbolic link itself, so any text here would have come
    // from the target.
    ASSERT_TRUE(read("l", &out).has_value());
    EXPECT_EQ(out, "");
  });
}

// However many attributes a file has, its record holds at most
// kXattrRecordMax bytes, and a change among those left out still shows.
TEST_F(XattrTest, RecordCap) {
  testutil::writeFile(dir_ + "/f", "x");
  sub_ = dir_;
  auto many = [&](char last) {
    std::vector<std::pair<std::string, std::string>> v;
    // The zero-padded numbers make name order equal numeric order, so n399, the one value that can
    // differ, is certain to be among the items left out. Values of 250 bytes stay below
    // kXattrReadableMax and are therefore kept as text. With line feeds, 250 items take 250 * 261
    // - 1 = 65249 bytes, within the 65536 - 128 = 65408 allowed; one more would make 65510.
    for (int i = 0; i < 400; i++) {
      char name[32];
      snprintf(name, sizeof name, "user.n%03d", i);
      v.emplace_back(name, std::string(250, i == 399 ? last : 'v'));
    }
    return v;
  };
  fs_.xattrs["f"] = many('v');
  std::string a, b;
  ASSERT_TRUE(read("f", &a).has_value());
  fs_.xattrs["f"] = many('w');
  ASSERT_TRUE(read("f", &b).has_value());
  EXPECT_LE(a.size(), kXattrRecordMax);
  EXPECT_NE(a, b);
  // Everything before the last line feed must be equal in both records, which leaves the digest in
  // "#more" as the only place where the change can show.
  const size_t lastItem = a.rfind('\n') + 1;
  EXPECT_EQ(a.substr(0, lastItem), b.substr(0, lastItem));
  // 250 items of 260 bytes fit below the cap; the other 150 are one item.
  EXPECT_TRUE(a.substr(lastItem).starts_with("#more=150,sha256:")) << a.substr(lastItem);
}

// Each call failing, once or for good, and the name changing between the
// listing and the values.
TEST_F(XattrTest, FailuresOfEachCall) {
  using testutil::fsCall;
  const struct {
    const char* what;
    fsCall call;
    int err;
    int times;  // -1: every call
    bool vanish;
    const char* text;   // what the record holds
    const char* error;  // the error, after the path; "" for none
  } cases[] = {
      {"listing fails", fsCall::xattrList, EIO, -1, false, "?", "listxattr @: input/output error"},
      {"no attributes here", fsCall::xattrList, ENOTSUP, -1, false, "", ""},
      {"listing too small once", fsCall::xattrList, ERANGE, 1, false, "security.a=1\nsecurity.b=2",
       ""},
      {"a value gone since the listing", fsCall::xattrGet, ENODATA, 1, false, "security.b=2", ""},
      {"a value fails", fsCall::xattrGet, EACCES, 1, false, "?", "getxattr @: permission denied"},
      {"the file gone before its values", fsCall::openPath, 0, -1, true, "?",
       "open @: no such file or directory"},
  };
  testutil::writeFile(dir_ + "/f", "x");
  sub_ = dir_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rules keep their count of matching calls, and the first one due decides, so a leftover rule
    // would take effect in the next case.
    fs_.rules.clear();
    fs_.xattrs["f"] = {{"security.a", "1"}, {"security.b", "2"}};
    if (c.vanish) {
      // Limiting the rule to openPath lets the listing succeed first, which puts the disappearance
      // exactly between the names and their values.
      fs_.vanish("f", c.call);
    } else {
      fs_.failWith("f", c.call, c.err, 1, c.times);
    }
    std::string out = "stale";
    auto r = read("f", &out);
    EXPECT_EQ(out, c.text);
    std::string want = c.error;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, path("f"));
    EXPECT_EQ(r ? "" : r.error().message(), want);
  }
}

// Capabilities and ACLs are decoded from their raw values into the text
// libcap and libacl give when they read the file themselves.
TEST_F(XattrTest, CapabilitiesAndAclsAsLibcapAndLibaclRead) {
  // Writes the low byte first whatever the host's byte order, since both attribute formats are
  // little-endian: 1000 becomes e8 03 00 00.
  auto le32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
  };
  // After the version word, each entry is a 16-bit tag, 16-bit permissions and a 32-bit id.
  // {ACL_USER, 4, 1000} packs to 0x00040002 and then 1000. Entries without an id carry ~0u.
  auto acl = [&](std::initializer_list<std::array<uint32_t, 3>> entries) {
    std::string s = le32(2);
    for (const auto& e : entries) {
      s += le32(e[0] | e[1] << 16);
      s += le32(e[2]);
    }
    return s;
  };
  // A null text means the value cannot be decoded and must appear as hex of the raw bytes.
  // Capability bits are split over two groups of words: in the second case 1u << 0 in the later
  // group is number 32, cap_mac_override.
  const struct {
    const char* attr;
    std::string raw;
    const char* text;
  } cases[] = {
      {"security.capability", le32(0x02000001) + le32(1u << 10) + le32(0) + le32(0) + le32(0),
       "cap_net_bind_service=ep"},
      {"security.capability",
       le32(0x02000000) + le32(1u << 1) + le32(1u << 7) + le32(1u << 0) + le32(0),
       "cap_setuid=i cap_dac_override,cap_mac_override+p"},
      {"security.capability",
       le32(0x03000001) + le32(1u << 12) + le32(0) + le32(0) + le32(0) + le32(1000),
       "cap_net_admin=ep rootid=1000"},
      {"security.capability", le32(0x01000001) + le32(1u << 0) + le32(0), "cap_chown=ep"},
      {"security.capability", le32(0x02000001) + le32(1), nullptr},  // wrong size
      {"system.posix_acl_access",
       acl({{ACL_USER_OBJ, 6, ~0u}, {ACL_USER, 4, 1000}, {ACL_GROUP_OBJ, 4, ~0u},
            {ACL_GROUP, 5, 50}, {ACL_MASK, 5, ~0u}, {ACL_OTHER, 0, ~0u}}),
       "u::rw-,u:1000:r--,g::r--,g:50:r-x,m::r-x,o::---"},
      {"system.posix_acl_access", acl({{0x40, 7, 0}}), nullptr},  // unknown tag
      {"system.posix_acl_access", le32(3), nullptr},               // unknown version
  };
  testutil::writeFile(dir_ + "/f", "x");
  sub_ = dir_;
  const std::string p = path("f");
  bool real = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "not decoded");
    fs_.xattrs["f"] = {{c.attr, c.raw}};
    std::string out;
    ASSERT_TRUE(read("f", &out).has_value());
    std::string want = std::string(c.attr) + "=";
    if (c.text != nullptr) {
      want += c.text;
    } else {
      want += "0x";
      appendHex(want, reinterpret_cast<const unsigned char*>(c.raw.data()), c.raw.size());
    }
    EXPECT_EQ(out, want);
    // Where the value can be set, libcap and libacl reading the file agree.
    fs_.xattrs.clear();
    if (!real || c.text == nullptr) continue;
    // EPERM turns off the comparison for all later cases. Any other error, such as a file system
    // without ACLs, skips just this case.
    if (::setxattr(p.c_str(), c.attr, c.raw.data(), c.raw.size(), 0) != 0) {
      real = errno != EPERM;  // unprivileged: the fake alone
      continue;
    }
    std::string oracle;
    if (std::string_view(c.attr) == kCapabilityName) {
      cap_t caps = cap_get_file(p.c_str());
      ASSERT_NE(caps, nullptr);
      char* t = cap_to_text(caps, nullptr);
      oracle = t;
      // cap_to_text leaves out the namespace's root id, so it is appended here in the form the
      // reader uses; 0 adds nothing.
      if (uid_t o = cap_get_nsowner(caps); o != 0) oracle += " rootid=" + std::to_string(o);
      cap_free(t);
      cap_free(caps);
    } else {
      acl_t a = acl_get_file(p.c_str(), ACL_TYPE_ACCESS);
      ASSERT_NE(a, nullptr);
      // Numeric ids keep the text independent of the host's user database.
      char* t = acl_to_any_text(a, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
      oracle = t;
      acl_free(t);
      acl_free(a);
    }
    // The fake's map is empty by now, so this read gets the value from the kernel.
    ASSERT_TRUE(read("f", &out).has_value());
    EXPECT_EQ(out, std::string(c.attr) + "=" + oracle);
    // A real attribute left on the file would be listed beside the next case's fake one.
    ASSERT_EQ(::removexattr(p.c_str(), c.attr), 0);
  }
}

}  // namespace
}  // namespace vk
