/*
 * Wraps a manifest in a signed JSON envelope and unwraps it again. Seal serialises the manifest to
 * text, signs those bytes, and stores the text as a JSON string beside the public key and
 * signature. Open works inward: size, envelope shape, base64, signature, key, and only then does
 * FromText parse the inner text. Bad structure is reported as kErrMalformed, a failed signature or
 * unlisted key as kErrNotThisAgent.
 */
#include "manifest/signed.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "i18n/i18n.h"
#include "platform/base/bytes.h"
#include "platform/base/base64.h"
#include "signing/signing.h"

namespace ostrel::manifest {
namespace {

using nlohmann::json;

Result<Manifest> FromText(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(i18n::T("manifest.err_malformed", {{"Error", "not a JSON object"}}), kErrMalformed);
  // A missing member and one of the wrong type both give nullptr. The parser stores 7 as
  // number_unsigned and -7 as number_integer, so a request for an integer must accept both. The
  // pointer refers into j and lives only as long as it does.
  const auto member = [&](const char* name, json::value_t type) -> const json* {
    auto it = j.find(name);
    if (it == j.end()) return nullptr;
    if (it->type() != type && !(type == json::value_t::number_integer && it->is_number_unsigned())) return nullptr;
    return &*it;
  };
  const json* format = member("format", json::value_t::number_integer);
  if (!format) return Fail(i18n::T("manifest.err_malformed", {{"Error", "no format"}}), kErrMalformed);
  // Checked before the other members, so a manifest of a different format is reported by its
  // number and not as lacking a member.
  if (format->get<std::int64_t>() != kFormat) {
    return Fail(i18n::T("manifest.err_format", {{"Format", format->dump()}}), kErrMalformed);
  }
  const json* id = member("backup_id", json::value_t::number_integer);
  const json* compression = member("compression", json::value_t::string);
  const json* encrypted = member("encrypted", json::value_t::boolean);
  const json* created = member("created_at", json::value_t::string);
  auto content_it = j.find("content");
  if (!id || !compression || !encrypted || !created || content_it == j.end()) {
    return Fail(i18n::T("manifest.err_malformed", {{"Error", "a member is missing or of the wrong type"}}), kErrMalformed);
  }
  auto content = Content::FromJSON(*content_it);
  if (!content) return Fail(i18n::T("manifest.err_malformed", {{"Error", content.error().message()}}), kErrMalformed);
  Manifest m;
  m.Format = kFormat;
  m.BackupID = id->get<std::int64_t>();
  m.Compression = compression->get<std::string>();
  m.Encrypted = encrypted->get<bool>();
  m.CreatedAt = created->get<std::string>();
  m.Body = std::move(*content);
  return m;
}

}  // namespace

Result<std::string> Seal(const Manifest& m, const identity::Identity& key) {
  json body = {{"format", m.Format},
               {"backup_id", m.BackupID},
               {"compression", m.Compression},
               {"encrypted", m.Encrypted},
               {"created_at", m.CreatedAt},
               {"content", m.Body.ToJSON()}};
  // Names from a dump are bytes, not always UTF-8: replaced, never a throw.
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto sig = key.Sign(AsBytes(text));
  if (!sig) return Fail(sig.error());
  json sealed = {{"manifest", text},
                 {"public_key", EncodeBase64(key.PublicKey)},
                 {"signature", EncodeBase64(Bytes(sig->data(), sig->size()))}};
  // The text was dumped with invalid bytes replaced, so it is valid UTF-8 and this strict dump
  // does not throw on it. Escaping is undone by parsing, which gives Open the signed bytes back.
  return sealed.dump();
}

Result<Manifest> Open(std::string_view sealed, std::span<const std::vector<std::uint8_t>> trusted) {
  // Comes before parsing to bound that work; exactly kMaxSealedBytes still passes.
  if (sealed.size() > kMaxSealedBytes) return Fail(i18n::T("manifest.err_malformed", {{"Error", "too large"}}), kErrMalformed);
  json j = json::parse(sealed, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(i18n::T("manifest.err_malformed", {{"Error", "not a sealed manifest"}}), kErrMalformed);
  auto text = j.find("manifest");
  auto pub = j.find("public_key");
  auto sig = j.find("signature");
  if (text == j.end() || !text->is_string() || pub == j.end() || !pub->is_string() || sig == j.end() ||
      !sig->is_string()) {
    return Fail(i18n::T("manifest.err_malformed", {{"Error", "not a sealed manifest"}}), kErrMalformed);
  }
  auto key = DecodeBase64(pub->get<std::string>());
  auto signature = DecodeBase64(sig->get<std::string>());
  if (!key || !signature) return Fail(i18n::T("manifest.err_malformed", {{"Error", "key or signature is not base64"}}), kErrMalformed);
  const std::string& manifest_text = text->get_ref<const std::string&>();
  // Verifies the string as carried, without serialising it again, so key order and spacing cannot
  // affect the result.
  if (!signing::VerifyBytes(*key, manifest_text, *signature)) {
    return Fail(i18n::T("manifest.err_signature"), kErrNotThisAgent);
  }
  // The key came from the envelope itself, so a valid signature alone does not show whose it is.
  // An empty list refuses every manifest.
  if (std::find(trusted.begin(), trusted.end(), *key) == trusted.end()) {
    return Fail(i18n::T("manifest.err_other_key", {{"Key", pub->get<std::string>()}}), kErrNotThisAgent);
  }
  return FromText(manifest_text);
}

}  // namespace ostrel::manifest
