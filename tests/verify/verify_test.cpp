/*
 * Runs verify::Run on backups made by the real pipeline in a temporary directory and checks which
 * step passes, fails or is skipped, and with what reason. MakeBackup writes a backup and returns
 * its path, checksum and sealed manifest; VerifyOptions turns these into the request an agent
 * holding the given keys would make; StateOf reads one step out of the report. The tests then
 * change one input at a time: the bytes, the keys, the recorded manifest or the expected id. The
 * steps have an order and end at the first failure, so each faulty backup must still pass the
 * steps before the one it targets.
 */
#include "verify/verify.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backup/backup.h"
#include "identity/identity.h"
#include "manifest/signed.h"
#include "platform/age/age.h"
#include "platform/base/stages.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace ostrel::verify {
namespace {

using ostrel::testing::ReadFile;
using ostrel::testing::StringReader;
using ostrel::testing::TempDir;
using ostrel::testing::WriteFile;

// The shape of pg_dump 15's plain output, three rows in one table.
const std::string kDump =
    "--\n-- PostgreSQL database dump\n--\n\n\\restrict k3y\n\nSET client_encoding = 'UTF8';\n\n"
    "CREATE TABLE public.items (id integer, name text);\n\n"
    "COPY public.items (id, name) FROM stdin;\n1\tone\n2\ttwo \\\\. (not an end)\n3\tthree\n\\.\n\n\n"
    "--\n-- PostgreSQL database dump complete\n--\n\n\\unrestrict k3y\n\n";

struct Keys {
  age::X25519Identity age;
  identity::Identity signer;
};

// A second call with another directory gives a stranger: the first pair can neither decrypt its
// backups nor accept its signatures.
Keys NewKeys(const std::filesystem::path& dir) {
  auto a = age::X25519Identity::Generate();
  EXPECT_TRUE(a);
  auto s = identity::Generate(dir.string());
  EXPECT_TRUE(s) << s.error().message();
  return {*a, *s};
}

struct Made {
  std::string path;
  std::string checksum;
  std::string sealed;  // the manifest the backup made (empty without one)
};

struct MakeOptions {
  zip::Compression compression = zip::Compression::kZstd;
  bool encrypt = true;
  bool manifest = true;
  // Must equal the BackupID set in VerifyOptions, or the manifest step fails on a sound backup.
  std::int64_t backup_id = 7;
};

// A backup of `plain` through the real pipeline, as an order makes it.
Made MakeBackup(const std::filesystem::path& dir, const std::string& plain, const Keys& k, const MakeOptions& mo) {
  // Shared by all tests of the process, so several backups in one directory get different names:
  // b1, b2 and so on.
  static int n = 0;
  backup::Options o;
  o.OutPath = (dir / ("b" + std::to_string(++n))).string();
  o.Compression = mo.compression;
  o.Encrypt = mo.encrypt;
  o.AgeRecipient = k.age.Recipient().String();
  if (mo.manifest) {
    // Captures by reference, which holds because runStream is called before this function returns.
    // The pipeline supplies the content it found; the other fields are filled in here.
    o.SealManifest = [&](const manifest::Content& c) {
      manifest::Manifest m;
      m.BackupID = mo.backup_id;
      m.Compression = std::string(zip::CompressionName(mo.compression));
      m.Encrypted = mo.encrypt;
      m.CreatedAt = "2026-12-16T10:00:00Z";
      m.Body = c;
      return manifest::Seal(m, k.signer);
    };
  }
  StringReader in(plain);
  auto r = backup::internal::runStream(in, o, {}, manifest::Kind::kPostgres);
  EXPECT_TRUE(r) << r.error().message();
  return {r->Path, r->SHA256, r->Manifest};
}

// Leaves RecordedManifest unset, so a test that wants the record's manifest used must set it
// afterwards.
Options VerifyOptions(const Made& m, const Keys& k) {
  Options o;
  o.Path = m.path;
  o.BackupID = 7;
  o.Checksum = m.checksum;
  o.Identities = {k.age};
  o.TrustedKeys = {k.signer.PublicKey};
  return o;
}

// "absent" means the report has no such entry, as for steps after a failure; "not checked" means
// the step is listed but had nothing to work on.
std::string StateOf(const Report& r, const std::string& check) {
  for (const auto& c : r.Checks) {
    if (c.Name == check) {
      return c.State == Status::kPassed ? "passed" : c.State == Status::kFailed ? "failed" : "not checked";
    }
  }
  return "absent";
}

class Verify : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir keydir;
  // Has to stay below keydir: members are initialised in declaration order, and this one uses its
  // path.
  Keys keys = NewKeys(keydir.path());
};

