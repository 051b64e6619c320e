// The scanner: one push parser per kind, each fed whatever chunks the
// stream comes in, each keeping only a bounded part of what it has seen.
//
// Dumps are read by lines, of which at most kLineKeep bytes are kept (the
// rest is only counted as "long"): enough for every line the parsers look at
// (COPY, DELIMITER, comments, the head of an INSERT); rows are counted
// without keeping them. A MySQL INSERT is counted by a byte-level state
// machine that follows string literals across chunks and lines, visiting
// only the bytes that can change its state.
//
// Tar archives are read by 512-byte records; file data is skipped by count;
// PAX and GNU long-name headers are held up to kMetaLimit.
#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "manifest/content.h"
#include "platform/base/stages.h"
#include "platform/base/strings.h"
#include "platform/base/utf8.h"

namespace ostrel::manifest {

namespace {

constexpr std::size_t kDetectBytes = 512;
constexpr std::size_t kLineKeep = 4096;
constexpr std::int64_t kMetaLimit = 1 << 20;
constexpr std::size_t kRecord = 512;

enum class Decision { kMore, kNo, kYes };

// `s` with every byte that is not part of well-formed UTF-8 written as
// "\xNN", so that a name from a dump in another encoding can go into JSON
// (the same bytes always give the same text).
std::string ValidText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8Width(s.substr(i));
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
    }
  }
  return out;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

// A MySQL identifier in backquotes at s[p] (doubled backquotes stand for
// one), unquoted into `name`; p is left after it.
// `whole`: s is a whole line, whose end closes the name.
Decision Backquoted(std::string_view s, std::size_t& p, std::string& name, bool whole = false) {
  if (p >= s.size()) return Decision::kMore;
  if (s[p] != '`') return Decision::kNo;
  name.clear();
  for (std::size_t q = p + 1; q < s.size(); ++q) {
    if (s[q] != '`') {
      name += s[q];
      continue;
    }
    if (q + 1 >= s.size() && !whole) return Decision::kMore;
    if (q + 1 < s.size() && s[q + 1] == '`') {
      name += '`';
      ++q;
      continue;
    }
    p = q + 1;
    return name.empty() ? Decision::kNo : Decision::kYes;
  }
  return Decision::kMore;
}

// Whether `s` starts an INSERT (or REPLACE) statement of mysqldump's shape:
// `INSERT [IGNORE] INTO `t` [(`a`,`b`)] VALUES`. kMore while the text so far
// could still become one. On kYes, `name` is the table and `after` the
// offset just past VALUES.
Decision InsertHead(std::string_view s, std::string& name, std::size_t& after) {
  std::size_t p = 0;
  auto word = [&](std::string_view w) {
    for (std::size_t k = 0; k < w.size(); ++k) {
      if (p + k >= s.size()) return Decision::kMore;
      if (Lower(s[p + k]) != w[k]) return Decision::kNo;
    }
    p += w.size();
    return Decision::kYes;
  };
  auto spaces = [&] {
    if (p >= s.size()) return Decision::kMore;
    if (!IsSpace(s[p])) return Decision::kNo;
    while (p < s.size() && IsSpace(s[p])) ++p;
    return p >= s.size() ? Decision::kMore : Decision::kYes;
  };
#define OSTREL_STEP(expr)                      \
  do {                                         \
    const Decision d_ = (expr);                \
    if (d_ != Decision::kYes) return d_;       \
  } while (false)
  if (s.empty()) return Decision::kMore;
  if (Lower(s[0]) == 'r') {
    OSTREL_STEP(word("replace"));
    OSTREL_STEP(spaces());
  } else {
    OSTREL_STEP(word("insert"));
    OSTREL_STEP(spaces());
    if (p + 1 < s.size() && Lower(s[p + 1]) == 'g') {
      OSTREL_STEP(word("ignore"));
      OSTREL_STEP(spaces());
    }
  }
  OSTREL_STEP(word("into"));
  OSTREL_STEP(spaces());
  OSTREL_STEP(Backquoted(s, p, name));
  OSTREL_STEP(spaces());
  if (s[p] == '(') {
    // The column list: backquoted names, commas, spaces.
    std::string column;
    ++p;
    for (;;) {
      while (p < s.size() && (IsSpace(s[p]) || s[p] == ',')) ++p;
      if (p >= s.size()) return Decision::kMore;
      if (s[p] == ')') break;
      OSTREL_STEP(Backquoted(s, p, column));
    }
    ++p;
    OSTREL_STEP(spaces());
  }
  OSTREL_STEP(word("values"));
#undef OSTREL_STEP
  after = p;
  return Decision::kYes;
}

