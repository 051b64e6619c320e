// Where backups live: the dashboard's transfer (authorised uploads and
// downloads, the dashboard's list) or the customer's own bucket (listing by
// object keys, direct download). Both are a Store: list what is stored, find
// one backup, fetch one backup to a local file. Only the dashboard takes
// uploads (DashboardStore::Upload). A caller picks one store, once, and
// then runs the local restore pipeline on what it fetched (Restore below).
//
// Thread-safety: a Store holds only its settings; every method may run on
// any thread at once (the dashboard's PushAndWait must allow that too).
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/record.h"
#include "platform/base/error.h"
#include "platform/log/log.h"
#include "restore/restore.h"
#include "retry/retry.h"
#include "s3store/s3store.h"
#include "transfer/transfer.h"

namespace ostrel::config {
struct AgentConfig;
}

namespace ostrel::storage {

class Store {
 public:
  virtual ~Store() = default;

  // This agent's backups, filtered: the dashboard's order, or the bucket's
  // newest first.
  virtual Result<std::vector<catalog::Entry>> List(std::stop_token stop, const catalog::Filter& filter) const = 0;

  // Backup `backup_id`, or an error naming it when the store has none.
  virtual Result<catalog::Entry> Find(std::stop_token stop, std::int64_t backup_id) const = 0;

  // Fetches `entry` into a new file at `path` (Location when known, else
  // looked up by BackupID), retrying as the store's policy says; a failure
  // leaves no file at `path`. `stop` ends the fetch and the waits. Returns
  // the SHA-256 of the file ("sha256:" and 64 lower-case hex digits),
  // computed while it was written.
  virtual Result<std::string> Fetch(std::stop_token stop, const catalog::Entry& entry,
                                    const std::string& path) const = 0;
};

// The dashboard's side: authorisations asked on the connection, files moved
// over HTTP below the API base URL (or at the URLs the dashboard gives).
class DashboardStore final : public Store {
 public:
  // `stall`: how long an upload or download attempt may move no byte
  // before it is abandoned and retried (transfer::kStallLimit).
  DashboardStore(std::string api_base_url, transfer::PushAndWait dashboard, retry::Policy retry = {},
                 std::chrono::milliseconds stall = transfer::kStallLimit);

  Result<std::vector<catalog::Entry>> List(std::stop_token stop, const catalog::Filter& filter) const override;
  Result<catalog::Entry> Find(std::stop_token stop, std::int64_t backup_id) const override;
  Result<std::string> Fetch(std::stop_token stop, const catalog::Entry& entry,
                            const std::string& path) const override;

  // Sends the file at `path` as backup `backup_id`.
  Result<void> Upload(std::stop_token stop, std::int64_t backup_id, const std::string& path) const;

 private:
  std::string api_base_url_;
  transfer::PushAndWait dashboard_;
  retry::Policy retry_;
  std::chrono::milliseconds stall_;
};

// The customer's bucket, read with this agent's keys only (agent_<id>/...).
// The bucket holds no digest, and its keys, which whoever can write to the
// bucket chooses, say how a file is compressed and whether it is encrypted.
// So each backup is held against `record`, the backups this agent completed
// (catalog/record.h): one found there must agree with it (else Find and
// Fetch refuse it with the checksum error) and carries its recorded checksum,
// which the restore checks before any byte is decrypted; one not found there
// is returned without a checksum, as the bucket says, and Find logs that it
// could not be checked. The record only ever narrows what is accepted.
class BucketStore final : public Store {
 public:
  BucketStore(s3store::Client bucket, std::int64_t agent_id, catalog::Record record, log::Logger logger,
              retry::Policy retry = {});

  Result<std::vector<catalog::Entry>> List(std::stop_token stop, const catalog::Filter& filter) const override;
  Result<catalog::Entry> Find(std::stop_token stop, std::int64_t backup_id) const override;
  Result<std::string> Fetch(std::stop_token stop, const catalog::Entry& entry,
                            const std::string& path) const override;

 private:
  s3store::Client bucket_;
  std::int64_t agent_id_;
  catalog::Record record_;
  log::Logger logger_;
  retry::Policy retry_;
};

// What the local restore stages need to know of `entry`: its digest,
// compression, encryption and size; a folder is extracted below `output`
// with the default folder options, a dump written at `output`.
restore::Options RestoreOptions(const catalog::Entry& entry, const std::string& output);

// Fetches `entry` from `store` into a temporary file of the agent, runs the
// local restore stages on it with the agent's key and removes it in every
// case. The file is read once: its digest, computed during the fetch, is
// checked against the expected one before the stages decrypt a byte. A folder is never extracted into the agent's own directories.
// Progress: 5 ("downloading") before the fetch, then the stages' own.
Result<restore::Result> Restore(std::stop_token stop, const Store& store, const config::AgentConfig& config,
                                const catalog::Entry& entry, restore::Options options,
                                const restore::Progress& progress);

}  // namespace ostrel::storage
