// Self-update steps against the development dashboard serving a new
// executable (a small script that prints its version).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/base/stages.h"
#include "selfupdate/internal.h"
#include "selfupdate/selfupdate.h"
#include "support/bytes.h"
#include "support/devdash.h"
#include "support/fake_clients.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using testing::Devdash;
using testing::ReadAll;
using testing::TempDir;

// A runnable script, so one constant serves both checks: its bytes are compared after the
// download, and running it prints the 2.0.0 that VerifyVersion looks for.
const std::string kNewBinary = "#!/bin/sh\necho 2.0.0\n";

// Cuts the first seven characters off HashFile's result, leaving the bare digest that
// VerifyChecksum takes. A file that cannot be hashed gives an empty string, so the failure shows
// in the caller's comparison.
std::string Sha256(const std::string& path) {
  auto h = HashFile(path);
  return h ? h->substr(7) : "";
}

// Lists one level only, under whatever names the files have, so a forgotten temporary file shows
// up too. A set, because directory_iterator promises no order.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class SelfUpdate : public ::testing::Test {
 protected:
  // The server starts once for the suite, so the tests share it; `bin` belongs to the fixture
  // object and is new for each test.
  static void SetUpTestSuite() { dash_ = new Devdash(); }
  static void TearDownTestSuite() {
    delete dash_;
    dash_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server that
  // is not there.
  void SetUp() override { ASSERT_TRUE(dash_->ok()) << "devdash did not start (npm ci in tools/devdash?)"; }
  static Devdash* dash_;
  TempDir bin;
};
Devdash* SelfUpdate::dash_ = nullptr;

TEST_F(SelfUpdate, DownloadsVerifiesAndRunsTheNewExecutable) {
  const std::string url = dash_->Publish("good", kNewBinary);
  auto path = selfupdate::Download({}, url, bin.path().string());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(fs::path(*path).parent_path(), bin.path());
  EXPECT_TRUE(fs::path(*path).filename().string().starts_with("ostrel-agent-update-"));
  EXPECT_EQ(ReadAll(*path), kNewBinary);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so this also proves
  // that none of them is set. VerifyVersion below needs the execute bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  std::string upper = Sha256(*path);
  // An order may spell the digest in capitals. The cast to unsigned char is needed because toupper
  // is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(selfupdate::VerifyChecksum(*path, upper));
  EXPECT_TRUE(selfupdate::VerifyVersion(*path, "2.0.0"));
}

TEST_F(SelfUpdate, FailedDownloadsLeaveNoFile) {
  const std::string big(300000, 'x');
  struct Case {
    std::string name;
    std::string query;
    // For "short" just the prefix is fixed, which leaves the wording after it free.
    std::string want;  // the error text starts so
  } cases[] = {
      {"absent-release", "", "download: unexpected status 404"},
      {"moved-nowhere", "?redirect=/releases/absent-release", "download: unexpected status 404"},
      {"short", "?truncate_at=1000", "download: "},
  };
  dash_->Publish("good", kNewBinary);
  for (const Case& c : cases) {
    std::string url = dash_->api() + "/releases/" + c.name;
    // "absent-release" is never published, so its address is put together by hand. "moved-nowhere"
    // redirects to that same name: its 404 is the answer of the last hop, not of the first.
    if (c.name != "absent-release") url = dash_->Publish(c.name, big, c.query);
    auto got = selfupdate::Download({}, url, bin.path().string());
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.name << ": " << got.error().message();
    EXPECT_TRUE(Names(bin.path()).empty()) << c.name;
  }
  // Nowhere to write the file; nothing answering.
  auto nodir = selfupdate::Download({}, dash_->Publish("good", kNewBinary), (bin / "missing").string());
  ASSERT_FALSE(nodir);
  EXPECT_TRUE(nodir.error().message().starts_with("download: ")) << nodir.error().message();
  auto refused = selfupdate::Download({}, "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/x",
                                      bin.path().string());
  ASSERT_FALSE(refused);
  // Covers the call before as well: had Download created the "missing" directory, its name would
  // be listed here.
  EXPECT_TRUE(Names(bin.path()).empty());
}

// A release may be served from elsewhere: up to five redirects are followed,
// a sixth is refused (the checksum of the signed order still guards the file).
TEST_F(SelfUpdate, ReleasesBehindRedirectsDownloadUpToFiveHops) {
  dash_->Publish("hop0", kNewBinary);
  for (int i = 1; i <= 6; ++i) {
    // Each hop points to the one below, so hopN takes exactly N redirects to reach the file at
    // hop0: five from hop5, six from hop6. The body "moved" differs from the file, so saving a
    // redirect's own body would be noticed.
    dash_->Publish("hop" + std::to_string(i), "moved", "?redirect=/releases/hop" + std::to_string(i - 1));
  }
  auto five = selfupdate::Download({}, dash_->api() + "/releases/hop5", bin.path().string());
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(ReadAll(*five), kNewBinary);
  // Removed so that the empty listing at the end speaks for the sixth hop alone.
  fs::remove(*five);

  auto six = selfupdate::Download({}, dash_->api() + "/releases/hop6", bin.path().string());
  ASSERT_FALSE(six);
  EXPECT_TRUE(six.error().message().starts_with("download: ")) << six.error().message();
  EXPECT_NE(six.error().message().find("more than 5 redirects"), std::string::npos) << six.error().message();
  EXPECT_TRUE(Names(bin.path()).empty());
}

