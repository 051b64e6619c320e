// AWS Signature Version 4 for S3 requests, on OpenSSL's HMAC-SHA256.
//
// The canonical request is built the way S3 checks it: the path is
// percent-encoded segment by segment and never normalised, the query
// parameters are fully percent-encoded (RFC 3986 unreserved characters
// only) and sorted by encoded name then value, and the signed headers are
// host, x-amz-content-sha256 and x-amz-date. The same encoded path and
// query are what the request must send, so `Signed` returns them too.
//
// Pure functions of their input; safe from any thread. The secret key never
// appears in the output.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::s3 {

inline constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SigningInput {
  std::string method;  // "GET", "HEAD"
  std::string host;    // as sent in the Host header: name[:port] (port only when not the default)
  std::string path;    // decoded, starting with "/"
  std::vector<std::pair<std::string, std::string>> query;  // decoded names and values
  std::string payload_sha256 = std::string(kEmptySha256);  // lower-case hex
  std::string amz_date;                                     // "YYYYMMDDTHHMMSSZ"
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
};

struct Signed {
  std::string encoded_path;   // the path to send
  std::string encoded_query;  // the query to send (sorted), without "?"
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;  // the Authorization header's value
  // Headers to send besides Host: x-amz-content-sha256, x-amz-date, Authorization.
  std::vector<std::pair<std::string, std::string>> headers;
};

Signed SignV4(const SigningInput& in);

// Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (and "/" when keep_slash).
std::string UriEncode(std::string_view text, bool keep_slash);

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace ostrel::s3
