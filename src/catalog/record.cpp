/*
 * Keeps the agent's own list of completed backups and holds bucket entries against it. To add a
 * backup, AddToRecord reads and decodes the old file, lets Record::Add place the newcomer, writes
 * the result of Encode back, and then has PruneManifests delete manifest files whose id is no
 * longer listed. To check one, a caller loads the record and passes it to CheckAgainstRecord,
 * which looks the id up with Find. Age is position in the vector: Add appends, Find and Latest
 * walk from the back and trimming cuts the front, while CompletedAt plays no part.
 */
#include "catalog/record.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "catalog/internal.h"
#include "i18n/i18n.h"
#include "platform/base/fs.h"
#include "platform/base/stages.h"
#include "platform/base/utc.h"

namespace ostrel::catalog {

namespace {

// Decode refuses any other number, and AddToRecord then starts an empty record, so raising this
// discards existing files. A new optional member needs no new number, because older readers carry
// it along in More.
constexpr int kFormat = 1;

// The members this version reads; anything else of a backup's object is kept.
constexpr const char* kKnown[] = {"backup_id",  "checksum",     "size_bytes", "compression",
                                   "encrypted", "completed_at", "source"};

Error Invalid(std::string_view reason) {
  return Error(i18n::T("catalog.err_record_invalid", {{"Reason", reason}}));
}

// Stops at the first bad member and names only the member in the error, not its value. Types must
// match exactly: an id of "481" or 481.0 is refused.
Result<RecordedBackup> DecodeBackup(const nlohmann::json& v) {
  if (!v.is_object()) return Fail(Invalid("backup not an object"));
  RecordedBackup b;
  const auto id = v.find("backup_id");
  // An id of 9223372036854775808 parses as unsigned and turns negative in the conversion to 64
  // signed bits, so the same test that refuses zero refuses it too.
  if (id == v.end() || !id->is_number_integer() || id->get<std::int64_t>() <= 0) return Fail(Invalid("backup_id"));
  b.BackupID = id->get<std::int64_t>();
  const auto sum = v.find("checksum");
  if (sum == v.end() || !sum->is_string() || !IsSHA256Digest(sum->get_ref<const std::string&>())) {
    return Fail(Invalid("checksum"));
  }
  b.Checksum = sum->get<std::string>();
  const auto size = v.find("size_bytes");
  // Unlike the id, zero is accepted here; negative sizes are not.
  if (size == v.end() || !size->is_number_integer() || size->get<std::int64_t>() < 0) {
    return Fail(Invalid("size_bytes"));
  }
  b.SizeBytes = size->get<std::int64_t>();
  const auto comp = v.find("compression");
  if (comp == v.end() || !comp->is_string() || comp->get_ref<const std::string&>().empty()) {
    return Fail(Invalid("compression"));
  }
  b.Compression = comp->get<std::string>();
  const auto enc = v.find("encrypted");
  if (enc == v.end() || !enc->is_boolean()) return Fail(Invalid("encrypted"));
  b.Encrypted = enc->get<bool>();
  const auto at = v.find("completed_at");
  if (at == v.end() || !at->is_string()) return Fail(Invalid("completed_at"));
  // The written offset is dropped and only the instant is kept: "2026-03-05T12:00:00+02:00" is
  // written back by Encode as 10:00:00 UTC.
  auto when = internal::parseRFC3339(at->get_ref<const std::string&>());
  if (!when) return Fail(Invalid("completed_at"));
  b.CompletedAt = *when;
  // Optional (records written before it existed have none).
  const auto source = v.find("source");
  if (source != v.end()) {
    // A null source is refused like a number would be; only an absent member means "not recorded".
    if (!source->is_string()) return Fail(Invalid("source"));
    b.Source = source->get<std::string>();
  }
  for (const auto& [key, value] : v.items()) {
    // A member read above must also be listed in kKnown, or it would be held twice, in its field
    // and in More.
    if (std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown)) b.More[key] = value;
  }
  return b;
}

// "sha256:…, 1234 bytes, zstd, encrypted": what a backup is said to be, the
// parts not known left out.
std::string Describe(std::string_view checksum, std::int64_t size, std::string_view compression, bool encrypted) {
  std::string out;
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!out.empty()) out += ", ";
    out += part;
  };
  add(checksum);
  // Zero or less stands for an unknown size, the same reading CheckAgainstRecord gives an entry's
  // size.
  if (size > 0) add(fmt::format("{} bytes", size));
  add(compression);
  // This part is added in both cases, so the text is never empty: no checksum, size 0 and no
  // compression still give "plain".
  add(encrypted ? "encrypted" : "plain");
  return out;
}