// The table name of a PostgreSQL COPY line ("COPY public."a b" (x) FROM
// stdin;"), as written; nullopt when the line is no COPY of a dump. A line
// cut at kLineKeep is judged on its name alone.
std::optional<std::string> CopyName(std::string_view line, bool cut) {
  constexpr std::string_view kCopy = "COPY ";
  if (!line.starts_with(kCopy)) return std::nullopt;
  std::size_t p = kCopy.size();
  const std::size_t start = p;
  for (;;) {
    if (p >= line.size()) return std::nullopt;
    if (line[p] == '"') {
      // A quoted identifier; "" stands for one quote.
      for (++p;; ++p) {
        if (p >= line.size()) return std::nullopt;
        if (line[p] != '"') continue;
        if (p + 1 < line.size() && line[p + 1] == '"') {
          ++p;
          continue;
        }
        ++p;
        break;
      }
    } else {
      const std::size_t word = p;
      while (p < line.size()) {
        const auto c = static_cast<unsigned char>(line[p]);
        if (!(std::isalnum(c) || c == '_' || c == '$' || c >= 0x80)) break;
        ++p;
      }
      if (p == word) return std::nullopt;
    }
    if (p < line.size() && line[p] == '.') {
      ++p;
      continue;
    }
    break;
  }
  std::string name(line.substr(start, p - start));
  std::string_view rest = line.substr(p);
  if (rest.starts_with(" (")) {
    // The column list, whose quoted names may hold parentheses.
    std::size_t q = 2;
    bool quoted = false;
    for (; q < rest.size(); ++q) {
      if (rest[q] == '"') quoted = !quoted;
      if (!quoted && rest[q] == ')') break;
    }
    if (q >= rest.size()) return cut ? std::optional(std::move(name)) : std::nullopt;
    rest = rest.substr(q + 1);
  }
  if (cut) return name;
  if (rest != " FROM stdin;") return std::nullopt;
  return name;
}

// A numeric tar header field: octal digits between optional spaces and
// NULs, or base-256 (first byte 0x80). An all-NUL field is 0.
std::optional<std::int64_t> TarNumber(const std::uint8_t* f, std::size_t n) {
  if (f[0] & 0x80) {
    if (f[0] != 0x80) return std::nullopt;  // negative, or not a number
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (v > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) >> 8)) return std::nullopt;
      v = (v << 8) | f[i];
    }
    return static_cast<std::int64_t>(v);
  }
  std::size_t i = 0;
  while (i < n && f[i] == ' ') ++i;
  std::uint64_t v = 0;
  for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) >> 3)) return std::nullopt;
    v = (v << 3) | static_cast<std::uint64_t>(f[i] - '0');
  }
  for (; i < n; ++i) {
    if (f[i] != ' ' && f[i] != 0) return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

std::string TarText(const std::uint8_t* f, std::size_t n) {
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(f, 0, n));
  return std::string(reinterpret_cast<const char*>(f), end ? static_cast<std::size_t>(end - f) : n);
}

std::optional<std::int64_t> Decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The bytes that can change the tuple counter's state: quotes, the
// backslash, parentheses and the semicolon. Bit i of the mask is p[i]; n is
// at most kMaskBlock.
constexpr std::size_t kMaskBlock = 32;

constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("'\"`()\\;")) t[c] = true;
  return t;
}();

std::uint32_t SpecialMask(const std::uint8_t* p, std::size_t n) {
#if defined(__SSE2__)
  if (n == kMaskBlock) {
    const auto half = [](const std::uint8_t* h) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
      __m128i m = _mm_cmpeq_epi8(v, _mm_set1_epi8('\''));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('`')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('(')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(')')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(';')));
      return static_cast<std::uint32_t>(_mm_movemask_epi8(m));
    };
    return half(p) | (half(p + 16) << 16);
  }
#endif
  std::uint32_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (kSpecial[p[i]]) m |= 1u << i;
  }
  return m;
}

}  // namespace

struct Scanner::State {
  Kind kind;
  bool detected;
  std::string head;  // the first bytes, until the kind is known
  HashWriter hash;
  std::int64_t bytes = 0;
  std::optional<Content> finished;
  Content out;
  std::unordered_map<std::string, std::size_t> table_index;

