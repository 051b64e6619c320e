// The content scanner on real dumps (pg_dump 15, mariadb-dump 10.11, in
// testdata/) and on tar archives from the agent's own tar writer: the
// figures it finds, and the same figures whatever chunks the stream comes in.
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "manifest/content.h"
#include "manifest/print.h"
#include "platform/base/bytes.h"
#include "platform/base/fs.h"
#include "platform/base/stages.h"
#include "platform/tar/tar.h"
#include "support/bytes.h"

namespace ostrel::manifest {
namespace {

using ostrel::testing::StringReader;
using ostrel::testing::StringWriter;

// A missing fixture fails the test but still returns an empty string, so the caller runs on and
// reports further failures.
std::string Fixture(const std::string& name) {
  const char* src = std::getenv("OSTREL_SOURCE_DIR");
  auto text = fs::ReadFile(std::string(src ? src : ".") + "/tests/manifest/testdata/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text ? *text : std::string();
}

std::string Sha256(std::string_view s) {
  HashWriter h;
  EXPECT_TRUE(h.Write(AsBytes(s)).has_value());
  return h.Digest();
}

// Feeds `data` in chunks whose sizes come from `sizes` (cycled).
Content ScanChunks(std::string_view data, const std::vector<std::size_t>& sizes, Kind kind = Kind::kUnknown) {
  Scanner s(kind);
  std::size_t i = 0, k = 0;
  // The sizes must not be an empty list or all zeros, or the loop divides by zero or never
  // advances. With sizes {4, 1} and 7 bytes the chunks are 4, 1 and 2: the list starts over and
  // the last chunk is trimmed to what is left.
  while (i < data.size()) {
    const std::size_t n = std::min(sizes[k++ % sizes.size()], data.size() - i);
    EXPECT_TRUE(s.Write(AsBytes(data.substr(i, n))).has_value());
    i += n;
  }
  // Close comes before Finish here, while the split test below calls Finish alone; both have to
  // give the same figures.
  EXPECT_TRUE(s.Close().has_value());
  return s.Finish();
}

Content Scan(std::string_view data, Kind kind = Kind::kUnknown) { return ScanChunks(data, {data.size() + 1}, kind); }

// Every way of cutting the stream gives what the whole stream gives: split
// at every byte into two, byte by byte, and random chunk sizes. The splits
// give the scanner the kind, so that the parser itself sees them even in a
// stream shorter than what detection holds back.
void ExpectSameWhateverTheChunks(std::string_view data, const Content& whole) {
  // Neither half is ever empty. Each cut reads and hashes the whole stream again, so the cost
  // grows with the square of the length: keep the data passed in here small.
  for (std::size_t cut = 1; cut < data.size(); ++cut) {
    Scanner s(whole.ContentKind);
    EXPECT_TRUE(s.Write(AsBytes(data.substr(0, cut))).has_value());
    EXPECT_TRUE(s.Write(AsBytes(data.substr(cut))).has_value());
    const Content c = s.Finish();
    if (c != whole) {
      ADD_FAILURE() << "split at " << cut << ": " << c.ToJSON().dump() << " vs " << whole.ToJSON().dump();
      return;
    }
  }
  EXPECT_EQ(ScanChunks(data, {1}), whole) << "byte by byte";
  std::mt19937 rng(1234);
  for (std::size_t max : {7u, 100u, 5000u}) {
    std::uniform_int_distribution<std::size_t> size(1, max);
    std::vector<std::size_t> sizes(64);
    for (auto& n : sizes) n = size(rng);
    EXPECT_EQ(ScanChunks(data, sizes), whole) << "chunks up to " << max;
  }
}

struct DumpCase {
  const char* name;
  std::string data;
  Kind kind;
  bool complete;
  std::vector<TableRows> tables;
};

// Repeated dumps add up by table name: pg + pg gives customers 3 + 3 = 6, and a second dump cut
// after its first customers row gives 3 + 1 = 4. Completion follows the last dump, so that second
// case is incomplete although the first dump ended properly.
std::vector<DumpCase> DumpCases() {
  const std::string pg = Fixture("pg_shop.sql");
  const std::string my = Fixture("mariadb_shop.sql");
  const std::vector<TableRows> pg_tables = {
      {R"("a.b"."weird ""q"" (x).y")", 2}, {R"(public."Order Lines")", 2}, {"public.customers", 3}, {"public.empty_one", 0}};
  // The trigger's and the procedure's INSERTs (between DELIMITER ;; and
  // DELIMITER ;) are no data: `audit` stays at 0.
  const std::vector<TableRows> my_tables = {{"audit", 0}, {"customers", 3}, {"empty_one", 0}, {"odd`name", 2}};
  const std::size_t pg_cut = pg.find("2\tmulti");  // after public.customers' first row
  const std::size_t my_cut = my.find("(2,'multi");
  return {
      {"pg_dump", pg, Kind::kPostgres, true, pg_tables},
      {"pg_dump cut in a COPY", pg.substr(0, pg_cut), Kind::kPostgres, false,
       {pg_tables[0], pg_tables[1], {"public.customers", 1}}},
      {"pg_dump twice", pg + pg, Kind::kPostgres, true,
       {{pg_tables[0].Name, 4}, {pg_tables[1].Name, 4}, {"public.customers", 6}, {"public.empty_one", 0}}},
      {"pg_dump with a second dump cut", pg + pg.substr(0, pg_cut), Kind::kPostgres, false,
       {{pg_tables[0].Name, 4}, {pg_tables[1].Name, 4}, {"public.customers", 4}, {"public.empty_one", 0}}},
      {"mariadb-dump", my, Kind::kMySQL, true, my_tables},
      {"mariadb-dump cut in an INSERT", my.substr(0, my_cut), Kind::kMySQL, false, {{"audit", 0}, {"customers", 1}}},
      {"two mariadb-dumps in one stream", Fixture("mariadb_two_dumps.sql"), Kind::kMySQL, true,
       {{"customers", 3}, {"empty_one", 0}, {"odd`name", 2}}},
      {"a second mariadb-dump without its end", my + my.substr(0, my_cut), Kind::kMySQL, false,
       {{"audit", 0}, {"customers", 4}, {"empty_one", 0}, {"odd`name", 2}}},
  };
}

TEST(ScannerDumps, RowsCompletionAndChunking) {
  for (const auto& tc : DumpCases()) {
    SCOPED_TRACE(tc.name);
    // Detection picks the kind here; the scan with the kind given must match it, so bytes held
    // back for detection may be neither lost nor counted twice.
    const Content c = Scan(tc.data);
    EXPECT_EQ(c.ContentKind, tc.kind);
    EXPECT_EQ(c.Complete, tc.complete);
    EXPECT_EQ(c.Tables, tc.tables);
    EXPECT_EQ(c.PlainBytes, static_cast<std::int64_t>(tc.data.size()));
    EXPECT_EQ(c.PlainSHA256, Sha256(tc.data));
    EXPECT_EQ(c.Problem, "");
    EXPECT_EQ(c.Entries, 0);
    EXPECT_EQ(c.ListingSHA256, "");
    EXPECT_EQ(Scan(tc.data, tc.kind), c) << "kind given";
    ExpectSameWhateverTheChunks(tc.data, c);
  }
}

// Statements the parsers must read as mysqldump writes them, one line each,
// under one dump header.
TEST(ScannerDumps, MySQLStatements) {
  // In the first case '\\\\' in the C++ source is '\\' in the dump, an escaped backslash, so the
  // quote after it closes the string. 0x2829 spells the bytes of () but is read as digits. A
  // column list is in parentheses too and yet is no row, so that case gives 2 + 1 = 3.
  struct Case {
    const char* name;
    std::string body;
    std::vector<TableRows> tables;
  } cases[] = {
      {"quotes, escapes and parentheses in strings",
       "INSERT INTO `t` VALUES (1,'a''b','c\\'d'),(2,'(),;','\\\\'),(3,_binary 'x)\\0(',0x2829),(4,NULL,\"q)\");\n",
       {{"t", 4}}},
      {"column list and IGNORE", "INSERT IGNORE INTO `t` (`a`, `b)`) VALUES (1,2),(3,4);\nREPLACE INTO `t` VALUES (5,6);\n",
       {{"t", 3}}},
      {"a name seen again adds", "INSERT INTO `a` VALUES (1);\nINSERT INTO `b` VALUES (1);\nINSERT INTO `a` VALUES (2),(3);\n",
       {{"a", 3}, {"b", 1}}},
      {"not at the start of a line", " INSERT INTO `t` VALUES (1);\n/* INSERT INTO `t` VALUES (1); */\n", {}},
      {"a routine between DELIMITER ;; and DELIMITER ;",
       "DELIMITER ;;\nINSERT INTO `t` VALUES (1);;\nDELIMITER ;\nINSERT INTO `t` VALUES (2);\n", {{"t", 1}}},
      {"a statement over lines", "INSERT INTO `t` VALUES\n(1,'x\ny'),\n(2,')');\nINSERT INTO `u` VALUES (1);\n",
       {{"t", 2}, {"u", 1}}},
      {"a name in another encoding", "INSERT INTO `caf\xe9` VALUES (1);\n", {{"caf\\xe9", 1}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string data = "-- MySQL dump 10.13  Distrib 8.0\n" + tc.body + "-- Dump completed on 2026-01-01\n";
    const Content c = Scan(data);
    EXPECT_EQ(c.ContentKind, Kind::kMySQL);
    EXPECT_TRUE(c.Complete);
    EXPECT_EQ(c.Tables, tc.tables);
    // dump() throws on bytes that are not UTF-8, so the name with the byte 0xE9 must already be
    // plain text in the content, with a backslash, x, e and 9 in place of the byte.
    auto back = Content::FromJSON(nlohmann::json::parse(c.ToJSON().dump()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
    ExpectSameWhateverTheChunks(data, c);
  }
}

// Lines far longer than what the scanner keeps: a multi-megabyte extended
// INSERT with every awkward value, and a COPY row of megabytes.
TEST(ScannerDumps, LongLines) {
  std::string insert = "-- MariaDB dump 10.19\nINSERT INTO `big` VALUES ";
  std::mt19937 rng(7);
  const std::string values[] = {"'a\\'b'", "'(),;'", "'x''y'", "NULL", "0x28", "_binary '\\0)\\\\'", "'\\n)'"};
  constexpr int kRows = 60000;
  for (int i = 0; i < kRows; ++i) {
    if (i > 0) insert += ',';
    insert += "(" + std::to_string(i) + "," + values[rng() % std::size(values)] + ")";
  }
  insert += ";\n-- Dump completed\n";
  const Content my = Scan(insert);
  EXPECT_EQ(my.Tables, (std::vector<TableRows>{{"big", kRows}}));
  EXPECT_TRUE(my.Complete);
  EXPECT_EQ(ScanChunks(insert, {4093, 1, 65536, 17}), my);

  std::string copy = "--\n-- PostgreSQL database dump\n--\n\nCOPY public.t (a, b) FROM stdin;\n1\t";
  // Row one is 3 MiB of x. Row two holds two backslashes and a dot after its tab, the COPY form of
  // the data \., and must count as a row; only the line with \. alone ends the COPY, so the total
  // is 2.
  copy += std::string(3 << 20, 'x') + "\n2\t\\\\.\n\\.\n";
  // A second long line that is no COPY: nothing of it is taken.
  copy += "SELECT '" + std::string(1 << 20, 'y') + "';\n-- PostgreSQL database dump complete\n";
  const Content pg = Scan(copy);
  EXPECT_EQ(pg.Tables, (std::vector<TableRows>{{"public.t", 2}}));
  EXPECT_TRUE(pg.Complete);
  EXPECT_EQ(ScanChunks(copy, {4093, 1, 65536, 17}), pg);
}

// The tuple counter only visits the bytes that can change its state; held
// against a byte-by-byte reading of the same values on random text dense in
// quotes, backslashes and parentheses, cut into random chunks (so escapes
// and quotes fall on every kind of boundary).
std::int64_t TuplesByteByByte(std::string_view values) {
  char quote = 0;
  bool escape = false;
  int depth = 0;
  std::int64_t rows = 0;
  for (char c : values) {
    if (quote != 0) {
      // The escape test comes first, so the quote in \' is consumed and does not close the string.
      // A doubled quote needs no case of its own: '' closes and reopens, which leaves the state as
      // it was. In backticks a backslash is an ordinary character.
      if (escape) {
        escape = false;
      } else if (c == '\\' && quote != '`') {
        escape = true;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A row is counted when depth falls back to 0, so nested parentheses belong to the row
      // around them: (1,(2)),(3);(4) gives 2, since the semicolon at depth 0 ends the statement. A
      // stray ) at depth 0 is ignored rather than taking depth below zero.
      if (depth > 0 && --depth == 0) ++rows;
    } else if (c == ';' && depth == 0) {
      break;
    }
  }
  return rows;
}

TEST(ScannerDumps, TupleCountMatchesAByteByByteReading) {
  std::mt19937 rng(23);
  const std::string pieces[] = {"(", ")", "),(", "'", "\"", "`", "\\", "\\\\", "\\'", "''", ",", "x", "12", ";"};
  for (int round = 0; round < 200; ++round) {
    std::string values;
    const int n = 20 + static_cast<int>(rng() % 400);
    for (int i = 0; i < n; ++i) {
      // Semicolons rarely, so that most statements run long.
      std::size_t k = rng() % std::size(pieces);
      if (pieces[k] == ";" && rng() % 4 != 0) k = 0;
      values += pieces[k];
    }
    const std::string data = "-- MySQL dump 10.13\nINSERT INTO `t` VALUES " + values + "\n-- Dump completed\n";
    // The reference reads the same tail as the scanner, because a statement without its semicolon,
    // or a string left open, runs on past the newline. The tail has no quote, parenthesis or
    // semicolon, so it changes no count.
    const std::int64_t want = TuplesByteByByte(values + "\n-- Dump completed\n");
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 5; ++i) sizes.push_back(1 + rng() % 70);
    const Content c = ScanChunks(data, sizes, Kind::kMySQL);
    ASSERT_EQ(c.Tables.size(), 1u) << values;
    EXPECT_EQ(c.Tables[0].Rows, want) << values;
    EXPECT_EQ(Scan(data), c) << values;
  }
}

TEST(ScannerDetection, UnknownStreams) {
  // The last stream has the PostgreSQL title without the -- lines around it and nothing after, and
  // stays unknown. Size and hash are still kept for such a stream.
  for (std::string data : {std::string(), std::string("hello"), std::string(2000, 'z'),
                           std::string("-- PostgreSQL database dump\n")}) {
    const Content c = Scan(data);
    EXPECT_EQ(c.ContentKind, Kind::kUnknown);
    EXPECT_EQ(c.PlainBytes, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(c.PlainSHA256, Sha256(data));
    EXPECT_TRUE(c.Tables.empty());
    EXPECT_EQ(c.ListingSHA256, "");
    EXPECT_EQ(c.Problem, "");
  }
}

// ---- Tar

struct TarEntry {
  tar::Header header;
  std::string data;
};

std::string MakeTar(const std::vector<TarEntry>& entries) {
  StringWriter out;
  auto w = tar::ArchiveWriter::Open(out);
  EXPECT_TRUE(w.has_value());
  for (const auto& e : entries) {
    EXPECT_TRUE((*w)->WriteHeader(e.header).has_value()) << e.header.name;
    if (!e.data.empty()) {
      EXPECT_TRUE((*w)->WriteData(AsBytes(e.data)).has_value());
    }
  }
  EXPECT_TRUE((*w)->Close().has_value());
  return out.s;
}

tar::Header H(std::string name, tar::Type type, std::uint32_t mode, std::int64_t size = 0, std::string link = {}) {
  tar::Header h;
  h.name = std::move(name);
  h.type = type;
  h.mode = mode;
  h.size = size;
  h.linkname = std::move(link);
  // A fixed time keeps the archive's bytes the same from run to run.
  h.mtime = 1700000000;
  return h;
}

// Hashes the listing in the form the scanner is expected to use: per entry the type digit, the
// mode as four octal digits, the size and the name, separated by tabs. Each row ends in a NUL,
// which a file name cannot contain, so two rows cannot be mistaken for one.
std::string Listing(const std::vector<std::string>& rows) {
  std::string text;
  for (const auto& r : rows) {
    text += r;
    text += '\0';
  }
  return Sha256(text);
}

std::string Folder() {
  const std::string long_name = "d/" + std::string(150, 'n') + "/file.txt";
  return MakeTar({
      {H("d", tar::Type::kDirectory, 0755), ""},
      {H("d/a.txt", tar::Type::kRegular, 0644, 5), "hello"},
      {H(long_name, tar::Type::kRegular, 0600, 3), "abc"},
      {H("d/link", tar::Type::kSymlink, 0777, 0, "a.txt"), ""},
      {H("d/big.bin", tar::Type::kRegular, 04755, 3 << 20), std::string(3 << 20, '\x5a')},
      {H("d/empty", tar::Type::kRegular, 0640, 0), ""},
      {H("d/hard", tar::Type::kHardlink, 0644, 0, "d/a.txt"), ""},
  });
}

TEST(ScannerTar, EntriesListingAndChunking) {
  const std::string archive = Folder();
  const Content c = Scan(archive);
  EXPECT_EQ(c.ContentKind, Kind::kFolder);
  EXPECT_EQ(c.Problem, "");
  EXPECT_EQ(c.Entries, 7);
  EXPECT_EQ(c.FileBytes, 5 + 3 + (3 << 20));
  EXPECT_EQ(c.PlainBytes, static_cast<std::int64_t>(archive.size()));
  EXPECT_EQ(c.PlainSHA256, Sha256(archive));
  EXPECT_TRUE(c.Tables.empty());
  // Rows follow archive order. The directory went in as d and is listed as d/, and the links'
  // targets do not appear.
  EXPECT_EQ(c.ListingSHA256, Listing({
                                 "5\t0755\t0\td/",
                                 "0\t0644\t5\td/a.txt",
                                 "0\t0600\t3\td/" + std::string(150, 'n') + "/file.txt",
                                 "2\t0777\t0\td/link",
                                 "0\t4755\t" + std::to_string(3 << 20) + "\td/big.bin",
                                 "0\t0640\t0\td/empty",
                                 "1\t0644\t0\td/hard",
                             }));
  EXPECT_EQ(Scan(archive, Kind::kFolder), c);
  // Chunks of 1, 511, 512 and 513 bytes end at offsets 1, 512, 1024 and 1537, so 512-byte blocks
  // arrive split, whole, and with one byte of the next.
  EXPECT_EQ(ScanChunks(archive, {1, 511, 512, 513, 100000}), c);
  std::mt19937 rng(99);
  std::uniform_int_distribution<std::size_t> size(1, 70000);
  std::vector<std::size_t> sizes(200);
  for (auto& n : sizes) n = size(rng);
  EXPECT_EQ(ScanChunks(archive, sizes), c);

  // Small enough to be cut at every byte: a PAX name, a link, a directory.
  const std::string small = MakeTar({
      {H("s", tar::Type::kDirectory, 0700), ""},
      {H("s/" + std::string(120, 'p'), tar::Type::kRegular, 0644, 700), std::string(700, 'q')},
      {H("s/l", tar::Type::kSymlink, 0777, 0, std::string(120, 'p')), ""},
  });
  const Content small_content = Scan(small);
  // The long name and the long link target need extra PAX headers, and these are not counted as
  // entries.
  EXPECT_EQ(small_content.Entries, 3);
  EXPECT_EQ(small_content.Problem, "");
  ExpectSameWhateverTheChunks(small, small_content);
}

// A USTAR header made by hand, for what the writer cannot be asked for in a
// test (sizes beyond the octal field's 8 GiB, broken fields).
std::string RawHeader(std::string_view name, char type, std::string_view size_field) {
  // Fields are written over a block of NULs, so bytes that put leaves alone end the field before
  // them. The block stays 512 bytes as long as a field fits.
  std::string r(512, '\0');
  auto put = [&](std::size_t at, std::string_view field) { r.replace(at, field.size(), field); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  put(124, size_field);
  put(136, "00000000000");
  r[156] = type;
  // The length 8 is given because the text has a NUL inside. The literal is in two parts, or \0
  // followed by 00 would be read as one octal escape.
  put(257, std::string_view("ustar\0" "00", 8));
  unsigned sum = 0;
  // The checksum counts its own eight bytes, 148 to 155, as spaces. The cast matters for a name
  // byte such as 0xE9, which would be negative where char is signed. At most the sum is 512 * 255
  // = 130560, six octal digits.
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(r[i]);
  put(148, fmt::format("{:06o}", sum));  // then a NUL
  return r;
}

std::string Pax(std::string_view records) {
  // Seven zeros and four octal digits fill the 11-digit size, so 12 bytes of records give
  // 00000000014; records must stay under 4096 bytes.
  std::string header = RawHeader("PaxHeader/x", 'x', "0000000" + fmt::format("{:04o}", records.size()));
  std::string data(records);
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return header + data;
}

TEST(ScannerTar, ProblemsAndBigSizes) {
  const std::string archive = Folder();
  const std::string end(1024, '\0');
  // The offset of d/a.txt's header: after d/'s header.
  std::string bad_checksum = archive;
  bad_checksum[512 + 5] ^= 1;
  // The cut is rounded up to the block with the last non-zero byte, which drops the zero blocks
  // after it: last = 1000 gives (1 + 1) * 512 = 1024. This works because the last entry, d/hard,
  // has no data that could end in zeros.
  const std::size_t last = archive.find_last_not_of('\0');
  const std::string no_end = archive.substr(0, (last / 512 + 1) * 512);
  // The high bit of the first byte marks a binary size. Byte 7 has four bytes after it, so its 2
  // stands for 2 * 2^32.
  std::string base256_size("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12);  // 2^33
  std::string bad_pax = Pax("12 path=abc\n");
  // Turns the record length 12 into 92, more than the PAX data has.
  bad_pax[512] = '9';

  struct Case {
    const char* name;
    std::string data;
    // An entry counts, with the size its header declares, once the header is read: huge has 4
    // bytes of data and still gives 1 entry and 2^33 file bytes. A size in a PAX header replaces
    // the one in the header after it, here 2^33 + 1 instead of 0.
    std::int64_t entries;
    std::int64_t file_bytes;
    std::string problem;  // a part of it
  } cases[] = {
      {"cut inside a header", archive.substr(0, 512 + 100), 1, 0, "ends inside the tar header at offset 512"},
      {"cut inside data", archive.substr(0, archive.find("ZZZZ") + 10), 5, 5 + 3 + (3 << 20), "inside the data of \"d/big.bin\""},
      {"no end records", no_end, 7, 5 + 3 + (3 << 20), "ends without its end records"},
      {"one end record only", no_end + std::string(512, '\0'), 7, 5 + 3 + (3 << 20), "without its end records"},
      {"bad checksum", bad_checksum, 1, 0, "tar header at offset 512: bad checksum"},
      {"size in base-256", RawHeader("huge", '0', base256_size) + "data", 1, std::int64_t{1} << 33, "inside the data of \"huge\""},
      {"size in PAX", Pax("19 size=8589934593\n") + RawHeader("huge", '0', "00000000000") + "x", 1,
       (std::int64_t{1} << 33) + 1, "inside the data"},
      {"PAX path", Pax("28 path=from/the/pax/header\n") + RawHeader("short", '0', "00000000001") + "x" +
                       std::string(511, '\0') + end, 1, 1, ""},
      {"bad PAX record", bad_pax + RawHeader("f", '0', "00000000000") + end, 0, 0, "bad PAX header"},
      {"PAX header over the limit", RawHeader("PaxHeader/x", 'x', "00004001000") + std::string(4096, 'p'), 0, 0,
       "extended header of 1049088 bytes"},
      {"a name in another encoding", RawHeader("caf\xe9", '0', "00000000010") + "x", 1, 8, R"(data of "caf\xe9")"},
      {"bytes after the end are not parsed", archive + std::string(512, 'j'), 7, 5 + 3 + (3 << 20), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Content c = Scan(tc.data, Kind::kFolder);
    EXPECT_EQ(c.Entries, tc.entries);
    EXPECT_EQ(c.FileBytes, tc.file_bytes);
    // find("") succeeds on any text, so the cases without a problem need an exact comparison.
    if (tc.problem.empty()) {
      EXPECT_EQ(c.Problem, "");
    } else {
      EXPECT_NE(c.Problem.find(tc.problem), std::string::npos) << c.Problem;
    }
    EXPECT_EQ(c.PlainBytes, static_cast<std::int64_t>(tc.data.size()));
    EXPECT_EQ(ScanChunks(tc.data, {1, 7, 512, 3000}, Kind::kFolder), c);
    auto back = Content::FromJSON(nlohmann::json::parse(c.ToJSON().dump()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
  }
  EXPECT_EQ(Scan(Pax("28 path=from/the/pax/header\n") + RawHeader("short", '0', "00000000001") + "x" +
                 std::string(511, '\0') + end)
                .ListingSHA256,
            Listing({"0\t0644\t1\tfrom/the/pax/header"}));
}

}  // namespace
}  // namespace ostrel::manifest
