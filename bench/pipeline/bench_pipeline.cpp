// Drives the real pipeline code for bench/pipeline.sh:
//   bench_pipeline gen SIZE_BYTES OUT          SQL-like text (about 4:1 with zstd -3)
//   bench_pipeline genmysql SIZE_BYTES OUT     the same rows in mysqldump's shape
//   bench_pipeline genfolder DIR FILES         many small files of SQL-like text
//   bench_pipeline backup IN OUT RECIPIENT     zstd + age + SHA-256 into OUT
//   bench_pipeline backup-manifest IN OUT RECIPIENT IDDIR
//                                              the same with the manifest stage (a MySQL-style
//                                              dump's rows counted; signed with IDDIR's key, made when missing)
//   bench_pipeline scan IN                     the manifest's scanner alone over a plain dump
//   bench_pipeline verify IN KEYFILE SHA IDDIR  verify's whole read of a backup against its manifest
//   bench_pipeline restore IN OUT KEYFILE SHA  checksum + decrypt + decompress
//   bench_pipeline folder DIR OUT RECIPIENT    folder archive + zstd + age
//   bench_pipeline zstd IN OUT [FRAME_MIB]     our zstd frames alone, unencrypted
//   bench_pipeline unzstd IN OUT [WORKERS]     our parallel zstd decoding alone
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "backup/backup.h"
#include "identity/identity.h"
#include "manifest/signed.h"
#include "verify/verify.h"
#include "platform/age/age.h"
#include "restore/restore.h"
#include "zip/internal.h"

namespace {

using namespace ostrel;

// Borrows its descriptor: destroying the reader does not close it.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> Read(MutableBytes buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return FailErrno(errno, "read");
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<void> Write(Bytes data) override {
    // Each pass removes the bytes already written, so a short write continues where it stopped.
    // EINTR repeats the same span.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return FailErrno(errno, "write");
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  Result<void> Close() override { return {}; }

 private:
  int fd_;
};

// Reads `inner` no faster than `bytes_per_second`: a source that produces at
// a dump tool's pace rather than at the page cache's.
class PacedReader final : public Reader {
 public:
  // Keeps a reference, so `inner` must outlive this reader. The rate must be above zero, since the
  // schedule in Read divides by it.
  PacedReader(Reader& inner, double bytes_per_second) : inner_(inner), rate_(bytes_per_second) {}
  Result<std::size_t> Read(MutableBytes buf) override {
    // The due time is worked out from the start and the total delivered, not from the previous
    // read, so a late read is caught up and delays do not add up. At 100 MB/s, once 50,000,000
    // bytes are done, the next read is due 0.5 s after the start.
    const auto due = start_ + std::chrono::duration<double>(static_cast<double>(done_) / rate_);
    std::this_thread::sleep_until(due);
    // At most 64 KiB go out at a time, so the pace stays even however large the caller's buffer
    // is. At 1 MB/s that is one piece about every 66 ms.
    auto n = inner_.Read(buf.first(std::min<std::size_t>(buf.size(), 64 << 10)));
    // A failed read leaves the schedule where it was.
    if (n) done_ += *n;
    return n;
  }

