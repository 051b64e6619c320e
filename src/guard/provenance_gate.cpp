/*
 * Hashes an executable and verifies the digest against a pin, record and key; only a managed
 * binary that fails verification yields an error, other outcomes are logged and succeed.
 */
#include "guard/internal.h"
#include "i18n/i18n.h"
#include "provenance/provenance.h"

namespace ostrel::guard {

ProvenancePaths ProvenancePaths::System() {
  // The kernel resolves /proc/self/exe to the calling process's own binary, however it was
  // started.
  return {provenance::kPinPath, provenance::kRecordPath, provenance::kKeyPath, "/proc/self/exe"};
}

Result<void> verifyBinaryProvenance(const log::Logger& logger, const ProvenancePaths& paths) {
  auto digest = provenance::HashFile(paths.executable);
  if (!digest) {
    logger.Warn(i18n::T("guard.log_provenance_error"), {{"error", digest.error()}});
    return {};
  }
  auto outcome = provenance::Verify(paths.pin, paths.record, paths.key, *digest);
  if (!outcome) {
    logger.Warn(i18n::T("guard.log_provenance_error"), {{"error", outcome.error()}});
    return {};
  }
  // An unmanaged outcome skips this whatever ok holds, and ends at the last warning.
  if (outcome->managed && !outcome->ok) {
    logger.Warn(i18n::T("guard.log_provenance_mismatch"));
    return Fail(i18n::T("guard.err_provenance_mismatch"));
  }
  if (outcome->managed) {
    logger.Info(i18n::T("guard.log_provenance_ok"), {{"source", outcome->source}});
    return {};
  }
  logger.Warn(i18n::T("guard.log_provenance_unmanaged"));
  return {};
}

}  // namespace ostrel::guard
