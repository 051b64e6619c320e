// The XML replies of S3, read with expat as a stream.
#include <expat.h>

#include <fmt/format.h>

#include "platform/base/utf8.h"
#include "platform/s3/internal.h"

namespace ostrel::s3::internal {

namespace {

enum class Field { kNone, kKey, kSize, kTruncated, kNextToken, kCode, kMessage };

}  // namespace

struct ListingReader::State {
  XML_Parser parser = nullptr;
  ListPage page;
  std::optional<std::string> failure;
  std::uint64_t fed = 0;

  // Path from the root: the root element, Contents, or a field.
  std::vector<std::string> path;
  Field field = Field::kNone;
  std::string text;
  Object current;
  bool have_root = false;
  bool error_root = false;
  ErrorReply error;

  // Keeps the first reason and halts expat. Handlers may still be called for events already under
  // way, which is why Start, End and Text return at once when failure is set.
  void Fail(std::string why) {
    if (!failure) failure = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  // Decides from the depth and the parent's name which field, if any, the new element fills. With
  // ListBucketResult/Contents/Key the path has three names and field becomes kKey; a Key directly
  // under the root is ignored.
  void Start(std::string_view name) {
    if (failure) return;
    if (path.size() >= 8) return Fail("XML nested too deeply");
    path.emplace_back(name);
    // Only leaf elements fill a field: a child element resets both here, and its End leaves field
    // at kNone, so the outer End stores nothing.
    text.clear();
    field = Field::kNone;
    if (path.size() == 1) {
      have_root = true;
      // An Error root is parsed rather than refused, so that error_reply can return its code and
      // message; Close is what rejects it as a listing.
      error_root = name == "Error";
      if (name != "ListBucketResult" && name != "Error") return Fail(fmt::format("unexpected XML root {}", Printable(name, 64)));
    } else if (error_root && path.size() == 2) {
      if (name == "Code") field = Field::kCode;
      if (name == "Message") field = Field::kMessage;
    } else if (path.size() == 2) {
      if (name == "Contents") {
        if (page.objects.size() >= kMaxObjectsPerPage) return Fail("too many objects in one listing page");
        current = Object{};
      } else if (name == "IsTruncated") {
        field = Field::kTruncated;
      } else if (name == "NextContinuationToken") {
        field = Field::kNextToken;
      }
    } else if (path.size() == 3 && path[1] == "Contents") {
      if (name == "Key") field = Field::kKey;
      if (name == "Size") field = Field::kSize;
    }
  }

  void End() {
    if (failure || path.empty()) return;
    switch (field) {
      case Field::kKey:
        current.key = text;
        break;
      case Field::kSize: {
        std::int64_t v = 0;
        if (text.empty()) return Fail("empty object size in listing");
        for (char c : text) {
          // The division tests for overflow before it can happen. INT64_MAX ends in ...5807, so
          // once v holds all its digits but the last, a final 7 gives a limit equal to v and
          // passes, while an 8 lowers the limit by one and is refused.
          if (c < '0' || c > '9' || v > (INT64_MAX - (c - '0')) / 10) {
            return Fail(fmt::format("invalid object size in listing: {}", Printable(text, 64)));
          }
          v = v * 10 + (c - '0');
        }
        current.size = v;
        break;
      }
      case Field::kTruncated:
        page.truncated = text == "true";
        break;
      case Field::kNextToken:
        page.next_token = text;
        break;
      case Field::kCode:
        error.code = text;
        break;
      case Field::kMessage:
        error.message = text;
        break;
      case Field::kNone:
        // Reached with kNone because Contents itself is no field. The object is stored only here,
        // after its children have filled current.
        if (path.size() == 2 && path[1] == "Contents") page.objects.push_back(std::move(current));
        break;
    }
    path.pop_back();
    field = Field::kNone;
    text.clear();
  }

  void Text(std::string_view s) {
    if (failure || field == Field::kNone) return;
    if (text.size() + s.size() > kMaxTextBytes) return Fail("XML text too long in listing");
    text.append(s);
  }
};

namespace {

using State = ListingReader::State;

void OnStart(void* user, const XML_Char* name, const XML_Char**) { static_cast<State*>(user)->Start(name); }
void OnEnd(void* user, const XML_Char*) { static_cast<State*>(user)->End(); }
void OnText(void* user, const XML_Char* s, int len) {
  static_cast<State*>(user)->Text(std::string_view(s, static_cast<std::size_t>(len)));
}
// Stopping at the DOCTYPE keeps the document from defining entities of its own, whose expansion
// could grow far beyond the bytes counted in Feed.
void OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<State*>(user)->Fail("XML with a document type declaration");
}
void OnEntity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
              const XML_Char*, const XML_Char*) {
  static_cast<State*>(user)->Fail("XML with an entity declaration");
}

}  // namespace

