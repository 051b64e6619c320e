/*
 * Exercises the guard from its small helpers up to the enforcer itself. The first tests call one
 * helper each, either on a table of inputs and expected results or on directories, links and
 * mounts that really exist, since device and inode numbers can't be made up. The last four share a
 * fixture that supplies provenance paths in a new temporary directory; they call newEnforcer and
 * judge it by the Status it reports. What those see depends on the build and the host: two of them
 * skip when no BPF object is embedded, and the last accepts an enforcing and a non-enforcing
 * result.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "guard/internal.h"
#include "support/catalog.h"
#include "support/temp_dir.h"

using namespace ostrel;
using namespace ostrel::guard;

TEST(GuardLPMKey, NormalisesAndRejects) {
  struct Case {
    std::string path;
    bool accepted;
    std::string stored;
  };
  // These two strings sit on either side of the length limit: 254 stored bytes are accepted, and a
  // single byte more is refused instead of being cut short.
  const std::string max_ok = "/" + std::string(252, 'a');   // 253 bytes + "/" = 254
  const std::string too_long = "/" + std::string(253, 'a');  // 254 bytes + "/" = 255
  const std::vector<Case> cases = {
      {"/srv/data", true, "/srv/data/"},
      {"/srv/data///", true, "/srv/data/"},
      {"/", true, "/"},
      {"//", true, "/"},
      {"/srv/./x//y", true, "/srv/./x//y/"},  // nothing else is normalised
      {max_ok, true, max_ok + "/"},
      {too_long, false, ""},
      {"/" + std::string(299, 'a'), false, ""},
      {"relative/dir", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    lpmKey key;
    ASSERT_EQ(newLPMKey(c.path, key), c.accepted) << c.path;
    // A refused path has no stored text to compare, so the key's contents matter for accepted rows
    // alone.
    if (!c.accepted) continue;
    // The prefix length counts bits, not bytes, and includes the added slash: "/srv/data/" has 10
    // bytes and gives 80.
    EXPECT_EQ(key.Prefixlen, c.stored.size() * 8) << c.path;
    // Building the string from a bare pointer stops at the first NUL, so this also requires a zero
    // byte in Data straight after the stored text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.Data.data())), c.stored);
    auto bytes = key.Bytes();
    // The two low bytes are enough for any accepted key: the longest gives 254 * 8 = 2032, or
    // 0x07F0, stored as F0 07.
    EXPECT_EQ(bytes[0] | bytes[1] << 8, static_cast<int>(c.stored.size() * 8));  // little-endian
    // The path starts at offset 4, right behind the four bytes of the prefix length.
    EXPECT_EQ(bytes[4], '/');
  }
}

TEST(GuardBPFEvent, DecodesRecords) {
  // Lays out a record by hand: four 32-bit words in the first 16 bytes, then the path. The words
  // 4242 and 1000 are the same in each record and must come back in each decoded Event.
  auto record = [](std::uint32_t op, std::uint32_t decision, const std::string& path) {
    // The zero fill also ends the path: whatever follows a shorter path stays NUL, so nothing has
    // to append a terminator.
    std::vector<std::uint8_t> r(kEventBytes, 0);
    const std::uint32_t head[4] = {4242, 1000, op, decision};
    std::memcpy(r.data(), head, sizeof head);  // x86-64 is little-endian like the kernel record
    // The copy is capped at kPathBytes, so a path that fills the field leaves no room for a NUL,
    // which is what the last row of the table needs.
    std::memcpy(r.data() + 16, path.data(), std::min(path.size(), kPathBytes));
    return r;
  };
  struct Case {
    std::uint32_t op, decision;
    std::string path;
    Event want;
  };
  const std::string full(256, 'p');  // no NUL at all: every byte is the path
  // Decision 2 reads as "deny", while 0 and 3 both read as "observed". Operation 7 has no name of
  // its own and becomes "unknown", yet its record still decodes with path and decision intact.
  const std::vector<Case> cases = {
      {1, 2, "/srv/data/a/b", {"unlinkat", "/srv/data/a/b", 4242, 1000, "deny"}},
      {2, 3, "/srv/data", {"rmdir", "/srv/data", 4242, 1000, "observed"}},
      {3, 0, "/", {"renameat", "/", 4242, 1000, "observed"}},
      {4, 2, "/srv/data/f", {"truncate", "/srv/data/f", 4242, 1000, "deny"}},
      {5, 2, "/srv/data/f", {"link", "/srv/data/f", 4242, 1000, "deny"}},
      {16, 2, "/srv/vault/f", {"open_write", "/srv/vault/f", 4242, 1000, "deny"}},
      {17, 2, "/srv/vault/f", {"write", "/srv/vault/f", 4242, 1000, "deny"}},
      {18, 2, "/srv/vault/f", {"mmap_write", "/srv/vault/f", 4242, 1000, "deny"}},
      {7, 2, "/x", {"unknown", "/x", 4242, 1000, "deny"}},
      {1, 3, full, {"unlinkat", full, 4242, 1000, "observed"}},
  };
  for (const auto& c : cases) {
    bpfEvent ev;
    auto r = record(c.op, c.decision, c.path);
    ASSERT_TRUE(DecodeBPFEvent(r, ev));
    EXPECT_EQ(ev.toEvent(), c.want) << c.op << " " << c.decision;
  }
  bpfEvent ev;
  // The contents are valid here, so the missing last byte is the one thing that can make the
  // decoder refuse the record.
  auto short_record = record(1, 2, "/x");
  short_record.resize(kEventBytes - 1);
  EXPECT_FALSE(DecodeBPFEvent(short_record, ev));
}

// The identities the kernel matches: each root as the kernel numbers its
// device, every directory above it, links resolved, missing paths skipped.
TEST(GuardProtectedIdentities, RootsAndTheirParents) {
  namespace fs = std::filesystem;
  const ostrel::testing::TempDir tmp("ids");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "a" / "b");
  fs::create_directory_symlink(dir / "a" / "b", dir / "link");
  // Computes the expected key independently of the code under test, from what stat reports. stat
  // follows links, so a path through a link yields the directory behind it.
  auto id = [](const fs::path& p) {
    struct stat st {};
    // An ASSERT can't be used here: it returns without a value, and this lambda has to return a
    // key.
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The device is split and packed again because user space and the kernel encode it
    // differently. In the kernel's form the minor number has the low 20 bits: device 8:1 becomes
    // (8 << 20) | 1 = 8388609.
    return rootKey{(static_cast<std::uint32_t>(major(st.st_dev)) << 20) | static_cast<std::uint32_t>(minor(st.st_dev)),
                   0, st.st_ino};
  };
  // Looks a key up by linear search and gives 0 when it is not there, the same 0 that marks an
  // absent path in the table.
  auto value_of = [](const auto& ids, const rootKey& k) -> int {
    for (const auto& [key, value] : ids) {
      if (key == k) return value;
    }
    return 0;
  };
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::pair<fs::path, int>> want;  // 0: absent
  };
  // The link row expects the target's own parent as an ancestor, so parents are taken after the
  // link is resolved. The last row shows that a missing path does not even bring in the existing
  // directory above it, and that relative and empty paths are passed over.
  const std::vector<Case> cases = {
      {{(dir / "a" / "b").string()}, {{dir / "a" / "b", kRootValue}, {dir / "a", kAncestorValue}, {dir, kAncestorValue}, {"/", kAncestorValue}}},
      {{(dir / "link").string()}, {{dir / "a" / "b", kRootValue}, {dir / "a", kAncestorValue}}},
      // A root above another stays a root, in either order.
      {{(dir / "a").string(), (dir / "a" / "b").string()}, {{dir / "a", kRootValue}, {dir / "a" / "b", kRootValue}}},
      {{(dir / "a" / "b").string(), (dir / "a").string()}, {{dir / "a", kRootValue}, {dir / "a" / "b", kRootValue}}},
      {{(dir / "missing").string(), "relative/a", ""}, {{dir, 0}, {dir / "a", 0}}},
  };
  for (const auto& c : cases) {
    auto ids = protectedIdentities(c.paths);
    // Holds for the row with missing, relative and empty paths too: they are dropped without being
    // listed as unresolved.
    EXPECT_TRUE(ids.Unresolved.empty()) << c.paths[0];
    for (const auto& [path, value] : c.want) {
      EXPECT_EQ(value_of(ids.Entries, id(path)), value) << c.paths[0] << " " << path;
    }
  }
}

// The device the kernel compares is the one of the mount, as mountinfo shows
// it: for every mount of this process, a directory in it gets that number.
TEST(GuardProtectedIdentities, DeviceOfTheMount) {
  std::ifstream in("/proc/self/mountinfo");
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, devs, root, point;
    // The leading fields of a mountinfo line are the mount ID, the parent's ID, major:minor, the
    // directory of the filesystem that forms the root of the mount, and the mount point.
    f >> id >> parent >> devs >> root >> point;
    // Leaves out mounts of a subdirectory, and mount points that mountinfo writes with an octal
    // escape, such as \040 for a space, which would have to be decoded before use as a path.
    if (root != "/" || point.find("\\") != std::string::npos) continue;
    unsigned maj = 0, min = 0;
    ASSERT_EQ(std::sscanf(devs.c_str(), "%u:%u", &maj, &min), 2) << line;
    mountDevices devices;
    auto dev = devices.Of(point);
    if (!dev) continue;  // hidden by a later mount, or not searchable
    struct statx stx {};
    ASSERT_EQ(::statx(AT_FDCWD, point.c_str(), 0, STATX_MNT_ID, &stx), 0);
    // Two mounts can share one mount point, and a lookup by path reaches the upper one. Comparing
    // mount IDs keeps the line of the covered mount from being checked against the wrong device.
    if (std::to_string(stx.stx_mnt_id) != id) continue;  // another mount on top
    EXPECT_EQ(*dev, (maj << 20) | min) << line;
    ++checked;
  }
  // Without this the test would pass even if the loop had skipped each line.
  EXPECT_GT(checked, 0);
}

// The texts whose rename is refused: every directory above each path.
TEST(GuardAncestorTexts, EveryDirectoryAbove) {
  // Shared ancestors once; a trailing "/" is not a directory of its own.
  EXPECT_EQ(ancestorTexts({"/srv/a/b", "/srv/c/d//", "/x", "relative/y", ""}),
            (std::vector<std::string>{"/srv/", "/srv/a/", "/srv/c/"}));
}

// Files with a second name, found below the roots: each once, whichever name
// the walk meets first; files with one name and directories are left out.
TEST(GuardLinkedFiles, SecondNamesAnywhere) {
  namespace fs = std::filesystem;
  const ostrel::testing::TempDir tmp("linked");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "tree" / "sub");
  // The unnamed stream is closed at the end of the statement, so the file exists with its contents
  // before the hard links below are made.
  std::ofstream(dir / "tree" / "single") << "x";
  std::ofstream(dir / "tree" / "sub" / "shared") << "x";
  std::ofstream(dir / "tree" / "twice") << "x";
  // This second name lies outside the scanned tree, so the walk meets the file once and can know
  // of the other name only from the link count.
  fs::create_hard_link(dir / "tree" / "sub" / "shared", dir / "outside");
  // Here both names lie inside the tree, and the file must still be reported once.
  fs::create_hard_link(dir / "tree" / "twice", dir / "tree" / "twice-2");
  auto found = linkedFiles({(dir / "tree").string()}, 100);
  std::vector<std::string> names;
  for (const auto& f : found) names.push_back(fs::path(f.Path).filename().string());
  // The order of a directory walk is not fixed; sorting makes the index checks below stable.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "shared");
  EXPECT_TRUE(names[1] == "twice" || names[1] == "twice-2") << names[1];
  struct stat st {};
  // Both names lead to one inode, so the number read through "outside" must turn up in the entry
  // found as "shared".
  ASSERT_EQ(::stat((dir / "outside").c_str(), &st), 0);
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const linkedFile& f) { return f.Key.Ino == st.st_ino; }));
  // The second argument caps the result: two files qualify, and a cap of 1 returns one of them
  // instead of failing.
  EXPECT_EQ(linkedFiles({(dir / "tree").string()}, 1).size(), 1u);
  EXPECT_TRUE(linkedFiles({(dir / "missing").string()}, 100).empty());
}

// Gives each test its own directory and provenance paths. googletest builds a new fixture object
// per test, so a pin written by one test is not seen by another.
class GuardEnforcerChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values fill ProvenancePaths by position, with the pin first. The three files in the
    // temporary directory do not exist until a test writes them; the last path is the running test
    // binary itself.
    paths_ = {(dir_ / "pin").string(), (dir_ / "record.json").string(), (dir_ / "key").string(), "/proc/self/exe"};
  }
  ostrel::testing::TempDir dir_{"enf"};
  ProvenancePaths paths_;
};

TEST_F(GuardEnforcerChoice, EmptyObjectIsNotBuilt) {
  auto e = newEnforcer(log::Logger(), {}, paths_);
  const Status s = e->Status();
  EXPECT_EQ(s, (Status{false, "none", "not_built", "eBPF object not built (fail-open)"}));
  // Accepting a "block" policy without enforcing it is part of failing open: the caller gets
  // success and has to read Status to learn that nothing is blocked.
  EXPECT_TRUE(e->Apply(SetPolicy{std::nullopt, "block"}));
  EXPECT_TRUE(e->Close());
}

TEST_F(GuardEnforcerChoice, ProvenanceRefusalLoadsNothing) {
  // The pin must be on disk before newEnforcer runs, because the check against the running binary
  // happens in there.
  std::ofstream(paths_.pin) << std::string(64, '0') << "\n";
  auto e = newEnforcer(log::Logger(), EmbeddedObject(), paths_);
  const Status s = e->Status();
  EXPECT_FALSE(s.Enforcing);
  EXPECT_EQ(s.Mechanism, "none");
  // The skip comes after the two checks that hold for any build. An empty object is reported as
  // "not_built", so the reason and detail below apply only when there is a program to refuse.
  if (EmbeddedObject().empty()) GTEST_SKIP() << "the LSM program was not built";
  EXPECT_EQ(s.Reason, "load_failed");
  EXPECT_EQ(s.Detail,
            "binary provenance check failed: running binary does not match the installed pin — refusing to elevate");
}

TEST_F(GuardEnforcerChoice, EmbeddedObjectIsABPFELF) {
  auto obj = EmbeddedObject();
  if (obj.empty()) GTEST_SKIP() << "the LSM program was not built";
  // A 64-bit ELF header is 64 bytes long, so this bound also covers the reads at offsets 18 and 19
  // below. It has to be an ASSERT to stop the test before them.
  ASSERT_GT(obj.size(), 64u);
  // The literal is split because E is a hexadecimal digit: written in one piece, the escape would
  // read on as \x7fE.
  EXPECT_EQ(std::memcmp(obj.data(), "\x7f" "ELF", 4), 0);
  // The field is two little-endian bytes, F7 and 00, which make 247.
  EXPECT_EQ(obj[18] | obj[19] << 8, 247);  // e_machine EM_BPF
}

TEST_F(GuardEnforcerChoice, NeverFails) {
  // Whatever this kernel allows, an enforcer comes back and tells its state:
  // on a host that refuses BPF LSM programs, the kernel's reason.
  auto e = newEnforcer(log::Logger(), EmbeddedObject(), paths_);
  const Status s = e->Status();
  if (s.Enforcing) {
    EXPECT_EQ(s.Mechanism, "ebpf_lsm");
    // An empty list is not the same as the absent one used for the empty object: the policy is
    // present and names no path.
    EXPECT_TRUE(e->Apply(SetPolicy{std::vector<std::string>{}, "monitor"}));
  } else {
    // The reason varies with the host, so the test asks only that there is one.
    EXPECT_FALSE(s.Reason.empty());
    EXPECT_FALSE(s.Detail.empty());
  }
  EXPECT_TRUE(e->Close());
}
