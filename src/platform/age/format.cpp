/*
 * Converts between the text header of an age file and its stanzas. ParseHeader works on whatever
 * prefix of the file the caller has buffered and keeps nothing between calls, so after kNeedMore
 * the caller repeats it from the first byte with more data. A finished parse also reports where
 * the MAC's coverage and the header end. In the other direction the text is made in two steps,
 * because the MAC is computed over the first part before the second can be written.
 */
#include "platform/age/format.h"

#include <algorithm>
#include <cstring>

#include "platform/base/base64.h"

namespace ostrel::age {
namespace {

constexpr std::size_t kColumns = 64;
// Four base64 characters carry three bytes, so a full line of 64 characters carries 48.
constexpr std::size_t kBytesPerLine = kColumns / 4 * 3;


bool ValidArg(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 33 && c <= 126; });
}

// Returns at least one part, even for an empty line, so parts[0] exists for callers. Doubled or
// trailing spaces produce empty parts, which ValidArg rejects in stanza lines.
std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) {
      parts.push_back(line.substr(start));
      return parts;
    }
    parts.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
}

ParseOutcome Invalid(std::string error) {
  ParseOutcome out;
  out.status = ParseStatus::kInvalid;
  out.error = std::move(error);
  return out;
}

ParseOutcome NeedMore() {
  ParseOutcome out;
  out.status = ParseStatus::kNeedMore;
  return out;
}

}  // namespace

ParseOutcome ParseHeader(Bytes data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Only the bytes present are compared: "age-" or no input at all asks for more, while a first
  // wrong byte is refused at once.
  std::size_t n = std::min(text.size(), kIntro.size());
  if (text.substr(0, n) != kIntro.substr(0, n)) return Invalid("not an age file");
  if (text.size() < kIntro.size()) return NeedMore();

  ParseOutcome out;
  std::size_t pos = kIntro.size();
  auto next_line = [&](std::string_view& line) -> bool {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };

  for (;;) {
    std::size_t line_start = pos;
    std::string_view line;
    if (!next_line(line)) return NeedMore();

    if (line.substr(0, kMacPrefix.size()) == kMacPrefix) {
      auto parts = Split(line);
      // The prefix test above also lets through a line such as "---x"; comparing the whole first
      // part rejects it.
      if (parts[0] != kMacPrefix || parts.size() != 2) return Invalid("malformed closing line");
      auto mac = DecodeBase64Raw(parts[1]);
      if (!mac || mac->size() != out.header.mac.size()) return Invalid("malformed closing line");
      std::memcpy(out.header.mac.data(), mac->data(), mac->size());
      out.header.mac_covered = line_start + kMacPrefix.size();
      out.header.size = pos;
      out.status = ParseStatus::kComplete;
      return out;
    }

    if (line.substr(0, 3) != "-> ") return Invalid("malformed stanza opening line");
    auto parts = Split(line.substr(3));
    Stanza stanza;
    for (auto p : parts) {
      if (!ValidArg(p)) return Invalid("malformed stanza opening line");
    }
    stanza.type = std::string(parts[0]);
    for (std::size_t i = 1; i < parts.size(); ++i) stanza.args.emplace_back(parts[i]);

    for (;;) {
      std::string_view body_line;
      if (!next_line(body_line)) return NeedMore();
      if (body_line.size() > kColumns) return Invalid("malformed stanza body: line too long");
      auto bytes = DecodeBase64Raw(body_line);
      if (!bytes) return Invalid("malformed stanza body: " + bytes.error().message());
      stanza.body.insert(stanza.body.end(), bytes->begin(), bytes->end());
      // A body ends at the first line that decodes to fewer than 48 bytes. A 32-byte body
      // therefore ends on its first line, and a 48-byte body needs an empty line after it.
      if (bytes->size() < kBytesPerLine) break;
    }
    out.header.stanzas.push_back(std::move(stanza));
  }
}

std::string MarshalWithoutMac(const std::vector<Stanza>& stanzas) {
  std::string out(kIntro);
  for (const auto& s : stanzas) {
    out += "-> ";
    out += s.type;
    for (const auto& a : s.args) {
      out += ' ';
      out += a;
    }
    out += '\n';
    std::string body = EncodeBase64Raw(s.body);
    std::size_t i = 0;
    // The bound includes a body of exactly 64 characters, which gives one full line and then the
    // empty line that ParseHeader needs to see the end.
    for (; i + kColumns <= body.size(); i += kColumns) {
      out.append(body, i, kColumns);
      out += '\n';
    }
    out.append(body, i, std::string::npos);
    out += '\n';
  }
  // No space or newline follows, since the MAC covers the header through these three dashes;
  // MarshalMacLine supplies the rest of the line.
  out += kMacPrefix;
  return out;
}

std::string MarshalMacLine(const std::array<std::uint8_t, 32>& mac) {
  return " " + EncodeBase64Raw(mac) + "\n";
}

}  // namespace ostrel::age
