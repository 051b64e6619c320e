/*
 * Pulls the backup through a stack of readers, each wrapping the one below it, and pushes the
 * decoded bytes into a scanner that runs on its own task. Verification keeps the report its steps
 * append to: Checksum goes first, then Checks builds the stack, drains it, and only afterwards
 * judges completion, manifest and content from what the scanner found. A bad backup is a failed
 * check followed by a plain success return, while an error return means the run itself could not
 * go on. Go then takes the reason from the first failed check. The readers refer to one another,
 * so the order in which they are declared matters.
 */
#include "verify/verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "crypt/crypt.h"
#include "i18n/i18n.h"
#include "manifest/signed.h"
#include "platform/age/format.h"
#include "platform/base/fs.h"
#include "platform/base/pipe.h"
#include "platform/base/stages.h"
#include "platform/base/strings.h"
#include "zip/zip.h"

namespace ostrel::verify {
namespace {

// Enough for the longest signature compared below, the four bytes of a zstd frame.
constexpr std::size_t kPeekBytes = 4;
// Decoded bytes the scanner may be behind by.
constexpr std::size_t kScanHandOffBytes = 2 << 20;
constexpr std::uint8_t kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr std::uint8_t kGzipMagic[2] = {0x1F, 0x8B};

// Gives the first bytes it was told, then the rest of `inner`.
class ReplayReader final : public Reader {
 public:
  // Only a reference to the inner reader is kept, so it must outlive this one.
  ReplayReader(Reader& inner, std::vector<std::uint8_t> head) : inner_(inner), head_(std::move(head)) {}
  Result<std::size_t> Read(MutableBytes buf) override {
    if (pos_ < head_.size()) {
      // A call is served from the head or from the inner reader, never from both. With a 4-byte
      // head and a 1024-byte buffer the first read returns 4 and the second goes to the inner
      // reader, so callers must accept short reads.
      const std::size_t n = std::min(buf.size(), head_.size() - pos_);
      std::memcpy(buf.data(), head_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return inner_.Read(buf);
  }

 private:
  Reader& inner_;
  std::vector<std::uint8_t> head_;
  std::size_t pos_ = 0;
};

// Notes whether a read of `inner` failed, so that a stage above it can tell
// its own errors from those of the stage below.
class WatchReader final : public Reader {
 public:
  explicit WatchReader(Reader& inner) : inner_(inner) {}
  Result<std::size_t> Read(MutableBytes buf) override {
    auto n = inner_.Read(buf);
    // Once set the flag stays set, so it can still be asked after the whole stream has been
    // drained.
    if (!n) failed_ = true;
    return n;
  }
  bool failed() const { return failed_; }

 private:
  Reader& inner_;
  bool failed_ = false;
};

// Up to `n` bytes from the start of `in` (fewer only at its end).
Result<std::vector<std::uint8_t>> ReadHead(Reader& in, std::size_t n) {
  std::vector<std::uint8_t> head(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = in.Read(MutableBytes(head.data() + got, n - got));
    if (!r) return Fail(r.error());
    // A read of zero bytes is the end of the input, not an error; the head is then cut to what
    // arrived, possibly nothing.
    if (*r == 0) break;
    got += *r;
  }
  head.resize(got);
  return head;
}

// The length is tested first, so a head shorter than the signature is simply no match.
bool StartsWith(const std::vector<std::uint8_t>& head, const std::uint8_t* magic, std::size_t n) {
  return head.size() >= n && std::memcmp(head.data(), magic, n) == 0;
}

// The mask leaves the low four bits of the first byte free, so 0x50 through 0x5F all count as the
// start of a skippable frame. Without this case, a backup that opens with such a frame would be
// reported as not compressed.
bool IsZstd(const std::vector<std::uint8_t>& head) {
  if (StartsWith(head, kZstdMagic, 4)) return true;
  // A stream may begin with a skippable frame.
  return head.size() >= 4 && (head[0] & 0xF0) == 0x50 && head[1] == 0x2A && head[2] == 0x4D && head[3] == 0x18;
}

// "2 recipients (X25519 ×2)" from the age header at the start of `path`.
std::string DescribeRecipients(const std::string& path) {
  // The file is opened afresh because the verification's own readers have already moved past the
  // header.
  auto fd = fs::OpenReadable(path);
  if (!fd) return i18n::T("verify.header_unreadable");
  FdReader in(fd->get(), path);
  // The read is bounded: a header that does not end within the first 64 KiB is described as
  // unreadable.
  auto head = ReadHead(in, 64 * 1024);
  if (!head) return i18n::T("verify.header_unreadable");
  auto parsed = age::ParseHeader(*head);
  if (parsed.status != age::ParseStatus::kComplete) return i18n::T("verify.header_unreadable");
  // The sorted map keeps the wording independent of stanza order. Two X25519 stanzas and one
  // scrypt give a count of 3 and "X25519 ×2, scrypt ×1".
  std::map<std::string, int> types;
  for (const auto& s : parsed.header.stanzas) ++types[s.type];
  std::string kinds;
  for (const auto& [type, count] : types) {
    if (!kinds.empty()) kinds += ", ";
    kinds += fmt::format("{} ×{}", type, count);
  }
  return i18n::T("verify.header_recipients",
                 {{"Count", static_cast<std::int64_t>(parsed.header.stanzas.size())}, {"Kinds", kinds}});
}

std::string DifferenceText(const manifest::Difference& d) {
  using W = manifest::Difference::What;
  switch (d.what) {
    case W::kKind: return i18n::T("verify.diff_kind");
    case W::kIncomplete: return i18n::T("verify.reason_incomplete");
    case W::kTableRows:
      return i18n::T("verify.diff_table_rows", {{"Table", d.Table}, {"Recorded", d.Recorded}, {"Found", d.Found}});
    case W::kTableMissing:
      return i18n::T("verify.diff_table_missing", {{"Table", d.Table}, {"Recorded", d.Recorded}});
    case W::kTableExtra: return i18n::T("verify.diff_table_extra", {{"Table", d.Table}, {"Found", d.Found}});
    case W::kEntries: return i18n::T("verify.diff_entries", {{"Recorded", d.Recorded}, {"Found", d.Found}});
    case W::kFileBytes: return i18n::T("verify.diff_file_bytes", {{"Recorded", d.Recorded}, {"Found", d.Found}});
    case W::kListing: return i18n::T("verify.diff_listing");
    case W::kPlainBytes: return i18n::T("verify.diff_plain_bytes", {{"Recorded", d.Recorded}, {"Found", d.Found}});
    case W::kPlainDigest: return i18n::T("verify.diff_plain_digest");
    case W::kProblem: return i18n::T("verify.diff_problem", {{"Error", d.Detail}});
  }
  // Reached only for a value that no case above names.
  return i18n::T("verify.diff_kind");
}

class Verification {
 public:
  explicit Verification(const Options& o) : o_(o) {}

  Result<Report> Go() {
    const auto start = std::chrono::steady_clock::now();
    auto r = Checks();
    if (!r) return Fail(r.error());
    report_.Duration = std::chrono::steady_clock::now() - start;
    // Only a failed check makes the backup unsound. Checks that could not be made leave it sound,
    // as for an unencrypted backup with no known checksum and no manifest.
    for (const auto& c : report_.Checks) {
      if (c.State == Status::kFailed) {
        report_.Reason = c.Detail;
        report_.Sound = false;
        return report_;
      }
    }
    report_.Sound = true;
    return report_;
  }

 private:
  void Add(const char* name, Status s, std::string detail) {
    report_.Checks.push_back(Check{name, s, std::move(detail)});
  }
  void NotChecked(const char* name, std::string detail) { Add(name, Status::kNotChecked, std::move(detail)); }

  // The backup file read from its start; a stop request ends any read.
  struct Source {
    // The order of these members matters: they are built top to bottom, the raw reader from the
    // descriptor and the stoppable reader from the raw one.
    fs::UniqueFd fd;
    FdReader raw;
    StopReader file;
    Source(int f, const std::string& path, std::stop_token stop) : fd(f), raw(f, path), file(raw, std::move(stop)) {}
  };
  Result<std::unique_ptr<Source>> Open() const {
    auto opened = fs::OpenReadable(o_.Path);
    if (!opened) return Fail(opened.error());
    // Ownership of the descriptor passes to the Source. That lives on the heap, so readers that
    // refer to its members stay valid when the pointer is moved.
    const int fd = opened->release();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::make_unique<Source>(fd, o_.Path, o_.Stop);
  }

  // Adds the checks in order and returns at the first that fails; errors
  // only for what keeps the run from going on.
  Result<void> Checks() {
    // There are three outcomes: an error is passed on, a mismatch ends the run with its check
    // already recorded, and true lets the run continue.
    if (auto done = Checksum(); !done || !*done) return done ? Result<void>{} : Fail(done.error());

    auto opened = Open();
    if (!opened) return Fail(opened.error());
    Source* src = opened->get();
    auto head = ReadHead(src->file, age::kIntro.size());
    if (!head) return Fail(head.error());
    // A file shorter than the age intro counts as unencrypted and goes on to the compression test.
    const bool encrypted =
        head->size() == age::kIntro.size() && std::memcmp(head->data(), age::kIntro.data(), head->size()) == 0;
    // Puts the bytes taken for the test back in front, so that the next stage sees the file from
    // its first byte.
    ReplayReader whole(src->file, *head);

    // Each key gets the header from the start of a fresh read of the file.
    std::unique_ptr<Source> again;
    // Declared after the reopened source so that it is destroyed before the reader it draws from.
    // For the same reason the loop stops at the first key that works: another round would replace
    // that source.
    std::unique_ptr<Reader> decrypted;
    Reader* stream = &whole;
    if (encrypted) {
      for (std::size_t i = 0; i < o_.Identities.size() && !decrypted; ++i) {
        Reader* from = &whole;
        // The first key can use the stream already open. An attempt may have consumed part of it,
        // so each later key starts on a new one.
        if (i > 0) {
          auto reopened = Open();
          if (!reopened) return Fail(reopened.error());
          again = std::move(*reopened);
          from = &again->file;
        }
        // A key that does not fit is no finding yet; its error is dropped and the next key is
        // tried.
        if (auto dec = crypt::NewDecryptReader(*from, o_.Identities[i])) decrypted = std::move(*dec);
      }
      // Asked before the missing key is reported, because a stop request makes reads fail and
      // would otherwise look like a backup that no key opens.
      if (o_.Stop.stop_requested()) return Fail(i18n::T("verify.err_stopped"), kErrCancelled);
      if (!decrypted) {
        Add("decryption", Status::kFailed,
            i18n::T("verify.reason_no_key", {{"Header", DescribeRecipients(o_.Path)}}));
        return {};
      }
      stream = decrypted.get();
    }
    // Placed between decryption and decoding: a failure noted here came from below the decoder,
    // one not noted came from the decoder itself.
    WatchReader watched(*stream);

    auto inner = ReadHead(watched, kPeekBytes);
    if (!inner) {
      // A stop is returned as an error, since it says nothing about the backup.
      if (o_.Stop.stop_requested()) return Fail(inner.error());
      Add("decryption", Status::kFailed, i18n::T("verify.reason_decryption", {{"Error", inner.error()}}));
      return {};
    }
    ReplayReader compressed(watched, *inner);
    zip::Compression compression;
    // The format is chosen from the content, not from the file name.
    if (IsZstd(*inner)) {
      compression = zip::Compression::kZstd;
    } else if (StartsWith(*inner, kGzipMagic, 2)) {
      compression = zip::Compression::kGzip;
    } else {
      // Decryption is recorded first, so the report shows that this stage worked and that the next
      // one failed.
      if (encrypted) Add("decryption", Status::kPassed, i18n::T("verify.detail_decrypted"));
      Add("decompression", Status::kFailed, i18n::T("verify.reason_not_compressed"));
      return {};
    }

    // The scanner works on a task of its own, beside decryption and decoding.
    manifest::Scanner scanner;
    // Filled only from a zstd frame of the manifest's variant; a later frame of that variant
    // replaces an earlier one. The gzip path has no such callback, so a gzip backup relies on the
    // recorded manifest.
    std::string embedded;
    Result<void> decoded;
    {
      // The inner scope ends the hand-off before the scanner is asked for its result below. At
      // most 2 << 20, that is 2,097,152 bytes, may be waiting.
      TaskWriter scan(scanner, kScanHandOffBytes);
      decoded = compression == zip::Compression::kZstd
                    ? zip::UnzstdStream(compressed, scan,
                                        [&](unsigned variant, Bytes content) {
                                          if (variant == manifest::kFrameVariant) {
                                            embedded.assign(content.begin(), content.end());
                                          }
                                        })
                    : zip::GunzipStream(compressed, scan);
      // The scanner never fails: closing only waits for it to catch up.
      (void)scan.Close();
    }
    if (!decoded) {
      if (o_.Stop.stop_requested()) return Fail(decoded.error());
      // The decoder returns a single error for both causes, so the watcher is what assigns it to
      // the right check.
      if (watched.failed()) {
        // The encrypted payload itself did not authenticate.
        Add("decryption", Status::kFailed, i18n::T("verify.reason_decryption", {{"Error", decoded.error()}}));
      } else {
        if (encrypted) Add("decryption", Status::kPassed, i18n::T("verify.detail_decrypted"));
        Add("decompression", Status::kFailed, i18n::T("verify.reason_corrupt", {{"Error", decoded.error()}}));
      }
      return {};
    }
    // Recorded only now because age authenticates the payload piece by piece: until the last byte
    // has been read, a later piece could still fail.
    Add("decryption", encrypted ? Status::kPassed : Status::kNotChecked,
        encrypted ? i18n::T("verify.detail_decrypted") : i18n::T("verify.detail_not_encrypted"));
    report_.Found = scanner.Finish();
    Add("decompression", Status::kPassed,
        i18n::T("verify.detail_decompressed", {{"Compression", std::string(zip::CompressionName(compression))},
                                               {"Size", FormatBytes(report_.Found.PlainBytes)}}));
    const manifest::Content& found = report_.Found;

    // Completion.
    switch (found.ContentKind) {
      case manifest::Kind::kPostgres:
      case manifest::Kind::kMySQL:
        if (!found.Complete) {
          Add("completion", Status::kFailed, i18n::T("verify.reason_incomplete"));
          return {};
        }
        Add("completion", Status::kPassed, i18n::T("verify.detail_complete"));
        break;
      case manifest::Kind::kFolder:
        if (!found.Problem.empty()) {
          Add("completion", Status::kFailed, i18n::T("verify.reason_archive", {{"Error", found.Problem}}));
          return {};
        }
        Add("completion", Status::kPassed, i18n::T("verify.detail_archive_complete"));
        break;
      case manifest::Kind::kUnknown: NotChecked("completion", i18n::T("verify.detail_unknown_content")); break;
    }

    // The manifest and the content against it.
    std::string sealed = embedded;
    report_.ManifestSource = "embedded";
    if (sealed.empty()) {
      sealed = o_.RecordedManifest;
      report_.ManifestSource = "record";
    }
    if (sealed.empty()) {
      // Cleared again so that the report names no source when no manifest was found. Both
      // remaining checks are then listed as not made, which does not count against the backup.
      report_.ManifestSource.clear();
      NotChecked("manifest", i18n::T("verify.detail_no_manifest"));
      NotChecked("content", i18n::T("verify.detail_no_manifest_content"));
      return {};
    }
    auto m = manifest::Open(sealed, o_.TrustedKeys);
    if (!m) {
      // The kind of error picks the wording: signed by a key that is not this agent's, or not
      // valid as a manifest.
      Add("manifest", Status::kFailed,
          m.error().is(manifest::kErrNotThisAgent)
              ? i18n::T("verify.reason_signature", {{"Error", m.error()}})
              : i18n::T("verify.reason_manifest_invalid", {{"Error", m.error()}}));
      return {};
    }
    // Set before the IDs are compared, so that a report about the wrong backup still says which
    // one the manifest belongs to.
    report_.HasManifest = true;
    report_.ManifestBackupID = m->BackupID;
    // A correctly signed manifest may belong to a different backup. Zero on either side means
    // unknown and skips the test; asking for 7 and finding 9 fails.
    if (o_.BackupID != 0 && m->BackupID != 0 && m->BackupID != o_.BackupID) {
      Add("manifest", Status::kFailed, i18n::T("verify.reason_other_backup", {{"BackupID", m->BackupID}}));
      return {};
    }
    Add("manifest", Status::kPassed,
        i18n::T(report_.ManifestSource == "embedded" ? "verify.detail_manifest_embedded"
                                                     : "verify.detail_manifest_record",
                {{"CreatedAt", m->CreatedAt}}));
    auto diffs = manifest::Compare(m->Body, found);
    if (!diffs.empty()) {
      // Only the first difference is put into words, even when there are several.
      Add("content", Status::kFailed, DifferenceText(diffs.front()));
      return {};
    }
    Add("content", Status::kPassed, i18n::T("verify.detail_content", {{"Summary", Summary(report_)}}));
    return {};
  }

  // False when the digest disagrees (the run ends).
  Result<bool> Checksum() {
    // With nothing to compare against, the run goes on and the check is listed as not made.
    if (o_.Checksum.empty()) {
      NotChecked("checksum", i18n::T("verify.detail_no_checksum"));
      return true;
    }
    // A digest taken while the file was fetched spares a full extra read; only without one is the
    // file hashed here, and a stop request or read error then ends the run.
    std::string got = o_.SourceDigest;
    if (got.empty()) {
      auto hashed = HashFile(o_.Path, o_.Stop);
      if (!hashed) return Fail(hashed.error());
      got = *hashed;
    }
    // Compared as text, so both sides must have the same form, prefix included.
    if (got != o_.Checksum) {
      Add("checksum", Status::kFailed,
          i18n::T("verify.reason_checksum", {{"Expected", o_.Checksum}, {"Got", got}}));
      return false;
    }
    Add("checksum", Status::kPassed, got);
    return true;
  }

  // A reference, not a copy: the options must outlive the run, which they do because Run builds
  // and uses this object within one call.
  const Options& o_;
  Report report_;
};

// A comma goes before a digit when the number of digits left, that digit included, divides by
// three. For 1234567 that is at index 1 (six left) and index 4 (three left), giving 1,234,567. The
// sign is set aside first, so -123 gets no comma.
std::string Grouped(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Fixed words for programs to read, so they do not pass through the translated catalog as the
// details do.
const char* StatusName(Status s) {
  switch (s) {
    case Status::kPassed: return "passed";
    case Status::kFailed: return "failed";
    case Status::kNotChecked: return "not_checked";
  }
  return "not_checked";
}

}  // namespace

Result<Report> Run(const Options& o) { return Verification(o).Go(); }

std::string Summary(const Report& r) {
  const manifest::Content& c = r.Found;
  switch (c.ContentKind) {
    case manifest::Kind::kPostgres:
    case manifest::Kind::kMySQL: {
      std::int64_t rows = 0;
      for (const auto& t : c.Tables) rows += t.Rows;
      return i18n::T("verify.summary_tables", {{"Tables", Grouped(static_cast<std::int64_t>(c.Tables.size()))},
                                               {"Rows", Grouped(rows)}});
    }
    case manifest::Kind::kFolder:
      return i18n::T("verify.summary_folder", {{"Entries", Grouped(c.Entries)}, {"Size", FormatBytes(c.FileBytes)}});
    case manifest::Kind::kUnknown: break;
  }
  // Content of unknown kind has no tables or entries to count, so its decoded size stands in for
  // them.
  return FormatBytes(c.PlainBytes);
}

nlohmann::json ToJSON(const Report& r) {
  nlohmann::json checks = nlohmann::json::array();
  for (const auto& c : r.Checks) {
    checks.push_back({{"name", c.Name}, {"status", StatusName(c.State)}, {"detail", c.Detail}});
  }
  nlohmann::json j = {{"verified", r.Sound},
                      {"checks", checks},
                      {"content", r.Found.ToJSON()},
                      {"summary", Summary(r)},
                      {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(r.Duration).count()}};
  // An absent reason or source is written as null, so both keys are present in every object.
  j["reason"] = r.Reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.Reason);
  j["manifest_source"] = r.ManifestSource.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.ManifestSource);
  return j;
}

}  // namespace ostrel::verify
