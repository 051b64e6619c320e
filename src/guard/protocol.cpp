/*
 * Converts envelopes to and from single-line JSON and moves those lines over a descriptor.
 * Outgoing messages go through writeEnvelope, which encodes and then sends until the whole line is
 * out; incoming bytes are cut into lines by LineReader::Next, and DecodeEnvelope parses a line.
 * Nothing here locks, so callers sharing a descriptor or a reader must serialise their calls.
 */
#include "guard/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

namespace ostrel::guard {

namespace {

using ordered = nlohmann::ordered_json;
using json = nlohmann::json;

ordered StatusJSON(const Status& s) {
  ordered j;
  j["enforcing"] = s.Enforcing;
  j["mechanism"] = s.Mechanism;
  // Empty members are left out; DecodeStatus reads an absent member as unchanged, so they come
  // back empty.
  if (!s.Reason.empty()) j["reason"] = s.Reason;
  if (!s.Detail.empty()) j["detail"] = s.Detail;
  if (!s.Unresolved.empty()) j["unresolved"] = s.Unresolved;
  if (!s.Linked.empty()) j["linked"] = s.Linked;
  return j;
}

// Typed reads of optional members: absent or null leaves the value alone, any
// other type is a decoding error.
struct Decoder {
  // Only ever goes from true to false, so one Decoder serves one message and a single check at the
  // end covers every read.
  bool ok = true;

