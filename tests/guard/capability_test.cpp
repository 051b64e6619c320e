/*
 * Checks how the kernel files of a host turn into a verdict on eBPF LSM blocking, and how that
 * verdict is printed. Most tests write a few files under a temporary root and run Detect on it, so
 * one machine can play an old kernel, a missing BTF file or an unusual LSM list. Others fill a
 * Capability by hand to reach the output for a system that is not Linux. The expected status texts
 * are compared literally, so a change of wording or spacing in the formatter has to be repeated
 * here.
 */
#include "guard/capability.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/catalog.h"
#include "support/temp_dir.h"

namespace ostrel::guard {
namespace {

namespace fs = std::filesystem;

// A fake host: the kernel files Detect reads, under a temporary root.
class FakeHost {
 public:

  FakeHost& Release(const std::string& text) { return Put("/proc/sys/kernel/osrelease", text); }
  FakeHost& LSM(const std::string& text) { return Put("/sys/kernel/security/lsm", text); }
  FakeHost& AppArmor(const std::string& text) {
    return Put("/sys/module/apparmor/parameters/enabled", text);
  }
  FakeHost& BTF() { return Put("/sys/kernel/btf/vmlinux", "\x9f\xeb"); }
  FakeHost& Put(const std::string& path, const std::string& text) {
    // Plain string concatenation on purpose: the paths start with "/", and fs::path's operator/
    // would drop the root and point at the real file.
    fs::path p = root_ + path;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return *this;
  }
  const std::string& root() const { return root_; }