ListingReader::ListingReader() : state_(std::make_unique<State>()) {
  state_->parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(state_->parser, state_.get());
  XML_SetElementHandler(state_->parser, &OnStart, &OnEnd);
  XML_SetCharacterDataHandler(state_->parser, &OnText);
  XML_SetStartDoctypeDeclHandler(state_->parser, &OnDoctype);
  XML_SetEntityDeclHandler(state_->parser, &OnEntity);
}

ListingReader::~ListingReader() {
  if (state_->parser != nullptr) XML_ParserFree(state_->parser);
}

static Result<void> Feed(State& s, const char* data, std::size_t len, bool final) {
  if (s.failure) return Fail(*s.failure);
  s.fed += len;
  if (s.fed > kMaxPageBytes) return Fail("listing page too large");
  while (true) {
    // XML_Parse takes an int length, so input goes in pieces of at most 1 MiB: 2.5 MiB makes three
    // calls. A piece is marked final only when Close asks for it and nothing follows.
    const int chunk = static_cast<int>(std::min<std::size_t>(len, 1 << 20));
    const bool last = final && static_cast<std::size_t>(chunk) == len;
    if (XML_Parse(s.parser, data, chunk, last ? XML_TRUE : XML_FALSE) == XML_STATUS_ERROR) {
      // A stop from a handler also comes back as XML_STATUS_ERROR, so the recorded reason goes
      // first; otherwise the message would only speak of aborted parsing.
      if (s.failure) return Fail(*s.failure);
      return Fail(fmt::format("malformed XML at line {}: {}", XML_GetCurrentLineNumber(s.parser),
                              XML_ErrorString(XML_GetErrorCode(s.parser))));
    }
    if (s.failure) return Fail(*s.failure);
    data += chunk;
    len -= static_cast<std::size_t>(chunk);
    if (len == 0) return {};
  }
}

Result<void> ListingReader::Write(Bytes data) {
  return Feed(*state_, reinterpret_cast<const char*>(data.data()), data.size(), false);
}

Result<void> ListingReader::Close() {
  // An empty final piece makes expat report a document that was cut off.
  if (auto r = Feed(*state_, "", 0, true); !r) return r;
  if (!state_->have_root) return Fail("empty listing reply");
  if (state_->error_root) return Fail("error reply instead of a listing");
  return {};
}

ListPage& ListingReader::page() { return state_->page; }

Result<ListPage> ParseListing(std::string_view xml) {
  ListingReader reader;
  if (auto r = reader.Write(Bytes(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size())); !r) {
    return Fail(r.error());
  }
  if (auto r = reader.Close(); !r) return Fail(r.error());
  return std::move(reader.page());
}

std::optional<ErrorReply> ListingReader::error_reply() const {
  if (!state_->error_root) return std::nullopt;
  return state_->error;
}

std::optional<ErrorReply> ParseErrorReply(std::string_view xml) {
  ListingReader reader;
  if (!reader.Write(Bytes(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()))) return std::nullopt;
  (void)reader.Close();  // refuses an <Error> document as a listing; its fields are read all the same
  auto e = reader.error_reply();
  if (!e || (e->code.empty() && e->message.empty())) return std::nullopt;
  return e;
}

// Makes reply text fit for an error message: control characters and bytes that do not decode
// become "?", so a, newline, b prints as "a?b". The limit counts output bytes and is tested before
// each character, so the result can pass it by the rest of one multi-byte character plus "...".
std::string Printable(std::string_view text, std::size_t limit) {
  std::string out;
  while (!text.empty()) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    char32_t cp = 0;
    const std::size_t n = DecodeRune(text, cp);
    if (n == 0 || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      out += '?';
      text.remove_prefix(n == 0 ? 1 : n);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace ostrel::s3::internal