// One writer at a time within the agent (backup orders run concurrently).
std::mutex& WriteLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Add keeps ids unique, so the backward walk does not change the answer; it only reaches recent
// backups sooner.
const RecordedBackup* Record::Find(std::int64_t backup_id) const {
  for (auto it = backups_.rbegin(); it != backups_.rend(); ++it) {
    if (it->BackupID == backup_id) return &*it;
  }
  return nullptr;
}

const RecordedBackup* Record::Latest(std::string_view source) const {
  for (auto it = backups_.rbegin(); it != backups_.rend(); ++it) {
    // A non-empty source never matches a backup recorded without one, while an empty argument
    // matches whatever is newest.
    if (source.empty() || it->Source == source) return &*it;
  }
  return nullptr;
}

void Record::Add(RecordedBackup backup) {
  // Erasing before appending moves a repeated backup to the newest place and keeps it from
  // counting twice: a full record of 1000 stays at 1000 and loses no other entry.
  std::erase_if(backups_, [&](const RecordedBackup& b) { return b.BackupID == backup.BackupID; });
  backups_.push_back(std::move(backup));
  if (backups_.size() > kRecordLimit) {
    // With 1001 entries this cuts 1001 - 1000 = 1 from the front, the oldest.
    backups_.erase(backups_.begin(), backups_.begin() + static_cast<std::ptrdiff_t>(backups_.size() - kRecordLimit));
  }
}

std::string Record::Encode() const {
  // The outer object is put together by hand so that each backup takes one line of the file;
  // doubled braces are fmt's escape for a single one. An empty record still comes out as valid
  // JSON with an empty list.
  std::string out = fmt::format("{{\"format\": {}, \"backups\": [", kFormat);
  bool first = true;
  for (const auto& b : backups_) {
    // The unread members go in first and the known ones are set over them, so a stray "checksum"
    // in More cannot replace the field's value.
    nlohmann::json j = b.More.is_object() ? b.More : nlohmann::json::object();
    j["backup_id"] = b.BackupID;
    j["checksum"] = b.Checksum;
    j["size_bytes"] = b.SizeBytes;
    j["compression"] = b.Compression;
    j["encrypted"] = b.Encrypted;
    // Fractions of a second are cut, so a time written and read back can be up to a second earlier
    // than the original.
    j["completed_at"] = FormatUTC(std::chrono::floor<std::chrono::seconds>(b.CompletedAt));
    if (!b.Source.empty()) j["source"] = b.Source;
    out += first ? "\n  " : ",\n  ";
    out += j.dump();
    first = false;
  }
  out += "\n]}\n";
  return out;
}

Result<Record> Record::Decode(std::string_view text) {
  // The parser's own message may quote the text: it stays out of errors.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  // With exceptions turned off, the parser reports bad syntax as a discarded value, which has to
  // be tested before the value is used.
  if (j.is_discarded() || !j.is_object()) return Fail(Invalid("not a JSON object"));
  const auto format = j.find("format");
  if (format == j.end() || !format->is_number_integer() || format->get<std::int64_t>() != kFormat) {
    return Fail(Invalid("format"));
  }
  const auto list = j.find("backups");
  if (list == j.end() || !list->is_array()) return Fail(Invalid("backups"));
  Record r;
  for (const auto& v : *list) {
    auto b = DecodeBackup(v);
    if (!b) return Fail(b.error());
    // Going through Add applies its rules to the file as well: of two backups with one id the
    // later wins, and a list that is too long loses its front.
    r.Add(std::move(*b));
  }
  return r;
}

std::string RecordPath(const std::string& data_dir) { return fs::JoinPath(data_dir, kRecordFile); }

Result<Record> ReadRecord(const std::string& data_dir) {
  const std::string path = RecordPath(data_dir);
  auto text = fs::ReadRegularFile(path, kRecordFileLimit);
  // Passed on unchanged, since LoadRecord and AddToRecord test this error for ENOENT to tell a
  // first run from a damaged file.
  if (!text) return Fail(text.error());
  auto record = Record::Decode(*text);
  if (!record) return Fail(record.error().Wrap(path));
  return record;
}

