/*
 * Seals manifests with generated keys and checks that Open gives the same values back for a
 * trusted key and refuses other input with the right kind of error. A sealed manifest is a JSON
 * object whose manifest member is itself JSON text; the signature covers that text byte for byte,
 * with the public key and signature beside it in base64. The tests use this to change one member
 * and leave the others as they were.
 */
#include "manifest/signed.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/base/bytes.h"
#include "platform/base/base64.h"
#include "support/temp_dir.h"

namespace ostrel::manifest {
namespace {

using ostrel::testing::TempDir;

Manifest Sample() {
  Manifest m;
  m.BackupID = 481;
  m.Compression = "zstd";
  m.Encrypted = true;
  m.CreatedAt = "2026-12-16T10:00:00Z";
  m.Body.ContentKind = Kind::kPostgres;
  m.Body.PlainSHA256 = "sha256:" + std::string(64, 'a');
  m.Body.PlainBytes = 1234;
  m.Body.Complete = true;
  m.Body.Tables = {{"public.items", 3}, {"public.\"Odd \xff name\"", 0}};
  return m;
}

TEST(SignedManifest, OpensOnlyWithATrustedKeyAndUntouchedText) {
  TempDir a, b;
  auto mine = identity::Generate(a.path());
  auto theirs = identity::Generate(b.path());
  ASSERT_TRUE(mine && theirs);
  const std::vector<std::vector<std::uint8_t>> trusted{mine->PublicKey};

  auto sealed = Seal(Sample(), *mine);
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto opened = Open(*sealed, trusted);
  ASSERT_TRUE(opened) << opened.error().message();
  Manifest expected = Sample();
  expected.Body.Tables[1].Name = "public.\"Odd \xef\xbf\xbd name\"";  // not UTF-8: replaced when sealed
  EXPECT_EQ(*opened, expected);

  // An earlier key of this agent is still trusted.
  auto old = Seal(Sample(), *theirs);
  ASSERT_TRUE(old);
  EXPECT_TRUE(Open(*old, std::vector<std::vector<std::uint8_t>>{mine->PublicKey, theirs->PublicKey}));
  auto other = Open(*old, trusted);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(kErrNotThisAgent));

  // A count changed after signing; a key swapped for the signer's own.
  auto j = nlohmann::json::parse(*sealed);
  std::string text = j["manifest"];
  // The searched text is 8 characters long and is found only because the inner JSON is written
  // without spaces; the signature still belongs to the old text.
  text.replace(text.find("\"rows\":3"), 8, "\"rows\":4");
  auto changed = j;
  changed["manifest"] = text;
  EXPECT_TRUE(Open(changed.dump(), trusted).error().is(kErrNotThisAgent));
  auto swapped = nlohmann::json::parse(*old);
  // The key is now on the trusted list, so that check alone would pass; the signature, made with
  // the other key, is what fails.
  swapped["public_key"] = j["public_key"];
  EXPECT_TRUE(Open(swapped.dump(), trusted).error().is(kErrNotThisAgent));

  const std::string malformed[] = {
      "", "[]", "{\"manifest\": 1}", "{\"manifest\": \"x\", \"public_key\": \"%%\", \"signature\": \"AA==\"}",
      std::string(kMaxSealedBytes + 1, ' '),
  };
  for (const auto& m : malformed) {
    auto r = Open(m, trusted);
    ASSERT_FALSE(r) << m.substr(0, 40);
    EXPECT_TRUE(r.error().is(kErrMalformed)) << r.error().message();
  }
}

TEST(SignedManifest, UnknownFormatIsRefusedEvenWhenSigned) {
  TempDir a;
  auto key = identity::Generate(a.path());
  ASSERT_TRUE(key);
  // Signed by hand because Seal builds the text from a Manifest. Key and signature are good, so
  // the refusal has to come from the format number.
  nlohmann::json body = {{"format", 2}, {"backup_id", 1}};
  const std::string text = body.dump();
  auto sig = key->Sign(AsBytes(text));
  ASSERT_TRUE(sig);
  nlohmann::json sealed = {{"manifest", text},
                           {"public_key", EncodeBase64(key->PublicKey)},
                           {"signature", EncodeBase64(Bytes(sig->data(), sig->size()))}};
  auto r = Open(sealed.dump(), std::vector<std::vector<std::uint8_t>>{key->PublicKey});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrMalformed));
  EXPECT_EQ(r.error().message(), "manifest format 2 is not known to this version");
}

}  // namespace
}  // namespace ostrel::manifest
