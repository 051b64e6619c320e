// The listing and error replies read by the streaming XML reader, including
// hostile documents.
#include <gtest/gtest.h>

#include "platform/s3/internal.h"

namespace ostrel::s3::internal {
namespace {

// Holds named entities, and one letter written both as hex (&#xe9;) and as decimal (&#233;). The
// second object has no Size, and elements the page does not report, such as ETag, sit between the
// others.
constexpr const char* kPage = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name><Prefix>agent_1/</Prefix>
<KeyCount>2</KeyCount><MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated>
<Contents><Key>agent_1/a&amp;b &lt;c&gt;.bak</Key><LastModified>2026-03-05T00:00:00.000Z</LastModified>
<ETag>"x"</ETag><Size>123</Size><StorageClass>STANDARD</StorageClass></Contents>
<Contents><Key>agent_1/&#xe9;t&#233;</Key></Contents>
<NextContinuationToken>tok/en+==</NextContinuationToken></ListBucketResult>)";

TEST(Listing, ReadsPageInPieces) {
  // Fed a byte at a time: the reader must not depend on how the body arrives.
  ListingReader r;
  // One byte per call also splits tags and entities such as &amp; across writes, so the reader
  // must carry its state from call to call.
  for (const char* p = kPage; *p != 0; ++p) {
    ASSERT_TRUE(r.Write(Bytes(reinterpret_cast<const std::uint8_t*>(p), 1)));
  }
  ASSERT_TRUE(r.Close());
  auto& page = r.page();
  ASSERT_EQ(page.objects.size(), 2u);
  EXPECT_EQ(page.objects[0].key, "agent_1/a&b <c>.bak");
  EXPECT_EQ(page.objects[0].size, 123);
  // Both spellings of U+00E9 must come out as the same two UTF-8 bytes, c3 a9.
  EXPECT_EQ(page.objects[1].key, "agent_1/\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(page.objects[1].size, 0);  // a missing size is 0
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.next_token, "tok/en+==");
}

TEST(Listing, LastPageHasNoToken) {
  auto p = ParseListing("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->objects.empty());
  // A missing token is told apart from a token with text in it: the field is simply not set.
  EXPECT_FALSE(p->next_token);
}

TEST(Listing, RefusesHostileDocuments) {
  // One byte over the limit, so the bound itself is tested and not just some huge value.
  const std::string big_key = "<ListBucketResult><Contents><Key>" + std::string(kMaxTextBytes + 1, 'k') +
                              "</Key></Contents></ListBucketResult>";
  std::string many = "<ListBucketResult>";
  // The <= makes one object more than a page may hold.
  for (std::size_t i = 0; i <= kMaxObjectsPerPage; ++i) many += "<Contents><Key>k</Key></Contents>";
  many += "</ListBucketResult>";
  // Expanded, b is just eight times ten characters, so the case is about declared entities as such
  // and not about volume.
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]>)"
      "<ListBucketResult><Contents><Key>&b;</Key></Contents></ListBucketResult>";
  // The overflowing size is above the signed 64-bit maximum of about 9.2e18, and "12a" shows that
  // the whole text must be a number. An error document has to fail too: read as a listing it would
  // look like an empty bucket.
  struct Bad {
    const char* name;
    std::string xml;
  } cases[] = {
      {"oversized key", big_key},
      {"too many objects", many},
      {"entity expansion", laughs},
      {"external entity", R"(<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]><ListBucketResult><Contents><Key>&e;</Key></Contents></ListBucketResult>)"},
      {"negative size", "<ListBucketResult><Contents><Size>-1</Size></Contents></ListBucketResult>"},
      {"size overflow", "<ListBucketResult><Contents><Size>99999999999999999999</Size></Contents></ListBucketResult>"},
      {"size not a number", "<ListBucketResult><Contents><Size>12a</Size></Contents></ListBucketResult>"},
      {"unclosed", "<ListBucketResult><Contents><Key>a</Key>"},
      {"not XML", "HTTP/1.1 200 OK"},
      {"empty", ""},
      {"other root", "<Foo/>"},
      {"error document", "<Error><Code>AccessDenied</Code></Error>"},
      {"deep nesting", "<ListBucketResult>" + std::string(20, ' ') + "<a><b><c><d><e><f><g><h><i><j>"},
  };
  for (const auto& c : cases) {
    auto p = ParseListing(c.xml);
    EXPECT_FALSE(p) << c.name;
  }
}

TEST(ErrorReply, ReadsCodeAndMessage) {
  auto e = ParseErrorReply(
      "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated "
      "does not match</Message><RequestId>1</RequestId></Error>");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "SignatureDoesNotMatch");
  EXPECT_EQ(e->message, "The request signature we calculated does not match");
  // A reply with another root element gives no result, which leaves the caller with just the HTTP
  // status to report.
  EXPECT_FALSE(ParseErrorReply("<html>bad gateway</html>"));
  EXPECT_FALSE(ParseErrorReply(""));
}

TEST(Printable, NeutralisesControlsAndBrokenUtf8) {
  // The escape byte becomes "?" and its "[31m" stays as plain text, which a terminal no longer
  // obeys. Valid UTF-8 is kept; the stray ff byte is not.
  EXPECT_EQ(Printable("a\nb\x1b[31m\xc3\xa9\xff"), "a?b?[31m\xc3\xa9?");
  // The limit applies to the text; the dots that mark the cut come on top of it.
  EXPECT_EQ(Printable(std::string(20, 'x'), 5), "xxxxx...");
}

}  // namespace
}  // namespace ostrel::s3::internal