Record LoadRecord(const std::string& data_dir, const log::Logger& logger) {
  auto record = ReadRecord(data_dir);
  if (record) return std::move(*record);
  if (record.error().sys_errno() == ENOENT) {
    logger.Info(i18n::T("catalog.log_record_missing"), {{"path", RecordPath(data_dir)}});
  } else {
    logger.Warn(i18n::T("catalog.log_record_unreadable"), {{"error", record.error()}});
  }
  // With an empty record, CheckAgainstRecord answers false for every entry, meaning "not checked"
  // and not "refused".
  return {};
}

namespace {

// Removes the manifests of backups no longer in `record` (best effort: a
// manifest left behind is only a file too many).
void PruneManifests(const std::string& data_dir, const Record& record) {
  const std::string dir = fs::JoinPath(data_dir, kManifestDir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.ends_with(".json")) continue;
    std::int64_t id = 0;
    // Drops the five characters of ".json": "481.json" leaves "481".
    auto digits = name.substr(0, name.size() - 5);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole stem must be a number that fits; files such as "12a.json" or ".json" are left
    // alone.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    if (!record.Find(id)) stale.emplace_back(name);
  }
  ::closedir(d);
  // Removal waits until the directory is closed, so the listing is not changed while readdir walks
  // it.
  for (const auto& name : stale) (void)fs::RemoveFile(fs::JoinPath(dir, name));
}

}  // namespace

Result<void> AddToRecord(const std::string& data_dir, RecordedBackup backup, const log::Logger& logger) {
  // Held from the read to the prune. Otherwise two orders could read the same list, and the second
  // write would lose the first one's backup.
  std::lock_guard lock(WriteLock());
  auto record = ReadRecord(data_dir);
  if (!record) {
    if (record.error().sys_errno() != ENOENT) {
      logger.Warn(i18n::T("catalog.log_record_replaced"), {{"error", record.error()}});
    }
    // From here the new backup is the only one listed, so the prune below also removes the
    // manifests of all earlier backups.
    record = Record{};
  }
  record->Add(std::move(backup));
  // The write comes before the prune: if it fails, the old file still lists its backups and their
  // manifests must stay.
  if (auto r = fs::WritePrivateFile(data_dir, kRecordFile, record->Encode()); !r) return r;
  PruneManifests(data_dir, *record);
  return {};
}

Result<void> SaveManifest(const std::string& data_dir, std::int64_t backup_id, std::string_view sealed) {
  // The name must stay a plain decimal id, as PruneManifests parses it back. A manifest whose id
  // is not in the record is removed by the next successful AddToRecord of another backup.
  return fs::WritePrivateFile(fs::JoinPath(data_dir, kManifestDir), fmt::format("{}.json", backup_id), sealed);
}

Result<std::string> LoadManifest(const std::string& data_dir, std::int64_t backup_id) {
  return fs::ReadRegularFile(fs::JoinPath(fs::JoinPath(data_dir, kManifestDir), fmt::format("{}.json", backup_id)),
                             kManifestFileLimit);
}

Result<bool> CheckAgainstRecord(const Record& record, Entry& entry, ChecksumRule checksum) {
  const RecordedBackup* b = record.Find(entry.BackupID);
  if (!b) return false;
  const bool may_take = checksum == ChecksumRule::kTaken && entry.Checksum.empty();
  // Example: a key saying zstd and encrypted, with size 0 and no checksum, agrees with a zstd,
  // encrypted record under kTaken; the same key saying plain is refused.
  const bool agrees = entry.Compression == b->Compression && entry.Encrypted == b->Encrypted &&
                      (entry.SizeBytes <= 0 || entry.SizeBytes == b->SizeBytes) &&
                      (may_take || entry.Checksum == b->Checksum);
  if (!agrees) {
    return Fail(Error(i18n::T("restore.err_checksum_mismatch",
                              {{"Expected", Describe(b->Checksum, b->SizeBytes, b->Compression, b->Encrypted)},
                               {"Got", Describe(entry.Checksum, entry.SizeBytes, entry.Compression, entry.Encrypted)}}),
                      kNotAsRecorded));
  }
  // Changes the entry only when it had no checksum; in the other case both are already equal.
  entry.Checksum = b->Checksum;
  return true;
}

}  // namespace ostrel::catalog