 private:
  ostrel::testing::TempDir tmp_{"ostrel-capability-test"};
  // Built from tmp_, so the two members must keep this order.
  std::string root_ = tmp_.str();
};

// The first two dot-separated parts are read independently. Digits count up to the first other
// character, so "7-rc1" gives 7; a part with no leading digits, or one too large for the number,
// gives 0 without spoiling its neighbour, as "v6.2" gives 0 and 2. The release text itself loses
// only its surrounding white space.
TEST(Capability, KernelReleaseParsing) {
  struct Case {
    const char* text;
    const char* release;
    int major, minor;
  } cases[] = {
      {"6.8.0-45-generic\n", "6.8.0-45-generic", 6, 8},
      {"5.7-rc1", "5.7-rc1", 5, 7},
      {"  6.1\n", "6.1", 6, 1},
      {"6", "6", 6, 0},
      {"6.x.1", "6.x.1", 6, 0},
      {"v6.2", "v6.2", 0, 2},
      {"", "", 0, 0},
      {"99999999999999999999.3", "99999999999999999999.3", 0, 3},
      {"4.19.0.1.2", "4.19.0.1.2", 4, 19},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.Release(c.text);
    KernelVersion v = kernelVersion(host.root());
    EXPECT_EQ(v.release, c.release) << c.text;
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
  }
}

// Blocking needs a kernel of at least 5.7, an LSM entry that is exactly "bpf", and BTF. Each
// refused row lacks just one of these, so a failure names the check that broke. The 4.20 row
// guards the comparison order: 20 exceeds 7, but the lower major version must decide.
TEST(Capability, BlockingNeedsEveryPiece) {
  struct Case {
    const char* name;
    // Without a value the file is not created at all, which differs from a file with empty text.
    std::optional<std::string> release;
    std::optional<std::string> lsm;
    bool btf;
    bool want;
  } cases[] = {
      {"5.6.19 is too old", "5.6.19", "lockdown,capability,bpf", true, false},
      {"5.7.0 is enough", "5.7.0", "lockdown,capability,bpf", true, true},
      {"6.1", "6.1\n", "lockdown,capability,bpf\n", true, true},
      {"4.20 is older than 5.7", "4.20", "bpf", true, false},
      {"no BTF", "6.1", "bpf", false, false},
      {"bpf not active", "6.1", "lockdown,capability,landlock", true, false},
      {"'bpf ' is not bpf", "6.1", "lockdown,bpf ,yama", true, false},
      {"unreadable release", std::nullopt, "bpf", true, false},
      {"unreadable LSM list", "6.1", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    FakeHost host;
    if (c.release) host.Release(*c.release);
    if (c.lsm) host.LSM(*c.lsm);
    if (c.btf) host.BTF();
    Capability cap = Detect(host.root());
    EXPECT_EQ(cap.OS, "linux");
    EXPECT_EQ(cap.BlockAvailable(), c.want) << c.name;
    EXPECT_EQ(cap.EBPFBlockAvailable(), c.want) << c.name;
    EXPECT_EQ(cap.Mechanism(), c.want ? "ebpf_lsm" : "none") << c.name;
  }
}

TEST(Capability, LSMListAndAppArmor) {
  FakeHost host;
  // Only the line's end is trimmed, not the single names: "bpf " keeps its space and so does not
  // count as bpf. No release file is written, hence the empty release and major version 0 below.
  host.LSM("lockdown,capability,bpf ,apparmor\n").AppArmor("Y\n").BTF();
  Capability cap = Detect(host.root());
  EXPECT_EQ(cap.LSMs, (std::vector<std::string>{"lockdown", "capability", "bpf ", "apparmor"}));
  EXPECT_FALSE(cap.BPFLSMActive);
  EXPECT_TRUE(cap.AppArmorEnabled);
  EXPECT_TRUE(cap.BTFAvailable);
  EXPECT_EQ(cap.KernelRelease, "");
  EXPECT_EQ(cap.KernelMajor, 0);

  // AppArmor counts as enabled only when it is in the LSM list and its module parameter says Y;
  // the next three hosts each break one half of that.
  FakeHost off;
  off.LSM("apparmor").AppArmor("N");
  EXPECT_FALSE(Detect(off.root()).AppArmorEnabled);
  FakeHost not_listed;  // the module says Y but AppArmor is not an active LSM
  not_listed.LSM("bpf").AppArmor("Y");
  EXPECT_FALSE(Detect(not_listed.root()).AppArmorEnabled);
  FakeHost unreadable;
  unreadable.LSM("apparmor");
  EXPECT_FALSE(Detect(unreadable.root()).AppArmorEnabled);
  // A list of white space alone must give no entries, not one empty name.
  FakeHost blank;
  blank.LSM(" \n");
  EXPECT_TRUE(Detect(blank.root()).LSMs.empty());
}

// The Capability is filled by hand, so the detail text is tested apart from detection. For a
// system other than Linux the kernel fields, still set here, must not appear.
TEST(Capability, UnsupportedHostDetail) {
  Capability cap;
  cap.OS = "linux";
  cap.KernelRelease = "5.6.19";
  cap.LSMs = {"lockdown", "capability"};
  cap.BTFAvailable = true;
  EXPECT_EQ(unsupportedHostDetail(cap), "kernel=5.6.19 bpf_lsm=false btf=true lsm=lockdown,capability");
  cap.OS = "darwin";
  EXPECT_EQ(unsupportedHostDetail(cap), "OS darwin: eBPF LSM is Linux-only");
}

// @LIST@ marks where the suggested LSM list goes.
const char* kRemediation =
    "\n"
    "To enable blocking (eBPF LSM), the server administrator must:\n"
    "  1. check the currently active LSMs:\n"
    "     cat /sys/kernel/security/lsm\n"
    "  2. add 'bpf' to the LSM list in /etc/default/grub (GRUB_CMDLINE_LINUX):\n"
    "     GRUB_CMDLINE_LINUX=\"... lsm=@LIST@\"\n"
    "  3. sudo update-grub\n"
    "  4. sudo reboot\n"
    "\n"
    "This requires a reboot and root privileges; the agent cannot do it itself.\n";

std::string Remediation(const std::string& list) {
  std::string text = kRemediation;
  // 6 is the length of "@LIST@"; with the list "bpf" the line reads lsm=bpf. If the marker were
  // missing, find would return npos and replace would throw.
  text.replace(text.find("@LIST@"), 6, list);
  return text;
}

TEST(SafetyStatus, Kernel56PrintsRemediation) {
  FakeHost host;
  // BTF and the bpf entry are present, so the release alone turns blocking off.
  host.Release("5.6.19\n").LSM("lockdown,capability,bpf").BTF();
  EXPECT_EQ(FormatSafetyStatus(Detect(host.root())),
            "Dararu Dovad — compatibility\n"
            "\n"
            "Operating system : linux\n"
            "Kernel           : 5.6.19\n"
            "Active LSMs      : lockdown,capability,bpf\n"
            "BTF              : available\n"
            "Blocking         : NOT available on this host\n" +
                Remediation("lockdown,capability,bpf,bpf"));
}

// Differs from the 5.6.19 host only in the release, and the text must end at the Blocking line
// with no instructions after it.
TEST(SafetyStatus, Kernel57IsAvailable) {
  FakeHost host;
  host.Release("5.7.0").LSM("lockdown,capability,bpf").BTF();
  EXPECT_EQ(FormatSafetyStatus(Detect(host.root())),
            "Dararu Dovad — compatibility\n"
            "\n"
            "Operating system : linux\n"
            "Kernel           : 5.7.0\n"
            "Active LSMs      : lockdown,capability,bpf\n"
            "BTF              : available\n"
            "Blocking         : available (ebpf_lsm)\n");
}

TEST(SafetyStatus, EmptyHostAndAppArmorNote) {
  // With no files at all, unknown values print as a dash and the suggested list is "bpf" without a
  // leading comma.
  FakeHost empty;
  EXPECT_EQ(FormatSafetyStatus(Detect(empty.root())),
            "Dararu Dovad — compatibility\n"
            "\n"
            "Operating system : linux\n"
            "Kernel           : —\n"
            "Active LSMs      : —\n"
            "BTF              : missing\n"
            "Blocking         : NOT available on this host\n" +
                Remediation("bpf"));

  FakeHost apparmor;
  apparmor.Release("6.1.0").LSM("lockdown,capability,yama,apparmor").AppArmor("Y");
  std::string text = FormatSafetyStatus(Detect(apparmor.root()));
  // Only the tail is checked: the note must come last, directly after the instructions.
  EXPECT_TRUE(text.ends_with(Remediation("lockdown,capability,yama,apparmor,bpf") +
                             "Note: AppArmor is active here (a possible future fallback).\n"))
      << text;
}

// The kernel, LSM and BTF lines and the GRUB instructions are all left out here, since they apply
// to Linux only.
TEST(SafetyStatus, NotLinux) {
  Capability cap;
  cap.OS = "darwin";
  EXPECT_EQ(FormatSafetyStatus(cap),
            "Dararu Dovad — compatibility\n"
            "\n"
            "Operating system : darwin\n"
            "Blocking         : NOT available on this host\n"
            "Dararu Dovad blocking is only supported on Linux for now.\n");
}

TEST(SafetyStatus, PrintsToTheGivenStream) {
  Capability cap;
  cap.OS = "darwin";
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  printSafetyStatus(cap, f);
  // Needed between writing and reading the same stream, and it moves back to the first byte.
  std::rewind(f);
  // Holds at most 511 bytes of text; longer output would be cut and fail the comparison.
  char buf[512] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), FormatSafetyStatus(cap));
}

// Reads the real machine, so it asserts only what holds on any Linux host and says nothing about
// blocking.
TEST(Capability, RealHostDoesNotFail) {
  Capability cap = Detect();
  EXPECT_EQ(cap.OS, "linux");
  EXPECT_GT(cap.KernelMajor, 0);  // /proc is always there on Linux
}

}  // namespace
}  // namespace ostrel::guard
