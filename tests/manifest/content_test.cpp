// A manifest's content as JSON (what is signed and read back, untrusted)
// and the comparison verify reports from.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest/content.h"
#include "manifest/print.h"

namespace ostrel::manifest {
namespace {

using What = Difference::What;

// Both digests have the form the reader accepts: the prefix, then 64 lower-case hex digits, the
// length of a SHA-256 in hex. Upper-case digits are among the malformed cases below.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

// Returns a fresh value on each call, so a test may change its copy freely. The folder figures
// stay at their defaults, and the exact JSON below shows that a dump doesn't write them.
Content SampleDump() {
  Content c;
  c.ContentKind = Kind::kPostgres;
  c.PlainSHA256 = kDigestA;
  c.PlainBytes = 1000;
  c.Complete = true;
  // The order matters: the exact JSON below expects it, and a Compare case changes the rows of
  // public.u through index 2. The quoted name makes the writer escape quotes, and its zero is a
  // valid row count.
  c.Tables = {{"public.t", 3}, {R"(public."My T")", 0}, {"public.u", 7}};
  return c;
}

// The plain and listing digests differ, so swapping the two fields on writing would show in the
// exact JSON below.
Content SampleFolder() {
  Content c;
  c.ContentKind = Kind::kFolder;
  c.PlainSHA256 = kDigestA;
  c.PlainBytes = 10240;
  c.Entries = 4;
  c.FileBytes = 300;
  c.ListingSHA256 = kDigestB;
  return c;
}

TEST(ManifestContent, JSONRoundTripAndForm) {
  Content unknown;
  unknown.PlainSHA256 = kDigestB;
  unknown.PlainBytes = 5;
  Content broken = SampleFolder();
  broken.Problem = "tar header at offset 512: bad checksum";
  Content mysql = SampleDump();
  mysql.ContentKind = Kind::kMySQL;
  mysql.Complete = false;
  for (const Content& c : {SampleDump(), mysql, SampleFolder(), broken, unknown}) {
    SCOPED_TRACE(c.ToJSON().dump());
    // Goes through text instead of handing the JSON value straight over, so escaping and number
    // forms are covered too.
    auto back = Content::FromJSON(nlohmann::json::parse(c.ToJSON().dump()));
    // Must be an ASSERT: the next line dereferences the result, which is undefined when it holds
    // an error.
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c);
  }
  // Pins the exact text: keys sorted, no spaces, tables in the order they were given. An empty
  // problem leaves its key out, while the folder below, which has one, writes it.
  EXPECT_EQ(SampleDump().ToJSON().dump(),
            R"({"complete":true,"kind":"postgres","plain_bytes":1000,"plain_sha256":")" + kDigestA +
                R"(","tables":[{"name":"public.t","rows":3},{"name":"public.\"My T\"","rows":0},{"name":"public.u","rows":7}]})");
  EXPECT_EQ(broken.ToJSON().dump(), R"({"entries":4,"file_bytes":300,"kind":"folder","listing_sha256":")" + kDigestB +
                                        R"(","plain_bytes":10240,"plain_sha256":")" + kDigestA +
                                        R"(","problem":"tar header at offset 512: bad checksum"})");
  // Each name must parse back to its own kind. Matching is case-sensitive, so the capitalised name
  // below gives nullopt.
  for (Kind k : {Kind::kUnknown, Kind::kPostgres, Kind::kMySQL, Kind::kFolder}) EXPECT_EQ(ParseKind(KindName(k)), k);
  EXPECT_EQ(ParseKind("Postgres"), std::nullopt);
}

