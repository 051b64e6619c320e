#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "agentcmd/dispatcher.h"
#include "identity/identity.h"
#include "platform/base/fs.h"
#include "platform/base/stages.h"
#include "resilience/resilience.h"
#include "storage/storage.h"
#include "support/catalog.h"
#include "support/log_capture.h"
#include "support/order_agent.h"
#include "support/order_signer.h"
#include "support/temp_dir.h"
#include "zip/zip.h"

namespace ostrel {
namespace {

namespace sfs = std::filesystem;

// 12 MiB that no compressor can shrink: bigger than the 8 MiB disk.
void WriteNoise(const sfs::path& path, std::size_t bytes) {
  std::mt19937_64 rng(42);
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(8192);
  for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

bool Empty(const sfs::path& dir) { return !sfs::exists(dir) || sfs::is_empty(dir); }

// The agent's data directory, temporary directory included, on an 8 MiB tmpfs.
class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_EQ(::mount("tmpfs", disk_.str().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700"), 0)
        << std::strerror(errno);
    mounted_ = true;
    cfg_.IdentityDir = (disk_ / "data").string();
    ASSERT_TRUE(fs::MkdirAll(cfg_.IdentityDir, 0700));
  }
  void TearDown() override {
    if (mounted_) ::umount2(disk_.str().c_str(), MNT_DETACH);
  }
  sfs::path Tmp() const { return cfg_.TempDir(); }

  testing::TempDir disk_{"ostrel-small-disk"};
  testing::TempDir outside_{"ostrel-outside"};
  bool mounted_ = false;
  config::AgentConfig cfg_;
};

TEST_F(SmallDisk, ABackupThatFillsTheTemporaryDirectoryFailsClearlyAndKeepsItsMarker) {
  ASSERT_TRUE(identity::GenerateCommKey(cfg_.IdentityDir));
  const sfs::path source = outside_ / "site";
  sfs::create_directories(source);
  WriteNoise(source / "video.bin", 12u << 20);

  // The final event is not acknowledged: its marker must keep it, written
  // on the disk the backup filled.
  auto channel = std::make_shared<testing::RecordingChannel>();
  channel->refuse.insert("backup_failed");
  auto sink = std::make_shared<testing::MemorySink>();
  testing::Signer signer;
  std::stop_source stop;
  auto d = agentcmd::NewDispatcher(std::make_shared<const config::AgentConfig>(cfg_), channel, signer.PublicKey(),
                                   log::Logger(sink, log::Level::Debug), nullptr, nullptr, stop.get_token());
  d->orders().RunOrdersInline(true);
  channel->Deliver("run_backup", signer.Envelope("run_backup",
                                                 {{"backup_id", 7},
                                                  {"folder_source", {{"path", source.string()}}},
                                                  {"compression", "zstd"},
                                                  {"encryption", false}},
                                                 "n-1"));

  // The failure names the directory and the space there.
  const auto pushed = channel->Take();
  auto failed = std::find_if(pushed.begin(), pushed.end(), [](const auto& p) { return p.first == "backup_failed"; });
  ASSERT_NE(failed, pushed.end());
  const std::string error = failed->second["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("backup: the disk holding " + Tmp().string() + " ran out of space after ")) << error;
  EXPECT_NE(error.find("MiB free once the partial file was removed"), std::string::npos) << error;
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  // No partial file is left ...
  EXPECT_TRUE(Empty(Tmp()));
  // ... so the marker could keep the unacknowledged final event.
  auto pending = resilience::Tracker(resilience::Tracker::DirOf(cfg_.IdentityDir)).Pending();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].FinalEvent, "backup_failed");
  EXPECT_EQ(nlohmann::json::parse((*pending)[0].FinalPayload)["error"], error);

  // The log warned before the backup started, with both figures, and has the failure.
  const auto lines = sink->Snapshot();
  auto warned = std::find_if(lines.begin(), lines.end(), [](const nlohmann::json& l) {
    return l["msg"].get<std::string>().starts_with("the temporary directory has less free space");
  });
  ASSERT_NE(warned, lines.end());
  EXPECT_EQ((*warned)["directory"], Tmp().string());
  EXPECT_EQ((*warned)["estimate_bytes"], 12 << 20);
  EXPECT_LT((*warned)["free_bytes"].get<std::int64_t>(), 8 << 20);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const nlohmann::json& l) { return l.value("error", "") == error; }));
  stop.request_stop();
}

// The restore's two files in the temporary directory: the fetched backup
// and, for a database, the plain dump.
class LocalStore final : public storage::Store {
 public:
  explicit LocalStore(sfs::path file) : file_(std::move(file)) {}
  Result<std::vector<catalog::Entry>> List(std::stop_token, const catalog::Filter&) const override { return {}; }
  Result<catalog::Entry> Find(std::stop_token, std::int64_t) const override { return Fail("unused"); }
  // Copies the file as a download writes it, chunk by chunk; computes no
  // digest (the restore hashes the file itself when it has a checksum).
  Result<std::string> Fetch(std::stop_token, const catalog::Entry&, const std::string& path) const override {
    auto in = fs::OpenFile(file_.string(), O_RDONLY, 0);
    if (!in) return Fail(in.error());
    auto out = fs::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!out) return Fail(out.error());
    FdReader r(in->get(), file_.string());
    FdWriter w(out->get(), path);
    if (auto copied = Copy(r, w); !copied) return Fail(copied.error());
    return std::string();
  }

 private:
  sfs::path file_;
};

TEST_F(SmallDisk, ARestoreThatFillsTheTemporaryDirectoryFailsClearly) {
  // A backup too big to download there, and a small one whose plain dump is too big.
  const sfs::path big = outside_ / "big.zst";
  WriteNoise(big, 12u << 20);
  const sfs::path small = outside_ / "small.zst";
  {
    const sfs::path plain = outside_ / "plain.sql";
    std::ofstream(plain, std::ios::binary) << std::string(20u << 20, '-');
    auto in = fs::OpenFile(plain.string(), O_RDONLY, 0);
    auto out = fs::OpenFile(small.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(in && out);
    FdReader r(in->get(), "plain");
    FdWriter w(out->get(), "small");
    ASSERT_TRUE(zip::CompressStream(zip::Compression::kZstd, r, w));
  }
  struct Case {
    const char* name;
    sfs::path backup;
  };
  for (const Case& c : {Case{"download", big}, Case{"plain dump", small}}) {
    catalog::Entry entry;
    entry.BackupID = 9;
    entry.Compression = "zstd";
    auto out = cfg_.TempFilePath("ostrel-restore-dump", 3);
    ASSERT_TRUE(out);
    LocalStore store(c.backup);
    auto r = storage::Restore({}, store, cfg_, entry, storage::RestoreOptions(entry, *out), {});
    ASSERT_FALSE(r) << c.name;
    const std::string error = r.error().message();
    EXPECT_TRUE(error.starts_with("restore: the disk holding " + Tmp().string() + " ran out of space (")) << error;
    EXPECT_NE(error.find("free once the partial file was removed"), std::string::npos) << error;
    EXPECT_TRUE(fs::IsNoSpace(r.error())) << c.name;
    EXPECT_TRUE(Empty(Tmp())) << c.name;
  }
}

}  // namespace
}  // namespace ostrel