 private:
  Reader& inner_;
  double rate_;
  // The clock runs from construction, so time spent before the first read counts as time in which
  // data was already due.
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::uint64_t done_ = 0;
};

// The backup benchmarks' source: IN read whole, or at BENCH_SOURCE_MBPS
// (MB/s) when that is set.
int WithSource(int fd, const std::function<int(Reader&)>& use) {
  FdReader file(fd);
  const char* mbps = std::getenv("BENCH_SOURCE_MBPS");
  // Both readers live in this call's frame, so `use` must finish with the reference before it
  // returns.
  if (mbps == nullptr || *mbps == '\0') return use(file);
  // MB means 10^6 bytes here: "100" gives 100,000,000 bytes per second. std::stod throws on text
  // that does not start with a number.
  PacedReader paced(file, std::stod(mbps) * 1e6);
  return use(paced);
}

// Runs a whole-stream function from file IN to file OUT.
template <class F>
int FileToFile(const char* in_path, const char* out_path, F f) {
  // `f` takes the reader and the writer and returns a Result; this function turns that into the
  // exit code, 0 or 1.
  int in = ::open(in_path, O_RDONLY | O_CLOEXEC);
  // The comma operator prints the error first and then yields 1 as the return value.
  if (in < 0) return std::perror(in_path), 1;
  // O_TRUNC empties the output before anything is read, so IN and OUT must be different files.
  int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return std::perror(out_path), 1;
  FdReader r(in);
  FdWriter w(out);
  auto res = f(r, w);
  ::close(in);
  // Both descriptors are closed before the result of `f` is looked at, so they are released when
  // it failed as well.
  if (::close(out) != 0) return std::perror(out_path), 1;
  if (!res) return std::fprintf(stderr, "%s\n", res.error().message().c_str()), 1;
  return 0;
}

// Rows of an INSERT-heavy dump: repeated structure, varied values.
// With `mysql`, in mysqldump's shape: `INSERT INTO \`orders\` VALUES (...),(...);`
// on one line per 500 rows.
class SqlText {
 public:
  // The callers pass fixed seeds, so repeated runs of one build work on the same text.
  explicit SqlText(unsigned seed, bool mysql = false) : rng_(seed), mysql_(mysql) {}
  // Adds one row to `out`, with the INSERT line in front when the row opens a new group. It does
  // not clear `out`, so callers fill a buffer by calling it until the size is reached.
  void Append(std::string& out) {
    static const char* first[] = {"Zoë", "Anna", "Jean", "Ming", "Olu", "Sami", "Lea", "Ravi", "Ines", "Kai"};
    static const char* last[] = {"Smith", "Müller", "Sato", "Okafor", "Silva", "Nowak", "Dubois", "Kim",
                                 "Rossi", "Haddad", "Larsen", "Costa", "Ivanova", "Chen", "Garcia", "Byrne"};
    static const char* city[] = {"Zürich", "Lyon", "Osaka", "Lagos", "Porto", "Austin", "Kraków", "Pune"};
    static const char* status[] = {"pending", "shipped", "delivered", "cancelled", "refunded"};
    // Tested before row_ is raised, so the rows with ids 1, 501, 1001 and so on open a statement.
    if (row_ % 500 == 0) {
      out += mysql_ ? "INSERT INTO `orders` VALUES "
                    : "INSERT INTO public.orders (id, customer, city, status, total, created_at, note) VALUES\n";
    }
    ++row_;
    char line[256];
    // Even with a 20-digit id the longest row stays well under 256 bytes, so nothing is cut and n
    // is its real length. Days stop at 28 to be valid in every month, and the cents are 0, 25, 50
    // or 75.
    int n = std::snprintf(line, sizeof line,
                          "(%llu, '%s %s', '%s', '%s', %u.%02u, '2024-%02u-%02u %02u:%02u:%02u', 'ref-%04x'),\n",
                          static_cast<unsigned long long>(row_), first[rng_() % 10], last[rng_() % 16], city[rng_() % 8], status[rng_() % 5],
                          static_cast<unsigned>(rng_() % 5000), static_cast<unsigned>(rng_() % 4 * 25),
                          static_cast<unsigned>(rng_() % 12 + 1), static_cast<unsigned>(rng_() % 28 + 1),
                          static_cast<unsigned>(rng_() % 24), static_cast<unsigned>(rng_() % 60),
                          static_cast<unsigned>(rng_() % 60), static_cast<unsigned>(rng_() % 65536));
    if (!mysql_) {
      out.append(line, static_cast<std::size_t>(n));
      return;
    }
    out.append(line, static_cast<std::size_t>(n) - 2);  // without ",\n"
    // row_ was already raised above, so row 500 ends its statement with ";" and row 501 opens the
    // next. The other rows get a comma and stay on the same line.
    out += row_ % 500 == 0 ? ";\n" : ",";
  }

 private:
  std::mt19937 rng_;
  bool mysql_ = false;
  std::uint64_t row_ = 0;
};

int Gen(std::uint64_t size, const char* path, bool mysql = false) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return std::perror(path), 1;
  SqlText gen(42, mysql);
  std::string buf;
  std::uint64_t written = 0;
  if (mysql) {
    buf = "-- MariaDB dump 10.19  Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64)\n--\n-- Host: 127.0.0.1    Database: shop\n\n";
    std::fwrite(buf.data(), 1, buf.size(), f);
    // The header counts towards the requested size, so fewer rows are needed.
    written = buf.size();
  }
  // Rows are gathered into chunks of at least 1 MiB. In the plain form the last chunk is cut to
  // what remains: for a size of 1,500,000 the first chunk, just over 1,048,576 bytes, is written
  // whole, and the second is shortened so that the file has exactly 1,500,000 bytes.
  while (written < size) {
    buf.clear();
    while (buf.size() < (1 << 20)) gen.Append(buf);
    // A dump ends on whole rows, its last statement closed, and the
    // dump tool's completion line: a few bytes past SIZE.
    std::size_t n = mysql ? buf.size() : std::min<std::uint64_t>(buf.size(), size - written);
    std::fwrite(buf.data(), 1, n, f);
    written += n;
  }
  if (mysql) {
    // `buf` still holds the last chunk. A trailing comma means that its INSERT is open, so one
    // closing row with id 0 is added; after ";" none is needed. When the size is so small that the
    // loop never ran, `buf` holds the header, which ends in a newline, and no row is added either.
    buf = buf.ends_with(",") ? "(0,'end','end','end',0.00,'2024-01-01 00:00:00','end');\n" : "";
    buf += "-- Dump completed on 2026-12-16 10:00:00\n";
    std::fwrite(buf.data(), 1, buf.size(), f);
  }
  // fclose writes out what stdio still buffers, so a full disk may show up only here.
  return std::fclose(f) == 0 ? 0 : 1;
}

