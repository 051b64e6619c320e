/*
 * Translates between JSON text frames and Message values, and renders JSON values as text. Decode
 * takes incoming text through fixed stages: Scan bounds nesting and token count on the raw text,
 * Sanitize repairs it when NeedsSanitize finds cause, the library parses it, and Normalise turns
 * its numbers into doubles. Scan has to come first, because it limits what the parser may then
 * build. DecodeFrame adds the check of the five-element shape and moves the fields out. A refusal
 * at any stage ends as nullopt, and the functions share no mutable state.
 */
#include "wsclient/frame.h"

#include <cctype>

#include <fmt/format.h>

#include "platform/base/utf8.h"

namespace ostrel::wsclient {
namespace {

// Gives 0 to 0xFFFF for four hex digits starting at `at`, or -1 when the text ends too soon or a
// character is no hex digit.
int Hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else return -1;
  }
  return v;
}

// Rewrites the text so that a strict parser reads it as a lenient decoder
// would: each invalid UTF-8 byte becomes U+FFFD, and inside strings a
// surrogate escape without its partner becomes \ufffd.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const std::size_t n = Utf8Width(s.substr(i));
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        // Only one byte is skipped, so a valid sequence starting right after it is still
        // recognised.
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    if (!in_string) {
      if (b == '"') in_string = true;
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b == '"') {
      in_string = false;
      out.push_back('"');
      ++i;
    } else if (b == '\\' && i + 1 < s.size() && s[i + 1] == 'u') {
      const int v = Hex4(s, i + 2);
      if (v >= 0xD800 && v <= 0xDBFF) {
        // The partner must be an escape directly after this one. The length test comes first so
        // that both characters exist before they are read.
        const int low = (i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') ? Hex4(s, i + 8) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          // Only the six characters of the lone high half are consumed, so an escape that follows
          // is examined afresh and may start a pair of its own.
          out += "\\ufffd";
          i += 6;
        }
      } else if (v >= 0xDC00 && v <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
      } else {
        // Malformed escapes, where v is -1, come here too: the rest follows as plain characters
        // and the parser refuses the text.
        out.append(s.substr(i, 2));
        i += 2;
      }
    } else if (b == '\\' && i + 1 < s.size()) {
      // Copying both characters together keeps an escaped quote from ending the string, and the
      // second of two backslashes from starting an escape.
      out.append(s.substr(i, 2));
      i += 2;
    } else {
      out.push_back(static_cast<char>(b));
      ++i;
    }
  }
  return out;
}

bool Normalise(Json& v, int depth) {
  // The root is at depth 0, so 129 nested arrays pass when the innermost is empty, while a value
  // inside that one is at depth 129 and is refused.
  if (depth > kMaxDepth) return false;
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) {
      if (!Normalise(e, depth + 1)) return false;
    }
  }
  return true;
}

std::optional<std::uint64_t> Ref(const Json& v) {
  // Null and "" both mean no ref, held as 0; EncodeFrame writes 0 back as "".
  if (v.is_null()) return 0;
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return 0;
  if (s.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps. With n at 1844674407370955161 a last digit of 5
    // gives exactly UINT64_MAX and passes, while 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string Number(double d) {
  if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d > -1e21 && d < 1e21) {
    return fmt::format("{}", static_cast<std::int64_t>(d));
  }
  return fmt::format("{}", d);
}

}  // namespace

std::string EncodeFrame(const Message& m) {
  Json frame = Json::array({m.join_ref == 0 ? std::string() : std::to_string(m.join_ref),
                            m.ref == 0 ? std::string() : std::to_string(m.ref), m.topic, m.event, m.payload});
  // The replace handler writes U+FFFD for invalid UTF-8 in a string, where the default handler
  // would throw.
  return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// What a decoded value costs at most per JSON token: the value itself, and
// for a member its map node and key.
constexpr std::size_t kCostPerToken = 96;

// Checks nesting and counts tokens without building anything; the token
// count of an accepted text, nullopt when it is refused.
std::optional<std::size_t> Scan(std::string_view text) {
  // The parser builds nesting iteratively, but a frame of a million "[" is
  // still refused early rather than materialised.
  int depth = 0;
  bool in_string = false;
  // Starts at 1 for the outermost value, so {"a":1,"b":[2,3]} counts 7: two containers, two keys,
  // three numbers. An empty container counts one too many, which keeps the result an upper bound.
  std::size_t tokens = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth + 1) return std::nullopt;
      if (++tokens > kMaxValues) return std::nullopt;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' || c == ':') {
      if (++tokens > kMaxValues) return std::nullopt;
    }
  }
  return tokens;
}

