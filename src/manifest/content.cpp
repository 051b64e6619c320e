/*
 * Turns a backup's recorded content into JSON and back, and lists how a second reading of the
 * backup differs from it. ToJSON and FromJSON branch on the kind through the same tests, so the
 * members one writes for a kind are those the other demands. FromJSON leans on Count and Digest,
 * which check a member's presence, type and range before taking its value, and stops at the first
 * fault. Compare works on two plain Content values and reports every disagreement it meets instead
 * of stopping. Nothing here keeps state between calls.
 */
#include "manifest/content.h"

#include <limits>
#include <set>

#include <fmt/format.h>

#include "platform/base/stages.h"

namespace ostrel::manifest {

namespace {

Error Invalid(std::string_view member, std::string_view what) {
  return Error(fmt::format("manifest content: \"{}\" {}", member, what));
}

// The member `name` of `j` as a non-negative integer.
Result<std::int64_t> Count(const nlohmann::json& j, const char* name) {
  // With two iterators to tell apart, a missing member and a malformed one get different messages;
  // a member that is present but null falls to the type check below.
  const auto it = j.find(name);
  if (it == j.end()) return Fail(Invalid(name, "is missing"));
  if (it->is_number_unsigned()) {
    // The bound is tested before the cast: 9223372036854775807 passes, while 9223372036854775808
    // would turn negative as a signed value.
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(Invalid(name, "is too large"));
    }
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  // Reached by negative numbers and by non-negative ones stored as signed, as ToJSON's counts are
  // when its result is passed on without going through text. A float such as 3.0 is refused. The
  // type test must come first, because get throws on a string or an object.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
    return Fail(Invalid(name, "is not a non-negative integer"));
  }
  return it->get<std::int64_t>();
}

Result<std::string> Digest(const nlohmann::json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end()) return Fail(Invalid(name, "is missing"));
  // get_ref throws on anything but a string, so is_string has to guard it.
  if (!it->is_string() || !IsSHA256Digest(it->get_ref<const std::string&>())) {
    return Fail(Invalid(name, "is not a sha256 digest"));
  }
  return it->get<std::string>();
}

Difference Diff(Difference::What what, std::string table, std::int64_t recorded, std::int64_t found, std::string detail = {}) {
  Difference d{.what = what, .Table = std::move(table), .Recorded = recorded, .Found = found, .Detail = std::move(detail)};
  return d;
}

// The one test of which kinds carry "complete" and "tables"; ToJSON, FromJSON and Compare all rely
// on it.
bool IsDump(Kind k) { return k == Kind::kPostgres || k == Kind::kMySQL; }

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kPostgres: return "postgres";
    case Kind::kMySQL: return "mysql";
    case Kind::kFolder: return "folder";
    case Kind::kUnknown: break;
  }
  return "unknown";
}

// Matches against KindName, so each spelling is kept in one place; a new kind must also join this
// list or its name will not parse. The match is exact: "MySQL" gives nullopt, whereas "unknown" is
// a valid name and gives kUnknown.
std::optional<Kind> ParseKind(std::string_view s) {
  for (Kind k : {Kind::kUnknown, Kind::kPostgres, Kind::kMySQL, Kind::kFolder}) {
    if (KindName(k) == s) return k;
  }
  return std::nullopt;
}

nlohmann::json Content::ToJSON() const {
  nlohmann::json j = nlohmann::json::object();
  j["kind"] = KindName(ContentKind);
  j["plain_sha256"] = PlainSHA256;
  j["plain_bytes"] = PlainBytes;
  if (IsDump(ContentKind)) {
    j["complete"] = Complete;
    nlohmann::json tables = nlohmann::json::array();
    // Each inner pair starts with a string, so nlohmann builds an object from the braces, not an
    // array of arrays.
    for (const auto& t : Tables) tables.push_back({{"name", t.Name}, {"rows", t.Rows}});
    // Written even when no table was found, since FromJSON refuses a dump without "tables".
    j["tables"] = std::move(tables);
  }
  if (ContentKind == Kind::kFolder) {
    j["entries"] = Entries;
    j["file_bytes"] = FileBytes;
    j["listing_sha256"] = ListingSHA256;
  }
  if (!Problem.empty()) j["problem"] = Problem;
  return j;
}