  const json* Member(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void String(const json& obj, const char* key, std::string& out) {
    if (auto* v = Member(obj, key)) {
      if (v->is_string()) out = v->get<std::string>();
      else ok = false;
    }
  }
  // Appends to `out` and stops at the first item that is not a string, null included.
  void Strings(const json& obj, const char* key, std::vector<std::string>& out) {
    if (auto* v = Member(obj, key)) {
      if (!v->is_array()) {
        ok = false;
        return;
      }
      for (const auto& item : *v) {
        if (!item.is_string()) {
          ok = false;
          return;
        }
        out.push_back(item.get<std::string>());
      }
    }
  }
  void Bool(const json& obj, const char* key, bool& out) {
    if (auto* v = Member(obj, key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else ok = false;
    }
  }
  void Int(const json& obj, const char* key, std::int64_t& out) {
    if (auto* v = Member(obj, key)) {
      // The library counts unsigned values as integers too, and one above INT64_MAX would turn
      // negative in the conversion. So 9223372036854775808 is refused, as is 1.0, which parses as
      // a float.
      if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) {
        out = v->get<std::int64_t>();
      } else {
        ok = false;
      }
    }
  }
  // Null means either absent or of the wrong type; only `ok` tells the two apart, and the caller
  // skips the section in both cases.
  const json* Object(const json& obj, const char* key) {
    auto* v = Member(obj, key);
    if (v && !v->is_object()) {
      ok = false;
      return nullptr;
    }
    return v;
  }
  Status DecodeStatus(const json& j) {
    Status s;
    Bool(j, "enforcing", s.Enforcing);
    String(j, "mechanism", s.Mechanism);
    String(j, "reason", s.Reason);
    String(j, "detail", s.Detail);
    Strings(j, "unresolved", s.Unresolved);
    Strings(j, "linked", s.Linked);
    return s;
  }
};

}  // namespace

std::string EncodeEnvelope(const Envelope& env) {
  ordered j;
  j["v"] = env.V;
  j["type"] = env.Type;
  if (env.SetPolicy) {
    ordered p;
    // An unset list is written as null and decodes as unset again, while an empty list is written
    // as [] and decodes as a list with no items.
    if (env.SetPolicy->Paths) p["paths"] = *env.SetPolicy->Paths;
    else p["paths"] = nullptr;
    p["mode"] = env.SetPolicy->Mode;
    if (!env.SetPolicy->Sealed.empty()) p["sealed"] = env.SetPolicy->Sealed;
    j["set_policy"] = std::move(p);
  }
  if (env.Event) {
    ordered e;
    e["op"] = env.Event->Op;
    e["path"] = env.Event->Path;
    e["pid"] = env.Event->PID;
    e["uid"] = env.Event->UID;
    e["decision"] = env.Event->Decision;
    if (env.Event->Suppressed != 0) e["suppressed"] = env.Event->Suppressed;
    j["event"] = std::move(e);
  }
  if (env.Ack) {
    ordered a;
    a["ok"] = env.Ack->OK;
    if (!env.Ack->Error.empty()) a["error"] = env.Ack->Error;
    if (env.Ack->Status) a["status"] = StatusJSON(*env.Ack->Status);
    j["ack"] = std::move(a);
  }
  // Invalid UTF-8 in a path is replaced rather than failing the message.
  std::string out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // dump without indentation escapes newlines inside strings, so this is the only raw newline and
  // can mark the end of the message.
  out += '\n';
  return out;
}

Result<Envelope> DecodeEnvelope(std::string_view line) {
  // Exceptions are turned off, so bad syntax comes back as a discarded value. Valid JSON that is
  // not an object is refused too, since the member lookups need one.
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("guard: malformed message");
  Decoder d;
  Envelope env;
  // A message without "v" must read as version 0, not as whatever a fresh Envelope holds.
  env.V = 0;
  d.Int(j, "v", env.V);
  d.String(j, "type", env.Type);
  if (auto* p = d.Object(j, "set_policy")) {
    SetPolicy sp;
    if (auto* paths = d.Member(*p, "paths")) {
      if (!paths->is_array()) {
        d.ok = false;
      } else {
        std::vector<std::string> list;
        // A null item keeps its place as an empty string, so ["/a", null] yields two entries. In
        // "sealed" below, a null item fails the message instead.
        for (const auto& item : *paths) {
          if (item.is_string()) list.push_back(item.get<std::string>());
          else if (item.is_null()) list.emplace_back();
          else d.ok = false;
        }
        sp.Paths = std::move(list);
      }
    }
    d.String(*p, "mode", sp.Mode);
    if (auto* sealed = d.Member(*p, "sealed")) {
      if (!sealed->is_array()) {
        d.ok = false;
      } else {
        for (const auto& item : *sealed) {
          if (item.is_string()) sp.Sealed.push_back(item.get<std::string>());
          else d.ok = false;
        }
      }
    }
    env.SetPolicy = std::move(sp);
  }
  if (auto* e = d.Object(j, "event")) {
    Event ev;
    d.String(*e, "op", ev.Op);
    d.String(*e, "path", ev.Path);
    d.Int(*e, "pid", ev.PID);
    d.Int(*e, "uid", ev.UID);
    d.String(*e, "decision", ev.Decision);
    d.Int(*e, "suppressed", ev.Suppressed);
    env.Event = std::move(ev);
  }
  if (auto* a = d.Object(j, "ack")) {
    Ack ack;
    d.Bool(*a, "ok", ack.OK);
    d.String(*a, "error", ack.Error);
    if (auto* s = d.Object(*a, "status")) ack.Status = d.DecodeStatus(*s);
    env.Ack = std::move(ack);
  }
  // Partly filled values never leave this function after a type error. Unknown members are
  // ignored, and the version and type are returned without being judged.
  if (!d.ok) return Fail("guard: malformed message");
  return env;
}

Result<void> writeEnvelope(int fd, std::int64_t v, const std::string& type,
                           const std::optional<SetPolicy>& set_policy, const std::optional<Event>& event,
                           const std::optional<Ack>& ack) {
  Envelope env{v, type, set_policy, event, ack};
  const std::string line = EncodeEnvelope(env);
  // One write per message; a short write on a stream socket is finished so the
  // peer never sees half a line followed by another message.
  std::size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as an error return instead of a SIGPIPE, whose
    // default action ends the process.
    ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // send refuses descriptors that are not sockets, such as pipes; write then takes the same
      // remaining bytes and its count is added below.
      if (errno == ENOTSOCK) n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0) return FailErrno(errno, "write");
    }
    // If 60 bytes of a 100-byte line were taken, the next round sends the remaining 40.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Returns the next line without its ending, or nullopt at the end of the stream; a blank line is
// an empty string, not nullopt. One read may bring several lines, and the surplus stays in buf_
// for later calls.
Result<std::optional<std::string>> LineReader::Next() {
  for (;;) {
    // Bytes before scanned_ are known to hold no newline, so a long line arriving in pieces is not
    // searched again from its start.
    auto nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      // A too-long line is refused however the stream was cut into reads.
      if (nl > kMaxLineBytes) return Fail("guard: line too long");
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      // The erase moved the remaining bytes to the front, so an old offset could jump over a
      // newline among them.
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned_ = buf_.size();
    // Checked before each further read, so a peer that sends no newline can make the buffer exceed
    // the limit by at most one chunk. The bytes are kept, so later calls fail the same way.
    if (buf_.size() > kMaxLineBytes) return Fail("guard: line too long");
    // Bytes left without a final newline still count as a last line; the call after that finds the
    // buffer empty and returns nullopt.
    if (eof_) {
      if (buf_.empty()) return std::optional<std::string>{};
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char chunk[16384];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, "read");
    }
    if (n == 0) {
      // Goes round again instead of returning, so that what is still buffered is handed out first.
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace ostrel::guard
