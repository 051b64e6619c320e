#include "platform/tar/tar.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/run.h"

namespace ostrel::tar {
namespace {

using ostrel::testing::Q;
using ostrel::testing::Shell;
using ostrel::testing::StringReader;
using ostrel::testing::StringWriter;
using ostrel::testing::TempDir;

struct Entry {
  Header h;
  std::string data;
};

Entry File(std::string name, std::string data, std::uint32_t mode = 0644) {
  Header h;
  h.name = std::move(name);
  h.type = Type::kRegular;
  h.mode = mode;
  h.size = static_cast<std::int64_t>(data.size());
  h.mtime = 1700000000;
  h.uid = 1000;
  h.gid = 1000;
  h.uname = "alice";
  h.gname = "staff";
  return {h, std::move(data)};
}

Entry Other(std::string name, Type type, std::string link = {}) {
  Header h;
  h.name = std::move(name);
  h.type = type;
  h.mode = type == Type::kDirectory ? 0755 : 0777;
  h.mtime = 1700000000;
  h.linkname = std::move(link);
  return {h, {}};
}

std::string Write(const std::vector<Entry>& entries) {
  StringWriter out;
  auto w = ArchiveWriter::Open(out);
  EXPECT_TRUE(w);
  for (const auto& e : entries) {
    EXPECT_TRUE((*w)->WriteHeader(e.h)) << e.h.name;
    if (!e.data.empty()) {
      EXPECT_TRUE((*w)->WriteData(Bytes(reinterpret_cast<const std::uint8_t*>(e.data.data()), e.data.size())));
    }
  }
  EXPECT_TRUE((*w)->Close());
  return out.s;
}

Result<std::vector<Entry>> ReadAll(const std::string& archive) {
  StringReader in(archive);
  auto r = ArchiveReader::Open(in);
  if (!r) return Fail(r.error());
  std::vector<Entry> out;
  for (;;) {
    auto h = (*r)->Next();
    if (!h) return Fail(h.error());
    if (!*h) return out;
    Entry e{**h, {}};
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto n = (*r)->ReadData(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      e.data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    out.push_back(std::move(e));
  }
}

std::vector<Entry> Sample() {
  return {
      Other("site", Type::kDirectory),
      File("site/index.html", "<h1>hello</h1>\n"),
      File("site/secret.key", "k", 0600),
      File("site/" + std::string(150, 'n') + ".txt", "long name"),  // beyond USTAR's 100 bytes
      File("site/résumé-日本.txt", "non-ASCII name"),
      File("site/empty", ""),
      File("site/big", std::string(200000, 'b')),
      Other("site/link", Type::kSymlink, "index.html"),
      Other("site/hard", Type::kHardlink, "site/index.html"),
  };
}

TEST(Tar, EntriesRoundTripWithTheirHeaders) {
  const auto entries = Sample();
  auto back = ReadAll(Write(entries));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& want = entries[i];
    const auto& got = (*back)[i];
    // Directories are stored with the trailing slash tar gives them.
    EXPECT_EQ(got.h.name, want.h.name + (want.h.type == Type::kDirectory ? "/" : ""));
    EXPECT_EQ(got.h.type, want.h.type) << want.h.name;
    EXPECT_EQ(got.h.mode, want.h.mode) << want.h.name;
    EXPECT_EQ(got.h.mtime, want.h.mtime) << want.h.name;
    EXPECT_EQ(got.h.linkname, want.h.linkname) << want.h.name;
    EXPECT_EQ(got.data, want.data) << want.h.name;
    if (want.h.type == Type::kRegular) {
      EXPECT_EQ(got.h.uid, 1000);
      EXPECT_EQ(got.h.uname, "alice");
    }
  }
}

TEST(Tar, GnuTarReadsOursAndWeReadGnuTarsDialects) {
  TempDir dir;
  testing::WriteFile(dir / "ours.tar", Write(Sample()));
  auto listed = Shell("tar -tf " + Q((dir / "ours.tar").string()));
  ASSERT_TRUE(listed.ok) << listed.output;
  for (const auto& e : Sample()) {
    std::string name = e.h.name + (e.h.type == Type::kDirectory ? "/" : "");
    EXPECT_NE(listed.output.find(name + "\n"), std::string::npos) << name;
  }
  auto extracted = Shell("mkdir " + Q((dir / "x").string()) + " && tar -xf " + Q((dir / "ours.tar").string()) +
                         " -C " + Q((dir / "x").string()));
  ASSERT_TRUE(extracted.ok) << extracted.output;
  EXPECT_EQ(testing::ReadFile(dir / "x" / "site" / "big"), std::string(200000, 'b'));

  for (const char* format : {"gnu", "pax", "ustar"}) {
    const std::string name = std::string(format) == "ustar" ? "short.txt" : std::string(120, 'g') + ".txt";
    auto made = Shell("cd " + Q((dir / "x").string()) + " && printf data > " + Q(name) + " && tar --format=" +
                      format + " -cf ../" + format + ".tar " + Q(name));
    ASSERT_TRUE(made.ok) << made.output;
    auto back = ReadAll(testing::ReadFile(dir / (std::string(format) + ".tar")));
    ASSERT_TRUE(back) << format << ": " << back.error().message();
    ASSERT_EQ(back->size(), 1u) << format;
    EXPECT_EQ((*back)[0].h.name, name) << format;
    EXPECT_EQ((*back)[0].data, "data") << format;
  }
}

TEST(Tar, TheWriterHoldsEachEntryToItsAnnouncedSize) {
  auto data = [](std::string_view s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  {  // more data than announced
    StringWriter out;
    auto w = *ArchiveWriter::Open(out);
    ASSERT_TRUE(w->WriteHeader(File("a", "abc").h));
    auto r = w->WriteData(data("abcd"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tar: a: file grew while it was archived");
  }
  {  // less, then the next header
    StringWriter out;
    auto w = *ArchiveWriter::Open(out);
    ASSERT_TRUE(w->WriteHeader(File("a", "abc").h));
    ASSERT_TRUE(w->WriteData(data("ab")));
    auto r = w->WriteHeader(File("b", "x").h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tar: a: file shrank while it was archived (1 bytes missing)");
  }
  {  // less, then the end
    StringWriter out;
    auto w = *ArchiveWriter::Open(out);
    ASSERT_TRUE(w->WriteHeader(File("a", "abc").h));
    ASSERT_TRUE(w->WriteData(data("ab")));
    auto r = w->Close();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tar: a: file shrank while it was archived (1 bytes missing)");
  }
}

TEST(Tar, DamagedArchivesFailCleanly) {
  const std::string good = Write(Sample());
  // Cut inside the big file's content, inside a header, and garbage.
  const std::string cases[] = {
      good.substr(0, 20000),
      good.substr(0, 700),
      std::string(4096, '\x7f'),
      "not a tar archive at all",
  };
  for (const auto& bad : cases) {
    auto r = ReadAll(bad);
    ASSERT_FALSE(r) << "size " << bad.size();
    EXPECT_TRUE(r.error().message().starts_with("tar: ")) << r.error().message();
  }
  // A flipped header checksum byte is refused, not read as another entry.
  std::string flipped = good;
  flipped[148] ^= 0x01;
  auto r = ReadAll(flipped);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("tar: ")) << r.error().message();
}

}  // namespace
}  // namespace ostrel::tar