TEST(ManifestContent, FromJSONRefusesMalformedInput) {
  const std::string a = kDigestA;
  // "A" stands for a valid digest and is filled in by the loop below. The byte count
  // 18446744073709551615 is 2^64-1, beyond a signed 64-bit integer, so it must be refused and not
  // wrap to -1.
  const char* cases[] = {
      R"([])",
      R"("postgres")",
      R"(null)",
      R"({})",
      R"({"plain_sha256":"A","plain_bytes":1})",
      R"({"kind":7,"plain_sha256":"A","plain_bytes":1})",
      R"({"kind":"oracle","plain_sha256":"A","plain_bytes":1})",
      R"({"kind":"unknown","plain_bytes":1})",
      R"({"kind":"unknown","plain_sha256":"sha256:abc","plain_bytes":1})",
      R"({"kind":"unknown","plain_sha256":"sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","plain_bytes":1})",
      R"({"kind":"unknown","plain_sha256":"A"})",
      R"({"kind":"unknown","plain_sha256":"A","plain_bytes":-1})",
      R"({"kind":"unknown","plain_sha256":"A","plain_bytes":1.5})",
      R"({"kind":"unknown","plain_sha256":"A","plain_bytes":"1"})",
      R"({"kind":"unknown","plain_sha256":"A","plain_bytes":18446744073709551615})",
      R"({"kind":"unknown","plain_sha256":"A","plain_bytes":1,"problem":3})",
      R"({"kind":"postgres","plain_sha256":"A","plain_bytes":1,"tables":[]})",
      R"({"kind":"postgres","plain_sha256":"A","plain_bytes":1,"complete":"yes","tables":[]})",
      R"({"kind":"postgres","plain_sha256":"A","plain_bytes":1,"complete":true})",
      R"({"kind":"postgres","plain_sha256":"A","plain_bytes":1,"complete":true,"tables":{}})",
      R"({"kind":"postgres","plain_sha256":"A","plain_bytes":1,"complete":true,"tables":[1]})",
      R"({"kind":"postgres","plain_sha256":"A","plain_bytes":1,"complete":true,"tables":[{"rows":1}]})",
      R"({"kind":"postgres","plain_sha256":"A","plain_bytes":1,"complete":true,"tables":[{"name":"","rows":1}]})",
      R"({"kind":"postgres","plain_sha256":"A","plain_bytes":1,"complete":true,"tables":[{"name":"t"}]})",
      R"({"kind":"postgres","plain_sha256":"A","plain_bytes":1,"complete":true,"tables":[{"name":"t","rows":null}]})",
      R"({"kind":"mysql","plain_sha256":"A","plain_bytes":1,"complete":true,"tables":[{"name":"t","rows":1},{"name":"t","rows":2}]})",
      R"({"kind":"folder","plain_sha256":"A","plain_bytes":1,"file_bytes":1,"listing_sha256":"A"})",
      R"({"kind":"folder","plain_sha256":"A","plain_bytes":1,"entries":1,"listing_sha256":"A"})",
      R"({"kind":"folder","plain_sha256":"A","plain_bytes":1,"entries":1,"file_bytes":1})",
      R"({"kind":"folder","plain_sha256":"A","plain_bytes":1,"entries":1,"file_bytes":1,"listing_sha256":""})",
      R"({"kind":"folder","plain_sha256":"A","plain_bytes":1,"entries":true,"file_bytes":1,"listing_sha256":"A"})",
  };
  for (std::string text : cases) {
    // The search includes both quotes, so the long run of upper-case letters in one case is left
    // alone. The inserted digest holds no match itself, which lets the loop end.
    for (std::size_t at; (at = text.find("\"A\"")) != std::string::npos;) text.replace(at, 3, "\"" + a + "\"");
    SCOPED_TRACE(text);
    // Parse throws on bad syntax, so each case has to be well-formed JSON; only the content may be
    // at fault.
    const auto j = nlohmann::json::parse(text);
    auto c = Content::FromJSON(j);
    // Stops here if a value came back, since error() may only be called on a failed result.
    ASSERT_FALSE(c.has_value());
    EXPECT_FALSE(c.error().message().empty());
  }
  // The good form of the same, so that each case above fails for its own fault.
  EXPECT_TRUE(Content::FromJSON(nlohmann::json::parse(
                  R"({"kind":"folder","plain_sha256":")" + a + R"(","plain_bytes":1,"entries":1,"file_bytes":1,"listing_sha256":")" + a + R"(","later":{}})"))
                  .has_value());
}

TEST(ManifestCompare, Cases) {
  // Takes the content by value, so the change touches only the copy that is returned.
  auto with = [](Content c, auto change) {
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    Content recorded, found;
    // Each entry gives what differs, the table name, the recorded number, the found number and a
    // text. Parts that don't apply are empty or 0, and an empty list means no difference.
    std::vector<Difference> want;
  } cases[] = {
      {"equal dumps", SampleDump(), SampleDump(), {}},
      {"equal folders", SampleFolder(), SampleFolder(), {}},
      {"rows differ", SampleDump(), with(SampleDump(), [](Content& c) { c.Tables[2].Rows = 6; }),
       {{What::kTableRows, "public.u", 7, 6, ""}}},
      {"table missing and extra, incomplete, bytes and digest",
       SampleDump(),
       with(SampleDump(),
            [](Content& c) {
              c.Complete = false;
              // Tables are matched by name, not position: public.u and public.t have moved but
              // yield nothing, while the dropped and the added table are each reported.
              c.Tables = {{"public.u", 7}, {"public.new", 2}, {"public.t", 3}};
              c.PlainBytes = 900;
              c.PlainSHA256 = kDigestB;
            }),
       {{What::kIncomplete, "", 1, 0, ""},
        {What::kTableMissing, R"(public."My T")", 0, 0, ""},
        {What::kTableExtra, "public.new", 0, 2, ""},
        {What::kPlainBytes, "", 1000, 900, ""},
        {What::kPlainDigest, "", 0, 0, ""}}},
      {"listing differs", SampleFolder(), with(SampleFolder(), [](Content& c) { c.ListingSHA256 = kDigestA; }),
       {{What::kListing, "", 0, 0, ""}}},
      {"folder figures and a problem", SampleFolder(),
       with(SampleFolder(),
            [](Content& c) {
              // The listing digest is left as it was, so no listing difference is expected
              // although both figures change.
              c.Entries = 3;
              c.FileBytes = 100;
              c.Problem = "the archive ends without its end records";
            }),
       {{What::kProblem, "", 0, 0, "the archive ends without its end records"},
        {What::kEntries, "", 4, 3, ""},
        {What::kFileBytes, "", 300, 100, ""}}},
      {"kind differs: no table or folder figures", SampleDump(), SampleFolder(),
       {{What::kKind, "", 0, 0, ""}, {What::kPlainBytes, "", 1000, 10240, ""}}},
      {"a problem recorded already is no difference", with(SampleFolder(), [](Content& c) { c.Problem = "x"; }),
       with(SampleFolder(), [](Content& c) { c.Problem = "x"; }), {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Vector equality also checks the order of the differences, so reordering the checks inside
    // Compare would fail here.
    EXPECT_EQ(Compare(tc.recorded, tc.found), tc.want);
  }
}

}  // namespace
}  // namespace ostrel::manifest
