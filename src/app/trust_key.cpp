// `trust-key`: the operator's way to give root the dashboard key of an agent
// that was enrolled without root keeping it (an `init` run by another user,
// a host reinstalled after its key was deleted). The key is read from the
// identity directory, which the service user can write, so root takes it
// only once the operator has compared its fingerprint with the one the
// dashboard shows and confirmed it (or passed the same fingerprint with
// --fingerprint). Every file of that directory is read as a plain file of
// its own, never through a link, a pipe or a second name.
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "identity/identity.h"
#include "platform/base/base64.h"
#include "platform/base/fs.h"
#include "platform/base/host_layout.h"
#include "platform/base/strings.h"
#include "provenance/provenance.h"
#include "service/install.h"

namespace ostrel::app::commands {

namespace {

constexpr std::size_t kSmallFile = 4096;

// A small file of the identity directory, trimmed; empty when it cannot be
// read (it is only shown).
std::string Shown(const std::string& path) {
  auto text = fs::ReadRegularFile(path, kSmallFile);
  return text ? std::string(Trim(*text)) : std::string();
}

std::string ShownInstallationID(const std::string& dir) {
  auto text = fs::ReadRegularFile(fs::JoinPath(dir, "agent.json"), kSmallFile);
  if (!text) return {};
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("installation_id") || !j["installation_id"].is_string()) return {};
  return j["installation_id"].get<std::string>();
}

}  // namespace

Result<void> TrustKey(const std::string& config_path, const std::string& fingerprint) {
  if (::geteuid() != 0) return Fail(i18n::T("service.err_admin_required"));
  auto cfg = config::Load(config_path);
  if (!cfg) return Fail(cfg.error());
  const std::string& dir = cfg->IdentityDir;
  const std::string path = identity::ServerPublicKeyPath(dir);

  auto text = fs::ReadRegularFile(path, kSmallFile);
  if (!text) {
    if (text.error().sys_errno() == ENOENT) {
      return Fail(i18n::T("trustkey.err_not_enrolled", {{"Path", path}, {"Config", config_path}}));
    }
    return Fail(i18n::T("trustkey.err_invalid_key", {{"Path", path}, {"Error", text.error()}}));
  }
  auto key = DecodeBase64(Trim(*text));
  if (!key) return Fail(i18n::T("trustkey.err_invalid_key", {{"Path", path}, {"Error", key.error()}}));
  if (key->size() != 32) {
    return Fail(i18n::T("trustkey.err_invalid_key", {{"Path", path}, {"Error", "invalid ed25519 public key size"}}));
  }
  const std::string shown = EncodeBase64(*key);

  std::cout << i18n::T("trustkey.title") << "\n\n"
            << i18n::T("trustkey.dashboard", {{"URL", cfg->APIBaseURL}}) << "\n"
            << i18n::T("trustkey.agent_id", {{"ID", Shown(identity::AgentIDPath(dir))}}) << "\n"
            << i18n::T("trustkey.installation_id", {{"ID", ShownInstallationID(dir)}}) << "\n"
            << i18n::T("trustkey.fingerprint", {{"Fingerprint", shown}}) << "\n";
  auto held = provenance::LoadPublicKey(provenance::kKeyPath);
  if (held && *held == *key) {
    std::cout << "\n" << i18n::T("trustkey.already", {{"Path", std::string(provenance::kKeyPath)}}) << "\n";
    return {};
  }
  if (held) std::cout << i18n::T("trustkey.replaces", {{"Fingerprint", EncodeBase64(*held)}}) << "\n";
  std::cout << "\n";

  if (!fingerprint.empty()) {
    if (Trim(fingerprint) != shown) {
      return Fail(i18n::T("trustkey.err_fingerprint_mismatch", {{"Fingerprint", shown}, {"Given", fingerprint}}));
    }
  } else {
    std::cout << i18n::T("trustkey.compare_note") << "\n"
              << i18n::T("trustkey.prompt", {{"Word", i18n::T("trustkey.yes_word")}}) << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer) || Trim(answer) != i18n::T("trustkey.yes_word")) {
      return Fail(i18n::T("trustkey.cancelled"));
    }
  }
  if (auto trusted = service::TrustDashboardKey(*key); !trusted) return Fail(trusted.error());
  std::cout << i18n::T("trustkey.trusted", {{"Path", std::string(provenance::kKeyPath)}}) << "\n";
  return {};
}

}  // namespace ostrel::app::commands