int GenFolder(const char* dir, int files) {
  SqlText gen(7);
  // Sizes come from a generator of their own, so changing how a row is built does not change the
  // sizes of the files.
  std::mt19937 rng(3);
  for (int i = 0; i < files; ++i) {
    // Spreads the files 50 to a directory, with ten "s" directories in each "d". File 1234 goes to
    // d2/s4/f1234.sql: 1234 / 500 is 2, and 1234 / 50 is 24, whose last digit is 4.
    auto sub = std::filesystem::path(dir) / ("d" + std::to_string(i / 500)) / ("s" + std::to_string(i / 50 % 10));
    std::filesystem::create_directories(sub);
    std::string content;
    // Gives 1024 to 16383 bytes.
    std::size_t want = 1024 + rng() % 15360;
    while (content.size() < want) gen.Append(content);
    // Cuts the last row wherever the wanted size falls, so a file may end in the middle of a row.
    content.resize(want);
    std::ofstream(sub / ("f" + std::to_string(i) + ".sql"), std::ios::binary) << content;
  }
  return 0;
}

int Report(const Result<backup::Result>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  // The checksum comes first on the line because the verify and restore modes need it as their SHA
  // argument.
  std::printf("%s %lld files=%lld\n", r->SHA256.c_str(), static_cast<long long>(r->SizeBytes),
              static_cast<long long>(r->FilesCount));
  return 0;
}

backup::Options Opts(const char* out, const char* recipient) {
  backup::Options o;
  o.OutPath = out;
  o.Encrypt = true;
  o.AgeRecipient = recipient;
  return o;
}

// Keeps the last line that starts with the key prefix and skips the others, such as comments. A
// file that cannot be read, or holds no such line, leads to Parse being called with an empty text.
Result<age::X25519Identity> ReadAgeKey(const char* path) {
  std::ifstream key(path);
  std::string line, text;
  while (std::getline(key, line)) {
    if (line.rfind("AGE-SECRET-KEY-", 0) == 0) text = line;
  }
  return age::X25519Identity::Parse(text);
}

}  // namespace