TEST_F(Verify, SoundBackupsVerifyWithTheManifestInTheBackupOrInTheRecord) {
  // zstd carries its manifest; gzip keeps one member, its manifest is the record's.
  Made z = MakeBackup(dir.path(), kDump, keys, {});
  auto rz = verify::Run(VerifyOptions(z, keys));
  ASSERT_TRUE(rz) << rz.error().message();
  EXPECT_TRUE(rz->Sound) << rz->Reason;
  EXPECT_EQ(rz->ManifestSource, "embedded");
  for (const char* c : {"checksum", "decryption", "decompression", "completion", "manifest", "content"}) {
    EXPECT_EQ(StateOf(*rz, c), "passed") << c;
  }
  // The second row contains a backslash-dot sequence inside its text. Only a line consisting of
  // that marker alone ends the COPY data, so the count is 3 and not 1.
  EXPECT_EQ(Summary(*rz), "1 tables, 3 rows");
  ASSERT_EQ(rz->Found.Tables.size(), 1u);
  EXPECT_EQ(rz->Found.Tables[0].Name, "public.items");

  Made g = MakeBackup(dir.path(), kDump, keys, {.compression = zip::Compression::kGzip, .encrypt = false});
  auto og = VerifyOptions(g, keys);
  auto without_record = verify::Run(og);
  ASSERT_TRUE(without_record);
  // A step that could not be made does not count against the backup; only its state tells the
  // difference.
  EXPECT_TRUE(without_record->Sound);
  EXPECT_EQ(StateOf(*without_record, "manifest"), "not checked");
  og.RecordedManifest = g.sealed;
  auto rg = verify::Run(og);
  ASSERT_TRUE(rg);
  EXPECT_TRUE(rg->Sound) << rg->Reason;
  EXPECT_EQ(rg->ManifestSource, "record");
  EXPECT_EQ(StateOf(*rg, "decryption"), "not checked");
  EXPECT_EQ(StateOf(*rg, "content"), "passed");

  // A backup made before manifests: checked as far as it can be.
  Made old = MakeBackup(dir.path(), kDump, keys, {.manifest = false});
  auto ro = verify::Run(VerifyOptions(old, keys));
  ASSERT_TRUE(ro);
  EXPECT_TRUE(ro->Sound);
  // Completion needs just the dump's own last lines, while content needs a manifest's counts to
  // compare with.
  EXPECT_EQ(StateOf(*ro, "completion"), "passed");
  EXPECT_EQ(StateOf(*ro, "manifest"), "not checked");
  EXPECT_EQ(StateOf(*ro, "content"), "not checked");
}