TEST_F(SelfUpdate, ChecksumAndVersionMismatchesNameBothValues) {
  const auto file = bin / "new";
  testing::WriteScript(bin.path(), "new", "echo 1.9.9\n");
  // As long as a real SHA-256 in hex, so it fails by its value and not by its length.
  const std::string wrong(64, 'a');
  auto sum = selfupdate::VerifyChecksum(file.string(), wrong);
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().message(),
            "checksum mismatch (expected " + wrong + ", got " + Sha256(file.string()) + ")");
  auto missing = selfupdate::VerifyChecksum((bin / "absent").string(), wrong);
  ASSERT_FALSE(missing);
  // With the colon this prefix cannot match "checksum mismatch", so an unreadable file is told
  // apart from a wrong one.
  EXPECT_TRUE(missing.error().message().starts_with("checksum: "));

  auto version = selfupdate::VerifyVersion(file.string(), "2.0.0");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), "version mismatch (expected 2.0.0, got 1.9.9)");
  // Case matters; surrounding white space does not.
  testing::WriteScript(bin.path(), "padded", "printf '  2.0.0-RC1 \\n\\n'\n");
  EXPECT_TRUE(selfupdate::VerifyVersion((bin / "padded").string(), "2.0.0-RC1"));
  EXPECT_FALSE(selfupdate::VerifyVersion((bin / "padded").string(), "2.0.0-rc1"));
}

TEST_F(SelfUpdate, AVersionCommandThatFailsOrHangsIsAnError) {
  testing::WriteScript(bin.path(), "fails", "echo 2.0.0\nexit 3\n");
  auto failed = selfupdate::VerifyVersion((bin / "fails").string(), "2.0.0");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("version check: ")) << failed.error().message();

  // It prints the right version, then never ends: killed at the limit.
  testing::WriteScript(bin.path(), "hangs", "echo 2.0.0\nsleep 600\n");
  // The internal form takes the limit as an argument: half a second here against a script that
  // sleeps 600 seconds.
  auto hung = selfupdate::internal::VerifyVersionWithin((bin / "hangs").string(), "2.0.0",
                                                         std::chrono::milliseconds(500));
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().message().starts_with("version check: ")) << hung.error().message();

  // A stream creates the file without execute bits, and without one even root cannot run it.
  std::ofstream(bin / "not-executable") << "data";
  EXPECT_FALSE(selfupdate::VerifyVersion((bin / "not-executable").string(), "2.0.0"));
}

TEST_F(SelfUpdate, ApplySwapsKeepsTheOldFileAndRollsBack) {
  const std::string installed = (bin / "ostrel-agent").string();
  auto put = [&](const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // Apply gets the path.
    std::ofstream(bin / name) << text;
    return (bin / name).string();
  };

  // Nothing installed yet: a plain rename, no backup.
  ASSERT_TRUE(selfupdate::Apply(installed, put("v1", "one")));
  EXPECT_EQ(ReadAll(installed), "one");
  EXPECT_FALSE(fs::exists(installed + ".old"));

  ASSERT_TRUE(selfupdate::Apply(installed, put("v2", "two")));
  EXPECT_EQ(ReadAll(installed), "two");
  EXPECT_EQ(ReadAll(installed + ".old"), "one");
  // A second swap replaces the older backup.
  ASSERT_TRUE(selfupdate::Apply(installed, put("v3", "three")));
  EXPECT_EQ(ReadAll(installed), "three");
  EXPECT_EQ(ReadAll(installed + ".old"), "two");
  // The exact set shows that v1 to v3 were moved, not copied, and that just one backup is kept.
  EXPECT_EQ(Names(bin.path()), (std::set<std::string>{"ostrel-agent", "ostrel-agent.old"}));

  // The new file cannot be moved into place: the previous one comes back.
  auto gone = selfupdate::Apply(installed, (bin / "vanished").string());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("replacing the binary: ")) << gone.error().message();
  EXPECT_EQ(ReadAll(installed), "three");

  // The backup cannot be made (a non-empty directory holds its name):
  // nothing changes, the new file stays where it is.
  fs::remove(installed + ".old");
  // The entry inside matters: an empty directory could simply be removed to make room for the
  // backup.
  fs::create_directories(installed + ".old/keep");
  const std::string v4 = put("v4", "four");
  auto blocked = selfupdate::Apply(installed, v4);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("replacing the binary: "));
  EXPECT_EQ(ReadAll(installed), "three");
  EXPECT_EQ(ReadAll(v4), "four");
}

}  // namespace
}  // namespace ostrel
