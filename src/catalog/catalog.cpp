/*
 * Builds the list of an agent's backups from one of two sources: the dashboard's reply to a
 * request, or the object keys found in the storage bucket. The dashboard path checks the reply's
 * outer shape, then turns each JSON element into an entry, reading missing or mistyped fields as
 * empty values. The storage path walks the agent's prefix, rebuilds entries from the key text and
 * skips keys that do not fit, so its entries carry no checksum, folder name or time of day.
 */
#include "catalog/catalog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "catalog/internal.h"
#include "config/config.h"
#include "i18n/i18n.h"

namespace ostrel::catalog {

using internal::KeyInfo;

namespace {

constexpr auto kReplyTimeout = std::chrono::seconds(15);
// S3 keys are at most 1024 bytes; longer ones are not ours (and never reach
// the expressions).
constexpr std::size_t kMaxKeyBytes = 1024;
// Bounds how much of an unexpected reply is quoted in an error message.
constexpr std::size_t kMaxRendering = 1024;

// Groups 1 to 7 are agent, database, engine, compression, encrypted or plain, date and backup
// number. parseDatabaseKey reads them by position, so a group added here shifts its indexes. A
// database name has at most 63 characters: one leading, then up to 62.
const std::regex& DatabaseKey() {
  static const std::regex re(
      R"(^agent_(\d+)/db_([a-zA-Z_][a-zA-Z0-9_]{0,62})/([a-z0-9]+)/([a-z0-9]+)/(encrypted|plain)/(\d{4}-\d{2}-\d{2})/(\d+)\.bak$)",
      std::regex::ECMAScript | std::regex::optimize);
  return re;
}

// The literal "files" stands where a database key has its engine and is not captured, so
// compression, encryption, date and backup number sit one index lower than in DatabaseKey.
const std::regex& FolderKey() {
  static const std::regex re(
      R"(^agent_(\d+)/folder_(\d+)/files/([a-z0-9]+)/(encrypted|plain)/(\d{4}-\d{2}-\d{2})/(\d+)\.bak$)",
      std::regex::ECMAScript | std::regex::optimize);
  return re;
}

// Compiled when the program starts, not on first use by some task.
[[maybe_unused]] const bool kCompiled = (DatabaseKey(), FolderKey(), true);

// A number too large for 64 bits, such as twenty nines, gives nullopt instead of a wrapped value,
// and the key parsers then reject the whole key.
std::optional<std::int64_t> Number(std::string_view digits) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// "YYYY-MM-DD" (already shaped by the expression) at 00:00 UTC, when a real date.
std::optional<Time> Day(std::string_view text) {
  auto y = Number(text.substr(0, 4));
  auto m = Number(text.substr(5, 2));
  auto d = Number(text.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*y)),
                                        std::chrono::month(static_cast<unsigned>(*m)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // The expression admits any digits, so 2024-02-30 gets this far and is dropped here.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::time_point_cast<Time::duration>(std::chrono::sys_days(ymd));
}

// The expression's groups when it matches the whole key (group 0 is the key).
std::optional<std::vector<std::string_view>> Groups(std::string_view key, const std::regex& re) {
  if (key.size() > kMaxKeyBytes) return std::nullopt;
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(key.begin(), key.end(), m, re)) return std::nullopt;
  std::vector<std::string_view> out;
  // The views point into the caller's `key` and live no longer than its bytes; the parsers copy
  // what they keep into strings.
  for (const auto& g : m) out.emplace_back(key.data() + (g.first - key.begin()), static_cast<std::size_t>(g.length()));
  return out;
}

// Invalid UTF-8 is replaced in the dump; the strict default would throw while an error message is
// being built.
std::string Render(const nlohmann::json& v) {
  std::string s = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (s.size() > kMaxRendering) s = s.substr(0, kMaxRendering) + "...";
  return s;
}

// Fractions are cut toward zero (42.9 gives 42, -1.5 gives -1), and a value that is not a number,
// including the string "42", gives 0.
std::int64_t Integer(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Outside the 64-bit range (or not a number) there is nothing sound to keep.
    if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return 0;
    // The range test has to come first: casting a double that does not fit is undefined behaviour.
    // The upper bound is exclusive because 2^63 is one more than INT64_MAX.
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// A field that is absent or of another type reads as empty, so callers cannot tell the two apart;
// Bool and Num follow the same rule with false and 0.
std::string Text(const nlohmann::json& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool Bool(const nlohmann::json& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}
std::int64_t Num(const nlohmann::json& o, const char* name) {
  auto it = o.find(name);
  return it != o.end() ? Integer(*it) : 0;
}

}  // namespace

std::string Entry::Label() const {
  if (!IsFolder) return Database;
  if (!FolderName.empty()) return FolderName;
  // Reached by folder entries read from storage, whose keys hold the folder's number but not its
  // name.
  return fmt::format("folder #{}", FolderID);
}

std::string Entry::TypeName() const { return IsFolder ? "folder" : Engine; }

namespace internal {

// "agent_7/db_shop/mysql/zstd/plain/2024-05-01/42.bak" gives agent 7, database shop, backup 42,
// not encrypted, created 2024-05-01 00:00 UTC. The size is not in the key; the callers fill it
// from the listing.
std::optional<KeyInfo> parseDatabaseKey(std::string_view key) {
  auto g = Groups(key, DatabaseKey());
  if (!g) return std::nullopt;
  auto agent = Number((*g)[1]);
  auto id = Number((*g)[7]);
  auto day = Day((*g)[6]);
  if (!agent || !id || !day) return std::nullopt;
  KeyInfo k;
  k.agent_id = *agent;
  k.entry.BackupID = *id;
  k.entry.Database = std::string((*g)[2]);
  k.entry.Engine = std::string((*g)[3]);
  k.entry.Compression = std::string((*g)[4]);
  k.entry.Encrypted = (*g)[5] == "encrypted";
  k.entry.CreatedAt = *day;
  // The key records no status; an object stored under a backup's name is taken as a finished
  // backup.
  k.entry.Status = "success";
  return k;
}

std::optional<KeyInfo> parseFolderKey(std::string_view key) {
  auto g = Groups(key, FolderKey());
  if (!g) return std::nullopt;
  auto agent = Number((*g)[1]);
  auto folder = Number((*g)[2]);
  auto id = Number((*g)[6]);
  auto day = Day((*g)[5]);
  if (!agent || !folder || !id || !day) return std::nullopt;
  KeyInfo k;
  k.agent_id = *agent;
  k.entry.BackupID = *id;
  k.entry.IsFolder = true;
  k.entry.FolderID = *folder;
  k.entry.Compression = std::string((*g)[3]);
  k.entry.Encrypted = (*g)[4] == "encrypted";
  k.entry.CreatedAt = *day;
  k.entry.Status = "success";
  return k;
}

// The order of the two attempts does not matter: the second path element starts with "db_" in one
// shape and "folder_" in the other, so no key fits both.
std::optional<KeyInfo> parseObjectKey(std::string_view key) {
  if (auto k = parseDatabaseKey(key)) return k;
  return parseFolderKey(key);
}

// Returns the instant in UTC; `offset_out`, if given, receives the written zone offset and is left
// untouched on failure.
std::optional<Time> parseRFC3339(std::string_view s, std::chrono::minutes* offset_out) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // Twenty characters is the shortest valid form, 19 for date and time plus "Z", which also keeps
  // the fixed indexes below in bounds.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       sec = digits(17, 2);
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (!y || !mo || !d || !h || !mi || !sec || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  std::size_t i = 19;
  std::chrono::nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    std::int64_t ns = 0;
    int scale = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, as nanoseconds are the finest unit kept.
      if (scale < 9) {
        ns = ns * 10 + (s[i] - '0');
        ++scale;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    while (scale++ < 9) ns *= 10;
    // Padded to nine digits by now: ".5" was read as 5 with scale 1, then multiplied by ten eight
    // times to 500000000 ns.
    frac = std::chrono::nanoseconds(ns);
  }
  std::chrono::minutes offset{0};
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::minutes(*oh * 60 + *om);
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  if (offset_out != nullptr) *offset_out = offset;
  // The offset is subtracted because local time runs ahead of UTC by it: 12:00+02:00 becomes 10:00
  // UTC.
  const auto t = std::chrono::sys_days(ymd) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
                 std::chrono::seconds(*sec) + frac - offset;
  return std::chrono::time_point_cast<Time::duration>(t);
}

// Fails only on a value that is not an object; the field readers supply defaults for the rest.
Result<Entry> parseEntry(const nlohmann::json& v) {
  if (!v.is_object()) return Fail(i18n::T("catalog.err_invalid_entry", {{"Entry", Render(v)}}));
  Entry e;
  e.BackupID = Num(v, "backup_id");
  e.Database = Text(v, "database");
  e.Engine = Text(v, "engine");
  e.IsFolder = Bool(v, "is_folder");
  e.FolderID = Num(v, "folder_id");
  e.FolderName = Text(v, "folder_name");
  e.SizeBytes = Num(v, "size_bytes");
  e.Checksum = Text(v, "checksum");
  e.Encrypted = Bool(v, "encrypted");
  e.Compression = Text(v, "compression");
  e.Status = Text(v, "status");
  std::chrono::minutes offset{0};
  // An unreadable time does not fail the entry, which then keeps its default CreatedAt. The offset
  // is stored beside it because the instant itself no longer shows the zone.
  if (auto t = parseRFC3339(Text(v, "created_at"), &offset)) {
    e.CreatedAt = *t;
    e.CreatedOffset = offset;
  }
  return e;
}

}  // namespace internal

Result<std::vector<Entry>> List(const transfer::PushAndWait& dashboard, const std::string& database, int sinceDays) {
  nlohmann::json req = nlohmann::json::object();
  // Filters are sent only when set and are left to the dashboard to apply; the reply is not
  // filtered again here.
  if (!database.empty()) req["database"] = database;
  if (sinceDays > 0) req["since_days"] = sinceDays;
  auto reply = dashboard("list_backups", req, kReplyTimeout);
  if (!reply) return Fail(i18n::T("catalog.err_list_backups", {{"Error", reply.error()}}));
  if (!reply->is_object()) return Fail(i18n::T("catalog.err_unexpected_response", {{"Response", Render(*reply)}}));
  auto it = reply->find("backups");
  if (it == reply->end() || !it->is_array()) return Fail(i18n::T("catalog.err_missing_field"));
  std::vector<Entry> out;
  out.reserve(it->size());
  for (const auto& el : *it) {
    auto e = internal::parseEntry(el);
    // One malformed element fails the whole call, so a caller never gets a list with silent gaps.
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::vector<Entry>> ListFromStorage(std::stop_token stop, const s3store::Client& bucket, std::int64_t agentID,
                                           const std::string& database, int sinceDays, Time now) {
  // A default-constructed `now` stands for the current time; passing a fixed one makes the age
  // filter repeatable.
  if (now == Time{}) now = std::chrono::system_clock::now();
  std::vector<Entry> out;
  // The slash ends the prefix, so agent 7 does not list the objects of agent 70. Returning true
  // from the callback goes on with the walk.
  auto r = bucket.Walk(std::move(stop), fmt::format("agent_{}/", agentID), [&](const s3store::Object& o) {
    auto k = internal::parseObjectKey(o.Key);
    if (!k || k->agent_id != agentID) return true;
    // Folder entries have an empty Database, so naming a database also leaves out every folder
    // backup.
    if (!database.empty() && k->entry.Database != database) return true;
    // Age counts from midnight UTC of the key's date. With 7 days and `now` at noon on the 10th, a
    // backup dated the 3rd is 7.5 days old and left out, while one dated the 4th stays.
    if (sinceDays > 0 && now - k->entry.CreatedAt > std::chrono::hours(24) * sinceDays) return true;
    k->entry.SizeBytes = o.SizeBytes;
    out.push_back(std::move(k->entry));
    return true;
  });
  if (!r) return Fail(r.error());
  // Newest first; backups of the same day compare equal, and their relative order is unspecified.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

Result<std::pair<std::string, Entry>> FindInStorage(std::stop_token stop, const s3store::Client& bucket,
                                                    std::int64_t agentID, std::int64_t backupID) {
  std::optional<std::pair<std::string, Entry>> found;
  auto r = bucket.Walk(std::move(stop), fmt::format("agent_{}/", agentID), [&](const s3store::Object& o) {
    auto k = internal::parseObjectKey(o.Key);
    if (!k || k->agent_id != agentID || k->entry.BackupID != backupID) return true;
    k->entry.SizeBytes = o.SizeBytes;
    found.emplace(o.Key, std::move(k->entry));
    return false;  // the first match wins; the rest of the listing is not needed
  });
  // Checked before `found`, so a listing that broke off is reported as such and not as a missing
  // backup.
  if (!r) return Fail(r.error());
  // The kNotFound code lets a caller tell an absent backup from a storage failure.
  if (!found) return Fail(i18n::T("catalog.err_not_found_in_storage", {{"BackupID", backupID}}), kNotFound);
  return std::move(*found);
}

}  // namespace ostrel::catalog
