// The root half of the update against a staging directory laid out as the
// agent leaves it: a good request is installed (previous file kept as
// ".old", the order kept as the provenance record, the outcome written), and
// everything the staging directory can hold against it is refused with the
// installed file untouched. Run as any user: the files the step writes get
// the test's own ids.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/base/base64.h"
#include "platform/base/stages.h"
#include "provenance/provenance.h"
#include "selfupdate/staged.h"
#include "signing/ed25519_test_key.h"
#include "signing/signing.h"
#include "support/bytes.h"

namespace ostrel::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

const std::string kOld = "#!/bin/sh\necho 1.0.0\n";
const std::string kNew = "#!/bin/sh\necho 2.0.0\n";
constexpr std::int64_t kInstalledAt = 1'800'000'000;

std::string Sha256Of(const fs::path& p) {
  auto h = HashFile(p.string());
  return h ? h->substr(7) : "";
}

class StagedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"staging", "bin", "etc", "data"}) fs::create_directories(root / d);
    paths.staging_dir = (root / "staging").string();
    paths.installed = (root / "bin" / "ostrel-agent").string();
    paths.trusted_key = (root / "etc" / "guard_server.key").string();
    paths.applied = (root / "etc" / "update_applied").string();
    paths.result = (root / "etc" / "update_result.json").string();
    paths.record = (root / "data" / "guard_provenance.json").string();
    paths.pin = (root / "etc" / "guard_binary.pin").string();
    paths.refused = (root / "etc" / "update_refused.json").string();
    paths.installed_version = "1.0.0";
    paths.owner = ::getuid();
    paths.owner_group = ::getgid();
    paths.group = ::getgid();
    WriteFile(paths.installed, kOld);
    WriteFile(paths.trusted_key, EncodeBase64(dashboard.public_key()) + "\n");
    ASSERT_TRUE(RaiseApplied(paths, kInstalledAt));
  }

  // A signed update order for `content`, as the dashboard makes it.
  provenance::Record Order(std::int64_t timestamp, const std::string& content, const testing::TestKey& key,
                           const std::string& version = "2.0.0") const {
    WriteFile(root / "hash", content);
    provenance::Record r;
    r.Event = provenance::kUpdateEvent;
    r.CommandID = "cmd-" + std::to_string(timestamp);
    r.Timestamp = timestamp;
    r.Nonce = "n-" + std::to_string(timestamp);
    r.Payload = {{"version", version}, {"download_url", "https://dash.invalid/v2"}, {"sha256", Sha256Of(root / "hash")}};
    r.Signature = EncodeBase64(key.Sign(signing::String(r.Event, r.CommandID, r.Timestamp, r.Nonce, r.Payload)));
    return r;
  }

  // What the agent does: the checked download beside the request.
  void Stage(const provenance::Record& order, const std::string& content) {
    const fs::path downloaded = root / "staging" / "ostrel-agent-update-1";
    WriteFile(downloaded, content);
    ASSERT_TRUE(StageRequest(paths, downloaded.string(), order));
  }

  std::optional<Outcome> Reported(const provenance::Record& order) {
    auto got = ReadOutcome(paths, order.CommandID, order.Timestamp);
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }

  bool StagingEmpty() const { return fs::is_empty(root / "staging"); }

  testing::TempDir dir;
  fs::path root = dir.path();
  testing::TestKey dashboard;
  StagedPaths paths;
};

TEST_F(StagedUpdate, AGoodRequestIsInstalledRecordedAndReported) {
  const auto order = Order(kInstalledAt + 10, kNew, dashboard);
  Stage(order, kNew);
  auto out = ApplyStaged(paths);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->verdict, Verdict::kApplied) << out->error;

  EXPECT_EQ(ReadFile(paths.installed), kNew);
  EXPECT_EQ(ReadFile(paths.installed + ".old"), kOld);
  struct stat st {};
  ASSERT_EQ(::stat(paths.installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_nlink, 1u);
  // Only the two executables are left beside each other: no copy behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "bin")) ++entries;
  EXPECT_EQ(entries, 2u);
  EXPECT_TRUE(StagingEmpty());
  EXPECT_EQ(ReadFile(paths.applied), std::to_string(order.Timestamp) + "\n");
  // The pin now names the installed build: the guard trusts it even when the
  // service user deletes the record.
  EXPECT_EQ(ReadFile(paths.pin), Sha256Of(paths.installed) + "\n");

  // The record vouches for the installed file with the dashboard's key.
  auto rec = provenance::ReadRecord(paths.record);
  ASSERT_TRUE(rec && rec->found);
  EXPECT_TRUE(provenance::VerifyRecord(dashboard.public_key(), provenance::kUpdateEvent, Sha256Of(paths.installed),
                                       rec->record)
                  .ok);
  auto reported = Reported(order);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->verdict, Verdict::kApplied);
  EXPECT_EQ(reported->version, "2.0.0");
  EXPECT_TRUE(reported->record_error.empty());
  // Another order's outcome is not this one.
  EXPECT_FALSE(Reported(Order(kInstalledAt + 11, kNew, dashboard)));
}