TEST_F(Verify, EachFaultGivesItsOwnReason) {
  Made good = MakeBackup(dir.path(), kDump, keys, {});

  // One flipped byte.
  Made flipped = good;
  // Only the path changes: the copy keeps the good checksum, and the good file stays intact for
  // the last case.
  flipped.path = (dir.path() / "flipped").string();
  std::string bytes = ReadFile(good.path);
  bytes[bytes.size() / 2] ^= 1;
  WriteFile(flipped.path, bytes);

  // Encrypted to another agent's key.
  TempDir otherdir;
  Keys other = NewKeys(otherdir.path());
  // Its checksum is its own and matches, so decryption is the first step to fail, before the
  // foreign signature matters.
  Made foreign = MakeBackup(dir.path(), kDump, other, {});

  // Cut before the completion line: the backup's own checksum matches.
  Made cut = MakeBackup(dir.path(), kDump.substr(0, kDump.find("-- PostgreSQL database dump complete")), keys, {});

  // Counts that disagree: a manifest, signed by this agent, of other content.
  Made plain_gzip = MakeBackup(dir.path(), kDump, keys, {.compression = zip::Compression::kGzip, .encrypt = false});
  auto opened = manifest::Open(plain_gzip.sealed, std::vector<std::vector<std::uint8_t>>{keys.signer.PublicKey});
  ASSERT_TRUE(opened);
  manifest::Manifest lying = *opened;
  lying.Body.Tables[0].Rows = 4;
  // Signed again with the agent's own key, so the signature holds and the 4 recorded rows against
  // 3 found surface in the content step.
  auto lying_sealed = manifest::Seal(lying, keys.signer);
  ASSERT_TRUE(lying_sealed);

  // A manifest signed by another key.
  auto forged = manifest::Seal(*opened, other.signer);
  // Made from the unaltered manifest, so the signer is the only thing wrong with it.
  ASSERT_TRUE(forged);

  struct Case {
    const char* what;
    Made backup;
    std::string recorded_manifest;
    std::int64_t backup_id;
    std::string reason_prefix;
    const char* failed_check;
  };
  const Case cases[] = {
      {"flipped byte", flipped, "", 7, "checksum mismatch: expected " + good.checksum + ", got sha256:", "checksum"},
      {"another key", foreign, "", 7,
       "cannot be decrypted with this agent's keys; the header has 1 recipient(s): X25519 ×1", "decryption"},
      {"cut dump", cut, "", 7, "dump incomplete (no completion line)", "completion"},
      {"counts disagree", plain_gzip, *lying_sealed, 7, "table public.items: 4 rows recorded, 3 found", "content"},
      {"other signer", plain_gzip, *forged, 7, "manifest signature not from this agent: it was signed by another key",
       "manifest"},
      {"another backup's manifest", good, "", 8, "the manifest is that of backup 7", "manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options o = VerifyOptions(c.backup, keys);
    o.RecordedManifest = c.recorded_manifest;
    o.BackupID = c.backup_id;
    auto r = verify::Run(o);
    // An unsound backup is still a successful run: the fault is in the report, not in the error.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->Sound);
    // A prefix is compared because a reason may go on with values not known here, such as the
    // digest of the flipped file.
    EXPECT_EQ(r->Reason.substr(0, c.reason_prefix.size()), c.reason_prefix) << r->Reason;
    EXPECT_EQ(StateOf(*r, c.failed_check), "failed");
    EXPECT_EQ(r->Checks.back().Name, c.failed_check);  // nothing is checked after the first failure
  }

  // Bytes that are neither zstd nor gzip, and damage a checksum cannot see
  // (no checksum known): the decoder's own checks catch it.
  Made junk{(dir.path() / "junk").string(), "", ""};
  WriteFile(junk.path, "this is not a backup at all");
  Options oj = VerifyOptions(junk, keys);
  auto rj = verify::Run(oj);
  ASSERT_TRUE(rj);
  EXPECT_EQ(rj->Reason, "corrupt compressed data: neither zstd nor gzip");

  Made plain_zstd = MakeBackup(dir.path(), kDump + std::string(300000, 'x'), keys, {.encrypt = false});
  std::string z = ReadFile(plain_zstd.path);
  z[60] ^= 0x55;  // inside the first frame, not the manifest's frame at the end
  WriteFile(plain_zstd.path, z);
  // With the checksum kept, that step would fail first and the decoder would never be reached.
  plain_zstd.checksum.clear();
  auto rz = verify::Run(VerifyOptions(plain_zstd, keys));
  ASSERT_TRUE(rz);
  // 24 is the length of the expected prefix; the decoder's own detail follows it.
  EXPECT_EQ(rz->Reason.substr(0, 24), "corrupt compressed data:") << rz->Reason;
}

TEST_F(Verify, JsonReportNamesEveryCheck) {
  Made z = MakeBackup(dir.path(), kDump, keys, {});
  auto r = verify::Run(VerifyOptions(z, keys));
  ASSERT_TRUE(r);
  auto j = ToJSON(*r);
  EXPECT_EQ(j["verified"], true);
  // A sound backup has a null reason, not an empty string.
  EXPECT_TRUE(j["reason"].is_null());
  EXPECT_EQ(j["manifest_source"], "embedded");
  // Steps appear in the order they ran, the checksum first.
  ASSERT_EQ(j["checks"].size(), 6u);
  EXPECT_EQ(j["checks"][0]["name"], "checksum");
  EXPECT_EQ(j["checks"][0]["status"], "passed");
  EXPECT_EQ(j["content"]["kind"], "postgres");
}

}  // namespace
}  // namespace ostrel::verify