int main(int argc, char** argv) {
  // Each mode below is matched together with its argument count, so the argv entries it uses
  // exist. A known mode with a wrong count falls through to the usage message.
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) return Gen(std::stoull(argv[2]), argv[3]);
  if (mode == "genmysql" && argc == 4) return Gen(std::stoull(argv[2]), argv[3], true);
  if (mode == "genfolder" && argc == 4) return GenFolder(argv[2], std::stoi(argv[3]));
  if (mode == "backup" && argc == 5) {
    int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::perror(argv[2]), 1;
    return WithSource(fd, [&](Reader& in) { return Report(backup::internal::runStream(in, Opts(argv[3], argv[4]))); });
  }
  if (mode == "backup-manifest" && argc == 6) {
    int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::perror(argv[2]), 1;
    // An existing key is reused, so repeated runs sign with the same one and the verify mode can
    // check them against the same IDDIR.
    auto key = identity::Exists(argv[5]) ? identity::Load(argv[5]) : identity::Generate(argv[5]);
    if (!key) return std::fprintf(stderr, "%s\n", key.error().message().c_str()), 1;
    backup::Options o = Opts(argv[3], argv[4]);
    // The callback holds `key` by reference, so `key` must live until runStream has returned.
    o.SealManifest = [&](const manifest::Content& c) {
      manifest::Manifest m;
      // The verify mode expects this same id; change both together.
      m.BackupID = 1;
      m.Compression = "zstd";
      m.Encrypted = true;
      m.CreatedAt = "2026-12-16T00:00:00Z";
      m.Body = c;
      return manifest::Seal(m, *key);
    };
    return WithSource(fd, [&](Reader& in) {
      auto r = backup::internal::runStream(in, o, {}, manifest::Kind::kMySQL);
      // runStream can succeed without a manifest and give the reason in ManifestError. That counts
      // as a failure here, or the run would be timed without the stage it is meant to measure.
      if (r && r->Manifest.empty()) return std::fprintf(stderr, "no manifest: %s\n", r->ManifestError.c_str()), 1;
      return Report(r);
    });
  }
  if (mode == "scan" && argc == 3) {
    int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::perror(argv[2]), 1;
    FdReader in(fd);
    manifest::Scanner scanner(manifest::Kind::kUnknown);
    if (auto r = Copy(in, scanner); !r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    // Called once the copy has passed the whole dump through the scanner, so the totals cover all
    // of it.
    const auto c = scanner.Finish();
    std::int64_t rows = 0;
    for (const auto& t : c.Tables) rows += t.Rows;
    std::printf("%lld rows in %zu tables, %lld bytes\n", static_cast<long long>(rows), c.Tables.size(),
                static_cast<long long>(c.PlainBytes));
    return 0;
  }
  if (mode == "verify" && argc == 6) {
    auto id = ReadAgeKey(argv[3]);
    if (!id) return std::fprintf(stderr, "%s\n", id.error().message().c_str()), 1;
    auto keys = identity::LoadPublicKeys(argv[5]);
    if (!keys) return std::fprintf(stderr, "%s\n", keys.error().message().c_str()), 1;
    verify::Options o;
    o.Path = argv[2];
    o.BackupID = 1;
    o.Checksum = argv[4];
    o.Identities = {*id};
    o.TrustedKeys = *keys;
    auto r = verify::Run(o);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    // Run returning a result means that the check was carried out, not that the backup passed. The
    // verdict is in Sound, and a backup without a manifest is refused too.
    if (!r->Sound || !r->HasManifest) return std::fprintf(stderr, "not verified: %s\n", r->Reason.c_str()), 1;
    std::printf("%s\n", verify::Summary(*r).c_str());
    return 0;
  }
  if (mode == "folder" && argc == 5) {
    backup::FolderOptions f;
    f.Path = argv[2];
    return Report(backup::RunFolder(f, Opts(argv[3], argv[4])));
  }
  if (mode == "zstd" && (argc == 4 || argc == 5)) {
    // FRAME_MIB is shifted into bytes: 4 becomes 4,194,304.
    std::size_t frame = argc == 5 ? std::stoull(argv[4]) << 20 : zip::internal::kZstdFrameBytes;
    return FileToFile(argv[2], argv[3], [&](Reader& r, Writer& w) -> Result<void> {
      auto z = zip::internal::NewZstdWriter(w, -1, frame);
      if (!z) return Fail(z.error());
      if (auto c = Copy(r, **z); !c) return Fail(c.error());
      // The stream is complete only after Close, so its result decides whether the run succeeded.
      return (*z)->Close();
    });
  }
  if (mode == "unzstd" && (argc == 4 || argc == 5)) {
    zip::internal::UnzstdTuning t;
    zip::internal::UnzstdStats stats;
    t.workers = argc == 5 ? std::stoi(argv[4]) : -1;
    // Lent by pointer: `stats` must outlive the decoding and is read after FileToFile has
    // returned.
    t.stats = &stats;
    int rc = FileToFile(argv[2], argv[3], [&](Reader& r, Writer& w) { return zip::internal::UnzstdStream(r, w, t); });
    // Goes to stderr after a failed run too; the exit code still comes from rc.
    std::fprintf(stderr, "frames: %zu parallel, %zu streamed; peak %zu in flight, %.1f MiB of buffers\n",
                 stats.frames_parallel, stats.frames_streamed, stats.peak_in_flight,
                 static_cast<double>(stats.peak_buffer_bytes) / (1 << 20));
    return rc;
  }
  if (mode == "restore" && argc == 6) {
    auto id = ReadAgeKey(argv[4]);
    if (!id) return std::fprintf(stderr, "%s\n", id.error().message().c_str()), 1;
    restore::Options o;
    o.SourcePath = argv[2];
    o.OutputPath = argv[3];
    o.Checksum = argv[5];
    // Opts turns encryption on for the backups made here, so restoring expects it.
    o.Encrypted = true;
    // The restore asks for its key through a callback. This one returns a copy of the identity
    // parsed above, so a bad key file ends the run before the restore starts.
    auto r = restore::Run([&]() -> Result<age::X25519Identity> { return *id; }, {}, o);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    return 0;
  }
  std::fprintf(stderr, "usage: see the header of bench_pipeline.cpp\n");
  // Exit code 2 tells a wrong command line from a run that failed, which gives 1.
  return 2;
}