// Every type is checked before its value is taken, because nlohmann's accessors throw on a
// mismatch. Members that do not belong to the kind are ignored, and their fields keep their
// defaults.
Result<Content> Content::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error("manifest content: not an object"));
  Content c;
  const auto kind = j.find("kind");
  if (kind == j.end()) return Fail(Invalid("kind", "is missing"));
  if (!kind->is_string()) return Fail(Invalid("kind", "is not a string"));
  const auto parsed = ParseKind(kind->get_ref<const std::string&>());
  if (!parsed) return Fail(Invalid("kind", "is not a known kind"));
  c.ContentKind = *parsed;
  auto digest = Digest(j, "plain_sha256");
  if (!digest) return Fail(digest.error());
  c.PlainSHA256 = std::move(*digest);
  auto bytes = Count(j, "plain_bytes");
  if (!bytes) return Fail(bytes.error());
  c.PlainBytes = *bytes;
  if (IsDump(c.ContentKind)) {
    const auto complete = j.find("complete");
    if (complete == j.end()) return Fail(Invalid("complete", "is missing"));
    if (!complete->is_boolean()) return Fail(Invalid("complete", "is not a boolean"));
    c.Complete = complete->get<bool>();
    const auto tables = j.find("tables");
    if (tables == j.end()) return Fail(Invalid("tables", "is missing"));
    if (!tables->is_array()) return Fail(Invalid("tables", "is not an array"));
    std::set<std::string> seen;
    for (const auto& t : *tables) {
      if (!t.is_object()) return Fail(Invalid("tables", "holds a member that is not an object"));
      const auto name = t.find("name");
      if (name == t.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
        return Fail(Invalid("tables", "holds a table without a name"));
      }
      auto rows = Count(t, "rows");
      if (!rows) return Fail(rows.error().Wrap("tables"));
      // Names must be unique because Compare looks tables up by name and stops at the first match:
      // with t recorded as both 5 and 7 rows, a found t of 5 would be reported as a difference
      // against the second entry.
      if (!seen.insert(name->get<std::string>()).second) {
        return Fail(Invalid("tables", fmt::format("names {} twice", name->get_ref<const std::string&>())));
      }
      c.Tables.push_back({name->get<std::string>(), *rows});
    }
  }
  if (c.ContentKind == Kind::kFolder) {
    auto entries = Count(j, "entries");
    if (!entries) return Fail(entries.error());
    c.Entries = *entries;
    auto file_bytes = Count(j, "file_bytes");
    if (!file_bytes) return Fail(file_bytes.error());
    c.FileBytes = *file_bytes;
    auto listing = Digest(j, "listing_sha256");
    if (!listing) return Fail(listing.error());
    c.ListingSHA256 = std::move(*listing);
  }
  // Optional, as ToJSON leaves it out when empty; absence therefore reads back as no problem.
  if (const auto problem = j.find("problem"); problem != j.end()) {
    if (!problem->is_string()) return Fail(Invalid("problem", "is not a string"));
    c.Problem = problem->get<std::string>();
  }
  return c;
}

std::vector<Difference> Compare(const Content& recorded, const Content& found) {
  using What = Difference::What;
  std::vector<Difference> out;
  const bool same_kind = recorded.ContentKind == found.ContentKind;
  if (!same_kind) out.push_back(Diff(What::kKind, {}, 0, 0));
  // Only a problem new to the second reading counts: one that both readings met with the same
  // text, or that only the recorded one had, adds nothing.
  if (!found.Problem.empty() && found.Problem != recorded.Problem) {
    out.push_back(Diff(What::kProblem, {}, 0, 0, found.Problem));
  }
  if (same_kind && IsDump(found.ContentKind)) {
    if (recorded.Complete != found.Complete) {
      out.push_back(Diff(What::kIncomplete, {}, recorded.Complete ? 1 : 0, found.Complete ? 1 : 0));
    }
    // Returns a pointer into the vector it is given, valid here because neither content changes
    // during the comparison.
    auto find = [](const std::vector<TableRows>& tables, const std::string& name) -> const TableRows* {
      for (const auto& t : tables) {
        if (t.Name == name) return &t;
      }
      return nullptr;
    };
    // Recorded a:5, b:2 against found a:6, c:1 gives kTableRows for a (5, 6) and kTableMissing for
    // b (2, 0); the second loop then adds kTableExtra for c (0, 1). A missing table that had no
    // rows reads 0 and 0, so only the What value tells it apart.
    for (const auto& r : recorded.Tables) {
      const TableRows* f = find(found.Tables, r.Name);
      if (f == nullptr) {
        out.push_back(Diff(What::kTableMissing, r.Name, r.Rows, 0));
      } else if (f->Rows != r.Rows) {
        out.push_back(Diff(What::kTableRows, r.Name, r.Rows, f->Rows));
      }
    }
    for (const auto& f : found.Tables) {
      if (find(recorded.Tables, f.Name) == nullptr) {
        out.push_back(Diff(What::kTableExtra, f.Name, 0, f.Rows));
      }
    }
  }
  if (same_kind && found.ContentKind == Kind::kFolder) {
    if (recorded.Entries != found.Entries) {
      out.push_back(Diff(What::kEntries, {}, recorded.Entries, found.Entries));
    }
    if (recorded.FileBytes != found.FileBytes) {
      out.push_back(Diff(What::kFileBytes, {}, recorded.FileBytes, found.FileBytes));
    }
    if (recorded.ListingSHA256 != found.ListingSHA256) out.push_back(Diff(What::kListing, {}, 0, 0));
  }
  // Kept outside the kind branches, since size and digest mean the same for every kind.
  if (recorded.PlainBytes != found.PlainBytes) {
    out.push_back(Diff(What::kPlainBytes, {}, recorded.PlainBytes, found.PlainBytes));
  }
  // Catches what the counts cannot: a changed value of equal length inside a row leaves the row
  // counts and the size as they were.
  if (recorded.PlainSHA256 != found.PlainSHA256) out.push_back(Diff(What::kPlainDigest, {}, 0, 0));
  return out;
}

}  // namespace ostrel::manifest
