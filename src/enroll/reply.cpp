/*
 * Turns the enrollment reply into key bytes through checks that run from the outside in: the JSON
 * shape, the field, the base64 decoding, then the key itself. The first failed check ends the
 * parse, so the caller never receives partial data.
 */
#include "enroll/reply.h"

#include "i18n/i18n.h"
#include "platform/base/base64.h"
#include "signing/signing.h"

namespace ostrel::enroll {

using i18n::T;

Result<std::vector<std::uint8_t>> ParseEnrollReply(const wsclient::Json& reply) {
  if (!reply.is_object()) {
    return Fail(T("enroll.err_unexpected_response", {{"Response", wsclient::DiagnosticText(reply)}}));
  }
  auto it = reply.find("server_public_key");
  // The string test must precede get_ref, which throws on a value of another type.
  if (it == reply.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return Fail(T("enroll.err_missing_server_key"));
  }
  auto key = DecodeBase64(it->get<std::string>());
  if (!key) return Fail(T("enroll.err_invalid_server_key", {{"Error", key.error()}}));
  // A weak key would let anyone forge orders: refuse it before it is stored.
  if (!signing::AcceptablePublicKey(*key)) {
    return Fail(T("enroll.err_invalid_server_key", {{"Error", T("signing.err_weak_public_key")}}));
  }
  return std::move(*key);
}

}  // namespace ostrel::enroll
