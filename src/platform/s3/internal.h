// Internals of the S3 client shared with its tests and fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/stream.h"
#include "platform/s3/s3.h"

namespace ostrel::s3::internal {

// Bounds a listing page is held to, whatever the server sends.
inline constexpr std::size_t kMaxTextBytes = 4096;        // one key, token, code or message
inline constexpr std::size_t kMaxObjectsPerPage = 10000;  // S3 sends at most 1000
inline constexpr std::uint64_t kMaxPageBytes = 64u << 20;

struct ErrorReply {
  std::string code;
  std::string message;
};

struct ListPage {
  std::vector<Object> objects;
  bool truncated = false;
  std::optional<std::string> next_token;
};

// A streaming reader of one ListObjectsV2 reply (ListBucketResult) over
// expat: bytes are fed as they arrive, nothing but the page's objects is
// kept. A document type declaration, an element or text over the bounds
// above, a size that is not a non-negative integer or malformed XML fails.
class ListingReader final : public Writer {
 public:
  ListingReader();
  ~ListingReader() override;
  ListingReader(const ListingReader&) = delete;
  ListingReader& operator=(const ListingReader&) = delete;

  Result<void> Write(Bytes data) override;
  // Ends the document; the page is complete only after a successful Close.
  Result<void> Close() override;
  ListPage& page();
  // The <Error> document's code and message, when the reply was one.
  std::optional<ErrorReply> error_reply() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Reads a whole listing reply held in memory (tests, fuzzing).
Result<ListPage> ParseListing(std::string_view xml);

// The <Error><Code>/<Message> of an error reply; nullopt when the body is
// not such a document.
std::optional<ErrorReply> ParseErrorReply(std::string_view xml);

// Text safe to show: control characters and bytes of broken UTF-8 become "?",
// and the result is cut at `limit` bytes.
std::string Printable(std::string_view text, std::size_t limit = 512);

}  // namespace ostrel::s3::internal