  // Dumps: the current line's first kLineKeep bytes.
  std::string line;
  bool line_cut = false;
  std::int64_t headers = 0;
  std::int64_t completions = 0;
  // PostgreSQL
  bool in_copy = false;
  std::size_t copy_table = 0;
  // MySQL
  enum class My { kHead, kTuples, kSkipLine } my = My::kHead;
  bool head_rejected = false;
  std::string delimiter = ";";
  std::size_t insert_table = 0;
  int depth = 0;
  char quote = 0;
  bool escape = false;

  // Tar
  enum class Tar { kHeader, kMeta, kEnd, kBroken } tar = Tar::kHeader;
  std::array<std::uint8_t, kRecord> record{};
  std::size_t record_fill = 0;
  std::int64_t offset = 0;  // archive offset of the next byte parsed
  std::int64_t skip = 0;    // data and padding still to pass over
  std::int64_t meta_left = 0;
  std::int64_t meta_pad = 0;
  std::uint8_t meta_type = 0;
  std::int64_t meta_offset = 0;
  std::string meta;
  int zero_records = 0;
  std::string entry_name;  // the entry whose data is being passed over
  std::optional<std::string> pax_path, long_name;
  std::optional<std::int64_t> pax_size;
  HashWriter listing;

  explicit State(Kind k) : kind(k), detected(k != Kind::kUnknown) {}

  std::size_t Table(const std::string& raw) {
    std::string name = ValidText(raw);
    auto [it, added] = table_index.try_emplace(name, out.Tables.size());
    if (added) out.Tables.push_back({std::move(name), 0});
    return it->second;
  }

  void SetProblem(std::string text) {
    if (out.Problem.empty()) out.Problem = std::move(text);
  }

  void Detect() {
    std::string_view h = head;
    // mariadb-dump 10.11 starts with a line for its own client, then the
    // usual header.
    std::string_view dump = h;
    if (dump.starts_with("/*M!999999\\- enable the sandbox mode")) {
      const std::size_t nl = dump.find('\n');
      dump = nl == std::string_view::npos ? std::string_view() : dump.substr(nl + 1);
    }
    if (h.starts_with("--\n-- PostgreSQL database dump")) {
      kind = Kind::kPostgres;
    } else if (dump.starts_with("-- MySQL dump") || dump.starts_with("-- MariaDB dump")) {
      kind = Kind::kMySQL;
    } else if (h.size() >= 262 && h.substr(257, 5) == "ustar") {
      kind = Kind::kFolder;
    }
    detected = true;
  }

  void Feed(Bytes d) {
    switch (kind) {
      case Kind::kPostgres: return FeedPostgres(d);
      case Kind::kMySQL: return FeedMySQL(d);
      case Kind::kFolder: return FeedTar(d);
      case Kind::kUnknown: return;
    }
  }

  void Keep(Bytes d) {
    if (line.size() < kLineKeep) {
      const std::size_t take = std::min(d.size(), kLineKeep - line.size());
      line.append(reinterpret_cast<const char*>(d.data()), take);
      if (take < d.size()) line_cut = true;
    } else if (!d.empty()) {
      line_cut = true;
    }
  }

  void NewLine() {
    line.clear();
    line_cut = false;
    head_rejected = false;
  }