// Each case leaves something in the staging directory; the step refuses it,
// reports it when the request could be read, and changes nothing installed.
TEST_F(StagedUpdate, EveryDoubtfulRequestIsRefusedAndNothingChanges) {
  testing::TestKey stranger;
  const fs::path staging = root / "staging";
  const fs::path outside = root / "outside";
  WriteFile(outside, kNew);
  struct Case {
    std::string name;
    std::function<provenance::Record()> prepare;  // stages a request; returns its order
    bool reported;                                // an outcome is written for it
    std::string says;                             // part of the outcome's or the error's text
    Verdict verdict = Verdict::kRefused;          // the reported verdict
  } cases[] = {
      {"replayed order",
       [&] {
         auto o = Order(kInstalledAt + 100, kNew, dashboard);
         Stage(o, kNew);
         EXPECT_EQ(ApplyStaged(paths)->verdict, Verdict::kApplied);
         WriteFile(paths.installed, kOld);  // as if the admin reinstalled the old build
         Stage(o, kNew);
         return o;
       },
       true, "is not newer than the last applied update"},
      {"older order", [&] { auto o = Order(kInstalledAt - 1, kNew, dashboard); Stage(o, kNew); return o; }, true,
       "is not newer than the last applied update"},
      {"signed by another key", [&] { auto o = Order(kInstalledAt + 200, kNew, stranger); Stage(o, kNew); return o; },
       true, "signature does not verify"},
      {"payload changed after signing",
       [&] {
         auto o = Order(kInstalledAt + 201, kNew, dashboard);
         o.Payload["download_url"] = "https://elsewhere.invalid/";
         Stage(o, kNew);
         return o;
       },
       true, "signature does not verify"},
      {"checksum mismatch",
       [&] { auto o = Order(kInstalledAt + 202, kNew, dashboard); Stage(o, kNew + "# tampered\n"); return o; }, true,
       "checksum mismatch"},
      {"staged file is a link",
       [&] {
         auto o = Order(kInstalledAt + 203, kNew, dashboard);
         Stage(o, kNew);
         fs::remove(staging / kStagedName);
         fs::create_symlink(outside, staging / kStagedName);
         return o;
       },
       true, "is not a plain file of its own"},
      {"staged file has a second name",
       [&] {
         auto o = Order(kInstalledAt + 204, kNew, dashboard);
         Stage(o, kNew);
         fs::remove(staging / kStagedName);
         fs::create_hard_link(outside, staging / kStagedName);
         return o;
       },
       true, "is not a plain file of its own"},
      {"request is a link",
       [&] {
         auto o = Order(kInstalledAt + 205, kNew, dashboard);
         Stage(o, kNew);
         fs::rename(staging / kRequestName, root / "request.json");
         fs::create_symlink(root / "request.json", staging / kRequestName);
         return o;
       },
       false, "is not a plain file of its own"},
      {"request too large",
       [&] {
         auto o = Order(kInstalledAt + 206, kNew, dashboard);
         Stage(o, kNew);
         WriteFile(staging / kRequestName, std::string(kMaxRequestBytes + 1, ' '));
         return o;
       },
       false, "is larger than"},
      {"request is a directory with something in it",
       [&] {
         auto o = Order(kInstalledAt + 210, kNew, dashboard);
         Stage(o, kNew);
         fs::remove(staging / kRequestName);
         fs::create_directories(staging / kRequestName / "inside");
         return o;
       },
       false, "request.json"},
      {"no trusted key",
       [&] {
         fs::rename(paths.trusted_key, root / "key.aside");
         auto o = Order(kInstalledAt + 207, kNew, dashboard);
         Stage(o, kNew);
         return o;
       },
       true, "no trusted dashboard key", Verdict::kNoKey},
      {"older version than installed",
       [&] { auto o = Order(kInstalledAt + 208, kNew, dashboard, "0.9.9"); Stage(o, kNew); return o; }, true,
       "older than the installed 1.0.0", Verdict::kOlder},
      // Refused after its copy once, the same signed request is refused at
      // once when it comes back, even with the right file beside it.
      {"request refused before",
       [&] {
         auto o = Order(kInstalledAt + 209, kNew, dashboard);
         Stage(o, kNew + "# tampered\n");
         EXPECT_EQ(ApplyStaged(paths)->verdict, Verdict::kRefused);
         Stage(o, kNew);
         return o;
       },
       true, "was refused before"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (fs::exists(root / "key.aside")) fs::rename(root / "key.aside", paths.trusted_key);
    const auto order = c.prepare();
    const std::string installed_before = ReadFile(paths.installed);
    const std::string applied_before = ReadFile(paths.applied);
    auto out = ApplyStaged(paths);
    std::string text;
    if (c.reported) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->verdict, c.verdict);
      auto reported = Reported(order);
      ASSERT_TRUE(reported);
      EXPECT_EQ(reported->verdict, c.verdict);
      text = reported->error;
    } else {
      ASSERT_FALSE(out);
      text = out.error().message();
    }
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(ReadFile(paths.installed), installed_before);
    EXPECT_EQ(ReadFile(paths.applied), applied_before);
    EXPECT_EQ(ReadFile(outside), kNew) << "a link's target is never touched";
    // A request is handled once: its name is gone (removed, or a directory
    // that could not be renamed aside), and so is the staged file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging / kRequestName))) << "a request is handled once";
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging / kStagedName)));
  }
}

// A staging directory replaced by a link (or another file) is refused and
// that name removed, so the request it shows no longer starts the step; what
// the link points at is left as it was.
TEST_F(StagedUpdate, AStagingDirectoryReachedThroughALinkIsRefusedAndRemoved) {
  const auto order = Order(kInstalledAt + 10, kNew, dashboard);
  Stage(order, kNew);
  fs::rename(root / "staging", root / "real-staging");
  fs::create_directory_symlink(root / "real-staging", root / "staging");
  auto out = ApplyStaged(paths);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("is not a directory of its own"), std::string::npos) << out.error().message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "staging")));
  EXPECT_EQ(ReadFile(paths.installed), kOld);
  EXPECT_FALSE(fs::exists(paths.result));
  EXPECT_TRUE(fs::exists(root / "real-staging" / kRequestName)) << "nothing is done through the link";
  EXPECT_TRUE(fs::exists(root / "real-staging" / kStagedName));
}

}  // namespace
}  // namespace ostrel::selfupdate
