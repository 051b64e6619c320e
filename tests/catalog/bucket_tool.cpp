// A test driver of the bucket path for the end-to-end scenarios: loads an
// agent.yml and calls the bucket store the way the terminal
// commands will, printing one JSON line.
//
//   ostrel-bucket-tool list    CONFIG [DATABASE [SINCE_DAYS]]
//   ostrel-bucket-tool restore CONFIG BACKUP_ID OUTPUT
//
// Exit status 0 with {"entries": [...]} or {"output_path", ...}; 1 with
// {"error": TEXT}. The restore's log lines (the record of completed backups
// read from the data directory) go to standard error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "catalog/record.h"
#include "config/config.h"
#include "storage/storage.h"

namespace {

int Print(const nlohmann::json& j, int status) {
  std::puts(j.dump().c_str());
  return status;
}

int Failed(const ostrel::Error& e) { return Print({{"error", e.message()}}, 1); }

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  if (argc < 3) return Print({{"error", "usage: ostrel-bucket-tool list|restore CONFIG ..."}}, 2);
  const std::string cmd = argv[1];
  auto cfg = config::Load(argv[2]);
  if (!cfg) return Failed(cfg.error());
  auto bucket = s3store::Client::New(cfg->Storage);
  if (!bucket) return Failed(bucket.error());

  if (cmd == "list") {
    const std::string database = argc > 3 ? argv[3] : "";
    const int since = argc > 4 ? std::atoi(argv[4]) : 0;
    auto entries = catalog::ListFromStorage({}, *bucket, cfg->AgentID, database, since);
    if (!entries) return Failed(entries.error());
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : *entries) {
      out.push_back({{"backup_id", e.BackupID},
                     {"label", e.Label()},
                     {"type", e.TypeName()},
                     {"size_bytes", e.SizeBytes},
                     {"encrypted", e.Encrypted},
                     {"compression", e.Compression},
                     {"created_day", std::chrono::duration_cast<std::chrono::days>(e.CreatedAt.time_since_epoch()).count()}});
    }
    return Print({{"entries", out}}, 0);
  }
  if (cmd == "restore" && argc == 5) {
    nlohmann::json stages = nlohmann::json::array();
    const log::Logger logger(log::FdSink(2), log::Level::Info);
    storage::BucketStore store(*bucket, cfg->AgentID, catalog::LoadRecord(cfg->IdentityDir, logger), logger);
    catalog::Entry wanted;
    wanted.BackupID = std::atoll(argv[3]);
    auto found = store.Find({}, wanted.BackupID);
    if (!found && !found.error().is(catalog::kNotFound)) return Failed(found.error());
    // Not found: the fetch reports it, as a restore would.
    const catalog::Entry& entry = found ? *found : wanted;
    auto r = storage::Restore({}, store, *cfg, entry, storage::RestoreOptions(entry, argv[4]),
                              [&](int percent, const std::string&) { stages.push_back(percent); });
    if (!r) return Failed(r.error());
    return Print({{"output_path", r->OutputPath}, {"progress", stages}, {"checked", !entry.Checksum.empty()}}, 0);
  }
  return Print({{"error", "usage: ostrel-bucket-tool list|restore CONFIG ..."}}, 2);
}
