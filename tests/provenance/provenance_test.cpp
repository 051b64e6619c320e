#include "provenance/provenance.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/base/base64.h"
#include "support/order_signer.h"
#include "support/temp_dir.h"

using namespace ostrel;
using namespace ostrel::provenance;

namespace {

class ProvenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = Path("exe");
    Write(exe_, "the installed executable");
    digest_ = *HashFile(exe_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static void Write(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

  // A record of `event` naming `sha`, signed by `signer`; its key in key_path.
  void WriteSignedRecord(const ostrel::testing::Signer& signer, const std::string& event, const std::string& sha) {
    nlohmann::json payload = {{"version", "2.0.0"}, {"download_url", "https://d/x"}, {"sha256", sha}};
    auto env = signer.Envelope(event, payload, "nonce-1");
    ASSERT_TRUE(WriteRecord(Path("record.json"), event, env["command_id"], env["timestamp"], env["nonce"], payload,
                            env["signature"]));
    Write(Path("key"), "\n" + EncodeBase64(signer.PublicKey()) + "\n");
  }
  Outcome Check() {
    auto out = Verify(Path("pin"), Path("record.json"), Path("key"), digest_);
    EXPECT_TRUE(out) << out.error().message();
    return out.value_or(Outcome{});
  }

  ostrel::testing::TempDir dir_{"prov"};
  std::string exe_;
  std::string digest_;
};

}  // namespace

TEST_F(ProvenanceTest, HashIsLowerHexOfTheWholeFile) {
  // printf 'the installed executable' | sha256sum
  EXPECT_EQ(digest_.size(), 64u);
  EXPECT_EQ(digest_.find_first_not_of("0123456789abcdef"), std::string::npos);
  Write(exe_, "other");
  EXPECT_NE(*HashFile(exe_), digest_);
}

TEST_F(ProvenanceTest, PinDecides) {
  std::string upper = digest_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Write(Path("pin"), "\n\n" + upper + "\n\n");
  Outcome o = Check();
  EXPECT_TRUE(o.managed && o.ok);
  EXPECT_EQ(o.source, "install-pin");

  Write(Path("pin"), std::string(64, 'a') + "\n");
  o = Check();
  EXPECT_TRUE(o.managed);
  EXPECT_FALSE(o.ok);
}

TEST_F(ProvenanceTest, NothingOnDiskIsAManualRun) {
  Outcome o = Check();
  EXPECT_FALSE(o.managed);
  EXPECT_FALSE(o.ok);
  // A record that does not parse counts as absent.
  Write(Path("record.json"), "{not json");
  o = Check();
  EXPECT_FALSE(o.managed);
}

TEST_F(ProvenanceTest, UnreadablePinIsTheOnlyError) {
  std::filesystem::create_directory(Path("pin"));  // reading a directory fails
  EXPECT_FALSE(Verify(Path("pin"), Path("record.json"), Path("key"), digest_));
}

TEST_F(ProvenanceTest, SignedUpdateRecord) {
  ostrel::testing::Signer dashboard;
  Write(Path("pin"), std::string(64, 'a'));  // the pin of the previous version

  WriteSignedRecord(dashboard, "agent_update_available", digest_);
  Outcome o = Check();
  EXPECT_TRUE(o.managed && o.ok);
  EXPECT_EQ(o.source, "update-record");

  struct Case {
    const char* name;
    std::string event;
    std::string sha;
  };
  for (const Case& c : {Case{"another order", "run_backup", digest_},
                        Case{"another executable", "agent_update_available", std::string(64, 'b')},
                        Case{"no digest", "agent_update_available", ""}}) {
    WriteSignedRecord(dashboard, c.event, c.sha);
    o = Check();
    EXPECT_TRUE(o.managed) << c.name;
    EXPECT_FALSE(o.ok) << c.name;
  }
}

TEST_F(ProvenanceTest, RecordNeedsTheDashboardKey) {
  ostrel::testing::Signer dashboard, someone_else;
  WriteSignedRecord(someone_else, "agent_update_available", digest_);
  Write(Path("key"), EncodeBase64(dashboard.PublicKey()));
  Outcome o = Check();
  EXPECT_TRUE(o.managed);
  EXPECT_FALSE(o.ok);

  // A key of the wrong size is ignored: the record cannot be checked.
  WriteSignedRecord(dashboard, "agent_update_available", digest_);
  for (std::size_t size : {31u, 33u}) {
    auto key = dashboard.PublicKey();
    key.resize(size, 0);
    Write(Path("key"), EncodeBase64(key));
    auto loaded = LoadPublicKey(Path("key"));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "invalid ed25519 public key size");
    o = Check();
    EXPECT_TRUE(o.managed);
    EXPECT_FALSE(o.ok);
  }
}

TEST_F(ProvenanceTest, RecordRoundTrip) {
  nlohmann::json payload = {{"sha256", "ab"}, {"version", "1"}};
  ASSERT_TRUE(WriteRecord(Path("r.json"), "agent_update_available", "c-9", 1700000000, "n", payload, "c2ln"));
  auto back = ReadRecord(Path("r.json"));
  ASSERT_TRUE(back && back->found);
  EXPECT_EQ(back->record.CommandID, "c-9");
  EXPECT_EQ(back->record.Timestamp, 1700000000);
  EXPECT_EQ(back->record.Payload, payload);
  EXPECT_EQ(std::filesystem::status(Path("r.json")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
  auto missing = ReadRecord(Path("none.json"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
}