// True when the text holds a byte or an escape that Sanitize would change;
// most texts hold none and are parsed as they are, without a copy.
bool NeedsSanitize(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) return true;
    if (b == '\\' && i + 1 < s.size()) {
      // This prefix covers D000 to DFFF, wider than the surrogates from D800 on; a match below
      // them only costs a needless copy.
      if (s[i + 1] == 'u' && i + 2 < s.size() && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
      ++i;
    }
  }
  return false;
}

std::optional<Json> Decode(std::string_view text, std::size_t* cost) {
  auto tokens = Scan(text);
  if (!tokens) return std::nullopt;
  Json v = NeedsSanitize(text) ? Json::parse(Sanitize(text), nullptr, false) : Json::parse(text, nullptr, false);
  // With exceptions turned off, the parser reports bad text as a discarded value.
  if (v.is_discarded() || !Normalise(v, 0)) return std::nullopt;
  // For {"a":1,"b":[2,3]}, 17 characters and 7 tokens, this is 17 + 7 * 96 = 689.
  if (cost != nullptr) *cost = text.size() + *tokens * kCostPerToken;
  return v;
}

}  // namespace

std::optional<Json> DecodeJson(std::string_view text) { return Decode(text, nullptr); }

std::optional<Message> DecodeFrame(std::string_view text) {
  std::size_t cost = 0;
  auto v = Decode(text, &cost);
  if (!v || !v->is_array() || v->size() != 5) return std::nullopt;
  Json& a = *v;
  for (int i = 0; i < 4; ++i) {
    if (!a[i].is_null() && !a[i].is_string()) return std::nullopt;
  }
  auto join_ref = Ref(a[0]);
  auto ref = Ref(a[1]);
  if (!join_ref || !ref) return std::nullopt;
  Message m;
  m.join_ref = *join_ref;
  m.ref = *ref;
  // A null topic or event leaves the field empty. Moving is fine because the decoded tree is local
  // and ends with this call.
  if (a[2].is_string()) m.topic = std::move(a[2].get_ref<std::string&>());
  if (a[3].is_string()) m.event = std::move(a[3].get_ref<std::string&>());
  m.payload = std::move(a[4]);
  m.cost = cost;
  return m;
}

// Recurses into containers, so {"b":[1,"x"],"a":null} gives map[a:<nil> b:[1 x]]; strings stay
// unquoted at every level.
std::string PlainText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return Number(v.get<double>());
    case Json::value_t::array: {
      std::string s = "[";
      for (std::size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + PlainText(v[i]);
      return s + "]";
    }
    case Json::value_t::object: {
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        s += (first ? "" : " ") + k + ":" + PlainText(e);
        first = false;
      }
      return s + "]";
    }
    default: return "?";
  }
}

// Strings and keys are quoted and escaped here, so {"a":[1,"x"]} gives map[string]interface
// {}{"a":[]interface {}{1, "x"}}.
std::string DiagnosticText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::string: return fmt::format("{:?}", v.get<std::string>());
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return Number(v.get<double>());
    case Json::value_t::array: {
      std::string s = "[]interface {}{";
      for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + DiagnosticText(v[i]);
      return s + "}";
    }
    case Json::value_t::object: {
      std::string s = "map[string]interface {}{";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        s += (first ? "" : ", ") + fmt::format("{:?}", k) + ":" + DiagnosticText(e);
        first = false;
      }
      return s + "}";
    }
    default: return "?";
  }
}

}  // namespace ostrel::wsclient
