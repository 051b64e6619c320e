/*
 * Turns a request's method, host, path, query and credentials into the strings and headers that
 * authenticate it to S3. SignV4 encodes path and query, joins them into the canonical request,
 * hashes that into the string to sign, and signs it with a key derived through a chain of HMACs.
 * What is sent must match what was hashed, so the caller should use the encoded path and query and
 * the headers from the result.
 */
#include "platform/s3/sigv4.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace ostrel::s3 {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest Hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

// Borrows the digest's raw bytes, so the Digest must outlive the view. The key chain needs these
// bytes, not their hex form.
std::string_view View(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace

std::string UriEncode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a negative char would shift to a negative table index below.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return Hex(d, sizeof d);
}

Signed SignV4(const SigningInput& in) {
  Signed s;
  s.encoded_path = UriEncode(in.path.empty() ? std::string_view("/") : std::string_view(in.path), true);

  std::vector<std::pair<std::string, std::string>> q;
  q.reserve(in.query.size());
  // Encoding comes before sorting because it changes the order: ":" follows "1" as a raw byte, but
  // its encoded form "%3A" comes before "1".
  for (const auto& [k, v] : in.query) q.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(q.begin(), q.end());
  for (const auto& [k, v] : q) {
    if (!s.encoded_query.empty()) s.encoded_query += '&';
    s.encoded_query += k;
    // An empty value still gets its "=", so a bare name acl becomes "acl=".
    s.encoded_query += '=';
    s.encoded_query += v;
  }

  const std::string date = in.amz_date.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", date, in.region);
  constexpr std::string_view kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";
  // The header block ends with its own newline, hence the empty line before the list of signed
  // names. That list must name the same headers in the same order as the lines here.
  s.canonical_request = fmt::format("{}\n{}\n{}\nhost:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\n\n{}\n{}", in.method,
                                    s.encoded_path, s.encoded_query, in.host, in.payload_sha256, in.amz_date,
                                    kSignedHeaders, in.payload_sha256);
  s.string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", in.amz_date, scope, Sha256Hex(s.canonical_request));

  const Digest k_date = Hmac("AWS4" + in.secret_access_key, date);
  const Digest k_region = Hmac(View(k_date), in.region);
  const Digest k_service = Hmac(View(k_region), "s3");
  const Digest k_signing = Hmac(View(k_service), "aws4_request");
  const Digest sig = Hmac(View(k_signing), s.string_to_sign);

  s.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                in.access_key_id, scope, kSignedHeaders, Hex(sig.data(), sig.size()));
  s.headers = {{"x-amz-content-sha256", in.payload_sha256},
               {"x-amz-date", in.amz_date},
               {"Authorization", s.authorization}};
  return s;
}

}  // namespace ostrel::s3
