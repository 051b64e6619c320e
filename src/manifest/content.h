// What a backup holds, read from its plain stream (before compression): the
// row counts of a database dump, the listing of a folder's tar archive, the
// digest and size of every byte. A backup records it in its manifest while
// it is made; `ostrel-agent verify` reads the backup again through the same
// Scanner and compares the two with Compare.
//
// The scanner never fails a stream: what it cannot make sense of is kept in
// Content::Problem and the bytes are still hashed and counted. Its memory is
// bounded whatever the input: a few KiB of a line, at most 1 MiB of a tar
// extended header.
//
// Thread-safety: a Scanner is used from one thread at a time (streams feed
// it on a task of its own, through a TaskWriter, so that the scan runs beside
// the stream's other stages); Content and Compare are plain values and
// functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/base/stream.h"

namespace ostrel::manifest {

enum class Kind { kUnknown, kPostgres, kMySQL, kFolder };

// "unknown", "postgres", "mysql", "folder".
std::string_view KindName(Kind k);
std::optional<Kind> ParseKind(std::string_view s);

struct TableRows {
  // As written in the dump: PostgreSQL `public.t` / `public."My T"` (the text
  // between COPY and the column list), MySQL the backquoted name unquoted.
  std::string Name;
  std::int64_t Rows = 0;
  bool operator==(const TableRows&) const = default;
};

struct Content {
  Kind ContentKind = Kind::kUnknown;
  std::string PlainSHA256;  // "sha256:" + 64 lower-case hex of every byte scanned
  std::int64_t PlainBytes = 0;
  // Dumps: every dump header line of the stream was matched by its
  // completion line (and there was at least one).
  bool Complete = false;
  std::vector<TableRows> Tables;  // order of first appearance
  // Folders (tar).
  std::int64_t Entries = 0;    // archive entries, meta headers not counted
  std::int64_t FileBytes = 0;  // sum of the sizes of regular files
  std::string ListingSHA256;   // "sha256:" + hex over the listing
  // The first structural problem met, empty when none.
  std::string Problem;

  // Compact, snake_case members: "kind", "plain_sha256", "plain_bytes";
  // dumps add "complete" and "tables" ([{"name", "rows"}]); folders add
  // "entries", "file_bytes", "listing_sha256"; "problem" only when set.
  nlohmann::json ToJSON() const;
  // Untrusted input: a clear error, never a throw.
  static Result<Content> FromJSON(const nlohmann::json& j);
  bool operator==(const Content&) const = default;
};

// Feeds on the plain stream. Write never fails, Close does nothing; Finish
// once at the end (a second call gives the same Content; writes after it are
// ignored). Kind::kUnknown detects the kind from the first 512 bytes.
class Scanner final : public Writer {
 public:
  explicit Scanner(Kind kind = Kind::kUnknown);
  ~Scanner() override;
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  Result<void> Write(Bytes data) override;
  Result<void> Close() override { return {}; }
  Content Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One way a second read disagrees with a recorded content.
struct Difference {
  enum class What {
    kKind,
    kIncomplete,
    kTableRows,
    kTableMissing,
    kTableExtra,
    kEntries,
    kFileBytes,
    kListing,
    kPlainBytes,
    kPlainDigest,
    kProblem
  };
  What what;
  std::string Table;  // the three table cases
  std::int64_t Recorded = 0, Found = 0;  // rows / entries / bytes; kIncomplete: 1 complete, 0 not
  std::string Detail;  // kProblem: found.Problem
  bool operator==(const Difference&) const = default;
};

// Empty when they agree. Order: kind, problem, incomplete, tables (recorded
// order, then extra tables in found order), entries, file bytes, listing,
// plain bytes, digest. When the kinds differ only kind, problem, plain bytes
// and digest are compared.
std::vector<Difference> Compare(const Content& recorded, const Content& found);

}  // namespace ostrel::manifest