  static std::size_t FindNewline(Bytes d, std::size_t from) {
    const void* nl = std::memchr(d.data() + from, '\n', d.size() - from);
    return nl ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - d.data()) : d.size();
  }

  // ---- PostgreSQL

  void FeedPostgres(Bytes d) {
    std::size_t i = 0;
    while (i < d.size()) {
      const std::size_t end = FindNewline(d, i);
      if (end == d.size()) return Keep(d.subspan(i));
      if (in_copy && line.empty() && !line_cut) {
        // A whole row in this chunk is looked at where it is.
        const std::string_view row(reinterpret_cast<const char*>(d.data() + i), end - i);
        if (row == "\\.") {
          in_copy = false;
        } else {
          ++out.Tables[copy_table].Rows;
        }
      } else {
        Keep(d.subspan(i, end - i));
        PostgresLine();
        NewLine();
      }
      i = end + 1;
    }
  }

  void PostgresLine() {
    const std::string_view l = line;
    if (in_copy) {
      if (!line_cut && l == "\\.") {
        in_copy = false;
      } else {
        ++out.Tables[copy_table].Rows;
      }
      return;
    }
    if (line_cut) {
      if (auto name = CopyName(l, true)) StartCopy(*name);
      return;
    }
    if (l == "-- PostgreSQL database dump") {
      ++headers;
    } else if (l == "-- PostgreSQL database dump complete") {
      ++completions;
    } else if (auto name = CopyName(l, false)) {
      StartCopy(*name);
    }
  }

  void StartCopy(const std::string& name) {
    copy_table = Table(name);
    in_copy = true;
  }

  // ---- MySQL

  void FeedMySQL(Bytes d) {
    std::size_t i = 0;
    while (i < d.size()) {
      switch (my) {
        case My::kHead: {
          const std::size_t end = FindNewline(d, i);
          if (!head_rejected) {
            // Only what fits is taken, so that an INSERT found in it goes on
            // with the very next byte.
            const std::size_t take = std::min(end - i, kLineKeep - line.size());
            line.append(reinterpret_cast<const char*>(d.data() + i), take);
            i += take;
            if (TryInsert()) break;
            if (line.size() >= kLineKeep) head_rejected = true;
            if (i < end) continue;
          } else {
            Keep(d.subspan(i, end - i));
            i = end;
          }
          if (end == d.size()) return;
          MySQLLine();
          NewLine();
          i = end + 1;
          break;
        }
        case My::kTuples:
          i += Tuples(d.subspan(i));
          break;
        case My::kSkipLine: {
          const std::size_t end = FindNewline(d, i);
          if (end == d.size()) return;
          my = My::kHead;
          NewLine();
          i = end + 1;
          break;
        }
      }
    }
  }

  // Looks at the line so far: true when it became an INSERT, whose values
  // kept in `line` were counted.
  bool TryInsert() {
    if (head_rejected) return false;
    if (delimiter != ";") {
      head_rejected = true;
      return false;
    }
    std::string name;
    std::size_t after = 0;
    switch (InsertHead(line, name, after)) {
      case Decision::kMore: return false;
      case Decision::kNo: head_rejected = true; return false;
      case Decision::kYes: break;
    }
    insert_table = Table(name);
    my = My::kTuples;
    depth = 0;
    quote = 0;
    escape = false;
    const std::string rest = line.substr(after);
    line.clear();
    const Bytes values(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
    // The kept text holds no newline: a statement ending in it leaves the
    // rest of the line to kSkipLine.
    (void)Tuples(values);
    return true;
  }

  // Counts the top-level tuples of an INSERT's values; returns the bytes
  // used (all, or up to the statement's end). Only the bytes that can
  // change the state are visited (SpecialMask); the state is in locals, as
  // this loop sees every byte of a dump's data.
  std::size_t Tuples(Bytes d) {
    char q = quote;
    int dep = depth;
    std::int64_t rows = 0;
    std::size_t used = d.size();
    // The position of the byte a backslash escapes (an escaped byte that
    // is no special byte needs no visit: it would change nothing).
    std::size_t escaped = escape ? 0 : std::numeric_limits<std::size_t>::max();
    bool ended = false;
    for (std::size_t block = 0; block < d.size() && !ended; block += kMaskBlock) {
      std::uint32_t mask = SpecialMask(d.data() + block, std::min(kMaskBlock, d.size() - block));
      while (mask != 0) {
        const std::size_t k = block + static_cast<std::size_t>(std::countr_zero(mask));
        mask &= mask - 1;
        const char c = static_cast<char>(d[k]);
        if (q != 0) {
          if (k == escaped) continue;
          if (c == '\\' && q != '`') {
            escaped = k + 1;
          } else if (c == q) {
            q = 0;
          }
          continue;
        }
        if (c == '\'' || c == '"' || c == '`') {
          q = c;
        } else if (c == '(') {
          ++dep;
        } else if (c == ')') {
          if (dep > 0 && --dep == 0) ++rows;
        } else if (c == ';' && dep == 0) {
          my = My::kSkipLine;
          used = k + 1;
          ended = true;
          break;
        }
      }
    }
    quote = q;
    escape = !ended && escaped == d.size();
    depth = dep;
    out.Tables[insert_table].Rows += rows;
    return used;
  }

  void MySQLLine() {
    if (line_cut) return;
    const std::string_view l = line;
    if (StartsWithNoCase(l, "DELIMITER ")) {
      std::string_view d = l.substr(10);
      while (!d.empty() && IsSpace(d.front())) d.remove_prefix(1);
      while (!d.empty() && IsSpace(d.back())) d.remove_suffix(1);
      if (!d.empty()) delimiter = d;
      return;
    }
    if (delimiter != ";") return;
    if (l.starts_with("-- MySQL dump") || l.starts_with("-- MariaDB dump")) {
      ++headers;
    } else if (l.starts_with("-- Dump completed")) {
      ++completions;
    } else if (l.starts_with("-- Dumping data for table ")) {
      std::size_t p = 26;
      std::string name;
      if (Backquoted(l, p, name, true) == Decision::kYes) Table(name);
    }
  }

  // ---- Tar

  void FeedTar(Bytes d) {
    std::size_t i = 0;
    while (i < d.size() && (tar == Tar::kHeader || tar == Tar::kMeta)) {
      if (skip > 0) {
        const auto take = static_cast<std::size_t>(std::min<std::int64_t>(skip, static_cast<std::int64_t>(d.size() - i)));
        skip -= static_cast<std::int64_t>(take);
        offset += static_cast<std::int64_t>(take);
        i += take;
        continue;
      }
      if (tar == Tar::kMeta) {
        const auto take = static_cast<std::size_t>(std::min<std::int64_t>(meta_left, static_cast<std::int64_t>(d.size() - i)));
        meta.append(reinterpret_cast<const char*>(d.data() + i), take);
        meta_left -= static_cast<std::int64_t>(take);
        offset += static_cast<std::int64_t>(take);
        i += take;
        if (meta_left == 0) {
          tar = Tar::kHeader;
          skip = meta_pad;
          ApplyMeta();
        }
        continue;
      }
      const std::size_t take = std::min(kRecord - record_fill, d.size() - i);
      std::memcpy(record.data() + record_fill, d.data() + i, take);
      record_fill += take;
      i += take;
      offset += static_cast<std::int64_t>(take);
      if (record_fill == kRecord) {
        record_fill = 0;
        Header(offset - static_cast<std::int64_t>(kRecord));
      }
    }
  }

  void Broken(std::string text) {
    SetProblem(std::move(text));
    tar = Tar::kBroken;
  }

  static std::int64_t Padding(std::int64_t size) { return (kRecord - static_cast<std::uint64_t>(size) % kRecord) % kRecord; }

  void Header(std::int64_t at) {
    const std::uint8_t* r = record.data();
    if (std::all_of(record.begin(), record.end(), [](std::uint8_t b) { return b == 0; })) {
      if (++zero_records == 2) tar = Tar::kEnd;
      return;
    }
    zero_records = 0;
    std::int64_t unsigned_sum = 0, signed_sum = 0;
    for (std::size_t k = 0; k < kRecord; ++k) {
      const std::uint8_t b = (k >= 148 && k < 156) ? ' ' : r[k];
      unsigned_sum += b;
      signed_sum += static_cast<std::int8_t>(b);
    }
    const auto stored = TarNumber(r + 148, 8);
    if (!stored || (*stored != unsigned_sum && *stored != signed_sum)) {
      return Broken(fmt::format("tar header at offset {}: bad checksum", at));
    }
    const auto size = TarNumber(r + 124, 12);
    if (!size || *size > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(kRecord)) {
      return Broken(fmt::format("tar header at offset {}: bad size", at));
    }
    const std::uint8_t type = r[156];
    if (type == 'x' || type == 'L' || type == 'K') {
      if (*size > kMetaLimit) {
        return Broken(fmt::format("tar header at offset {}: extended header of {} bytes (limit {})", at, *size, kMetaLimit));
      }
      tar = Tar::kMeta;
      meta.clear();
      meta_type = type;
      meta_left = *size;
      meta_pad = Padding(*size);
      meta_offset = at;
      if (meta_left == 0) {
        tar = Tar::kHeader;
        skip = meta_pad;
        ApplyMeta();
      }
      return;
    }
    if (type == 'g') {  // global PAX values: not used
      skip = *size + Padding(*size);
      return;
    }
    const auto mode = TarNumber(r + 100, 8);
    if (!mode) return Broken(fmt::format("tar header at offset {}: bad mode", at));
    std::string name;
    if (pax_path) {
      name = std::move(*pax_path);
    } else if (long_name) {
      name = std::move(*long_name);
    } else {
      name = TarText(r, 100);
      // USTAR's prefix field (GNU's "ustar  " header uses it otherwise).
      if (std::memcmp(r + 257, "ustar\0", 6) == 0) {
        const std::string prefix = TarText(r + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
      }
    }
    const std::int64_t entry_size = pax_size.value_or(*size);
    pax_path.reset();
    long_name.reset();
    pax_size.reset();
    const bool regular = type == '0' || type == 0 || type == '7';
    const std::string row = fmt::format("{}\t{:04o}\t{}\t{}", static_cast<char>(type), *mode & 07777, regular ? entry_size : 0, name);
    // With its NUL; hashing in memory does not fail.
    (void)listing.Write(Bytes(reinterpret_cast<const std::uint8_t*>(row.data()), row.size() + 1));
    ++out.Entries;
    if (regular) out.FileBytes += entry_size;
    // Links, devices, directories and FIFOs carry no data.
    const bool has_data = !(type >= '2' && type <= '6');
    if (has_data) skip = entry_size + Padding(entry_size);
    entry_name = std::move(name);
  }

  void ApplyMeta() {
    if (meta_type == 'L' || meta_type == 'K') {
      std::string text = meta.substr(0, meta.find('\0'));
      if (meta_type == 'L') long_name = std::move(text);
      return;
    }
    std::string_view m = meta;
    while (!m.empty()) {
      const std::size_t space = m.find(' ');
      const auto len = space == std::string_view::npos ? std::nullopt : Decimal(m.substr(0, space));
      if (!len || *len <= static_cast<std::int64_t>(space) + 1 || static_cast<std::size_t>(*len) > m.size() ||
          m[static_cast<std::size_t>(*len) - 1] != '\n') {
        return Broken(fmt::format("tar header at offset {}: bad PAX header", meta_offset));
      }
      const std::string_view kv = m.substr(space + 1, static_cast<std::size_t>(*len) - space - 2);
      m.remove_prefix(static_cast<std::size_t>(*len));
      const std::size_t eq = kv.find('=');
      if (eq == std::string_view::npos) return Broken(fmt::format("tar header at offset {}: bad PAX header", meta_offset));
      const std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
      if (key == "path") {
        pax_path = std::string(value);
      } else if (key == "size") {
        pax_size = Decimal(value);
        if (!pax_size) return Broken(fmt::format("tar header at offset {}: bad PAX size", meta_offset));
      }
    }
    meta.clear();
    meta.shrink_to_fit();
  }

  void FinishTar() {
    switch (tar) {
      case Tar::kEnd:
      case Tar::kBroken: return;
      case Tar::kMeta: return SetProblem(fmt::format("the archive ends inside the tar header at offset {}", meta_offset));
      case Tar::kHeader: break;
    }
    if (record_fill > 0) {
      SetProblem(fmt::format("the archive ends inside the tar header at offset {}", offset - static_cast<std::int64_t>(record_fill)));
    } else if (skip > 0) {
      SetProblem(fmt::format("the archive ends inside the data of {}", Quote(entry_name)));
    } else {
      SetProblem("the archive ends without its end records");
    }
  }
};

Scanner::Scanner(Kind kind) : state_(std::make_unique<State>(kind)) {}
Scanner::~Scanner() = default;

Result<void> Scanner::Write(Bytes data) {
  State& s = *state_;
  if (s.finished) return {};
  // Hashing in memory does not fail.
  (void)s.hash.Write(data);
  s.bytes += static_cast<std::int64_t>(data.size());
  if (!s.detected) {
    const std::size_t take = std::min(data.size(), kDetectBytes - s.head.size());
    s.head.append(reinterpret_cast<const char*>(data.data()), take);
    data = data.subspan(take);
    if (s.head.size() < kDetectBytes) return {};
    s.Detect();
    const std::string head = std::move(s.head);
    s.head = {};
    s.Feed(Bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
  }
  s.Feed(data);
  return {};
}

Content Scanner::Finish() {
  State& s = *state_;
  if (s.finished) return *s.finished;
  if (!s.detected) {
    s.Detect();
    const std::string head = std::move(s.head);
    s.head = {};
    s.Feed(Bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
  }
  switch (s.kind) {
    case Kind::kPostgres:
    case Kind::kMySQL:
      // A last line without its newline still counts.
      if (!s.line.empty() || s.line_cut) {
        if (s.kind == Kind::kPostgres) {
          s.PostgresLine();
        } else if (s.my == State::My::kHead) {
          s.MySQLLine();
        }
      }
      s.out.Complete = s.completions > 0 && s.completions == s.headers;
      break;
    case Kind::kFolder:
      s.FinishTar();
      s.out.ListingSHA256 = s.listing.Digest();
      break;
    case Kind::kUnknown: break;
  }
  s.out.ContentKind = s.kind;
  s.out.PlainSHA256 = s.hash.Digest();
  s.out.PlainBytes = s.bytes;
  s.finished = std::move(s.out);
  return *s.finished;
}

}  // namespace ostrel::manifest
