// The status screen: an overview of the local agent, gathered in one
// background command and again on "r".
#include "tui/status.h"

#include <fcntl.h>
#include <unistd.h>

#include <deque>

#include "catalog/catalog.h"
#include "i18n/i18n.h"
#include "identity/identity.h"
#include "platform/base/fs.h"
#include "s3store/s3store.h"
#include "tui/common.h"
#include "tui/format.h"
#include "tui/layout.h"
#include "tui/tui.h"
#include "wsclient/client.h"
#include "platform/base/version.h"

namespace ostrel::tui {

namespace internal {

namespace {

// The dashboard and the storage each get a limit of their own, so a silent dashboard does not use
// up the storage's time. The two waits together can reach about 10 s.
constexpr auto kDashboardLimit = std::chrono::seconds(5);
constexpr auto kStorageLimit = std::chrono::seconds(5);
// 1u << 20 is 1,048,576 bytes. A line of exactly that length still passes; one byte more ends the
// reading.
constexpr std::size_t kLongestLine = 1u << 20;

}  // namespace

// Calls `on_line` with each line of the file (without its newline). A line
// longer than 1 MiB ends the reading there. False when the file cannot be
// opened. The log lives where the service user writes: a link, a pipe or a
// hard-linked file there is not read (root's files stay out of the screens
// and of the lines sync sends).
static bool ForEachLogLine(const std::string& path, const std::function<void(std::string&&)>& on_line) {
  auto fd = fs::OpenFile(path, O_RDONLY, 0);
  if (!fd) return false;
  std::string line;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto read = fs::ReadSome(fd->get(), MutableBytes(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()), path);
    // A read error ends the loop as the end of the file does: lines already handed over stand, and
    // the function still returns true.
    if (!read) break;
    const std::size_t got = *read;
    if (got == 0) break;
    std::size_t start = 0;
    for (std::size_t i = 0; i < got; ++i) {
      if (buf[i] != '\n') continue;
      // `line` may already hold the start of this line from the previous read: "ab" at the end of
      // one buffer and "c\n" at the start of the next give "abc".
      line.append(buf.data() + start, i - start);
      if (line.size() > kLongestLine) return true;
      on_line(std::move(line));
      // The callback may take the string or leave it untouched, as tailRecentIssues does with
      // lines it skips, so it is emptied here before the next line is built.
      line.clear();
      start = i + 1;
    }
    line.append(buf.data() + start, got - start);
    // Checked after each buffer too, so a file without newlines cannot fill the memory: `line`
    // stops at 1 MiB plus at most one 64 KiB buffer.
    if (line.size() > kLongestLine) return true;
  }
  // The last line may have no newline yet; it is handed over as it is.
  if (!line.empty()) on_line(std::move(line));
  return true;
}

// The lines of the log's previous generation (`path`.1, as logrotate leaves
// it with delaycompress), then of `path`: right after a rotation the newest
// lines are still found, in file order.
static void ForEachRecentLogLine(const std::string& path, const std::function<void(std::string&&)>& on_line) {
  // The result is ignored: without a previous generation the current file is still read. An
  // overlong line in one file does not stop the reading of the other.
  ForEachLogLine(path + ".1", on_line);
  ForEachLogLine(path, on_line);
}

// Keeps a sliding window, so memory holds at most n + 1 matching lines however long the log is.
// With n = 5 and seven matches, the first two are dropped again.
std::vector<std::string> tailRecentIssues(const std::string& path, std::size_t n) {
  std::deque<std::string> kept;
  if (n == 0) return {};
  ForEachRecentLogLine(path, [&](std::string&& line) {
    // A plain text search, without parsing: it relies on the log being written with no space after
    // the colon.
    if (line.find("\"level\":\"WARN\"") == std::string::npos && line.find("\"level\":\"ERROR\"") == std::string::npos) {
      return;
    }
    kept.push_back(std::move(line));
    if (kept.size() > n) kept.pop_front();
  });
  return {kept.begin(), kept.end()};
}

// `n` counts lines before the filter, so fewer entries may come back: of 200 lines with 50 at
// DEBUG, at most 150 remain.
std::vector<nlohmann::json> recentLogEntries(const std::string& path, std::size_t n) {
  std::deque<std::string> last;
  if (n == 0) return {};
  ForEachRecentLogLine(path, [&](std::string&& line) {
    last.push_back(std::move(line));
    if (last.size() > n) last.pop_front();
  });
  std::vector<nlohmann::json> entries;
  for (const auto& line : last) {
    // With false as the third argument a damaged line gives a discarded value instead of an
    // exception.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) continue;
    const auto level = parsed.find("level");
    const auto msg = parsed.find("msg");
    // Both fields must be strings before going on: get_ref below throws on another type.
    if (level == parsed.end() || !level->is_string() || msg == parsed.end() || !msg->is_string()) continue;
    std::string mapped;
    const auto& lv = level->get_ref<const std::string&>();
    if (lv == "INFO") {
      mapped = "info";
    } else if (lv == "WARN") {
      mapped = "warning";
    } else if (lv == "ERROR") {
      mapped = "error";
    } else {
      continue;
    }
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    entries.push_back({{"level", mapped}, {"message", *msg}});
  }
  return entries;
}

// `fetched` is set even for an empty list, which lets View tell "no backups" from "could not be
// listed". The entries may come in any order.
backupsSummary summarizeBackups(const std::vector<catalog::Entry>& entries) {
  backupsSummary sum;
  sum.fetched = true;
  sum.count = static_cast<std::int64_t>(entries.size());
  bool have_last = false;
  for (const auto& e : entries) {
    sum.totalBytes += e.SizeBytes;
    // The first entry is taken whatever its date; after that only a strictly newer one replaces
    // it, so of two with equal times the earlier in the list stays.
    if (!have_last || e.CreatedAt > sum.last.CreatedAt) {
      sum.last = e;
      have_last = true;
    }
  }
  return sum;
}

// A step that fails leaves its message in the result and the later steps still run, so the screen
// can show a partial picture. The order matters: the log is opened before the steps that write to
// it, and the dashboard is asked before the bucket.
statusResult gatherStatus(std::stop_token stop, const config::AgentConfig& cfg) {
  statusResult r;
  r.logPath = cfg.EffectiveLogPath();
  r.logsOnStdout = cfg.Log.Path.empty();
  // One byte less than the buffer is offered, so the last zero stays in place even if a long name
  // is cut without a terminator.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) r.hostname = host;
  r.osArch = "linux/amd64";
  r.service = service::Status(service::SystemHost(stop));
  r.trustedKey = KeyStateFor(cfg.IdentityDir);

  auto opened = cfg.OpenLogger();
  // The discarding logger lets the code below log without asking each time whether the file could
  // be opened.
  log::Logger logger = opened ? opened->logger : discardLogger();
  if (opened) logger.Info(i18n::T("status.log_requested"));
  else r.logErr = opened.error().message();

  // Asking Exists first separates the two cases View shows: with no identity `identityErr` stays
  // empty, with one that does not load it holds the reason.
  if (identity::Exists(cfg.IdentityDir)) {
    auto id = identity::Load(cfg.IdentityDir);
    if (!id) r.identityErr = id.error().message();
    if (id) {
      r.identityFound = true;
      r.fingerprint = id->Fingerprint();
      r.enrolled = identity::Enrolled(cfg.IdentityDir);
      // One deadline covers both the connection and the listing: if connecting takes 4 s, the
      // listing has 1 s left, whatever timeout it passes.
      Deadline deadline(stop, kDashboardLimit);
      config::AgentConfig conf = cfg;
      auto client = wsclient::Connect(deadline.token(), conf, *id, logger);
      if (!client) {
        const Error err = client.error();
        r.connectErr = err.message();
        logger.Warn(i18n::T("status.log_dashboard_unreachable"), {{"error", err.message()}});
      } else {
        r.connected = true;
        auto c = *client;
        auto listed = catalog::List(
            [&](const std::string& event, const nlohmann::json& payload, std::chrono::milliseconds timeout) {
              return c->PushAndWait(deadline.token(), event, payload, timeout);
            },
            "", 0);
        if (!listed) {
          r.backups.err = listed.error().message();
        } else {
          r.backups = summarizeBackups(*listed);
        }
        c->Close();
      }
    }
  }

  // Read after the dashboard step, so a warning just logged there can already be among these
  // lines.
  r.recentLogLines = tailRecentIssues(r.logPath, 5);

  if (cfg.Storage.Configured()) {
    r.storageConfigured = true;
    auto bucket = s3store::Client::New(cfg.Storage);
    if (!bucket) {
      r.storageErr = bucket.error().message();
    } else {
      Deadline deadline(stop, kStorageLimit);
      if (auto pinged = bucket->Ping(deadline.token()); !pinged) {
        r.storageErr = pinged.error().message();
      } else {
        r.storageReachable = true;
        // The bucket is listed only when the dashboard gave no list. Without a stored agent ID
        // there is nothing to list by, and the backups stay as they were.
        if (!r.backups.fetched) {
          if (auto agent = identity::LoadAgentID(cfg.IdentityDir)) {
            auto listed = catalog::ListFromStorage(deadline.token(), *bucket, *agent, "", 0);
            if (!listed) {
              r.backups.err = listed.error().message();
            } else {
              // The whole summary is replaced, so an error left by the dashboard listing goes with
              // it and View shows the figures.
              r.backups = summarizeBackups(*listed);
            }
          }
        }
      }
    }
  }
  // Closed last, since the steps above write to this log.
  if (opened && opened->close) opened->close();
  return r;
}

// The task takes copies of the gatherer and the configuration, so it shares nothing with the model
// on screen. Update calls this again for a refresh.
Cmd statusModel::Init() const {
  return Cmd::Background([gather = gather, cfg = cfg](std::stop_token stop) -> Msg {
    return statusGatheredMsg{gather(stop, cfg)};
  });
}

std::pair<statusModel, Cmd> statusModel::Update(const Msg& msg) const {
  if (const auto* m = std::any_cast<statusGatheredMsg>(&msg)) {
    statusModel next = *this;
    next.loading = false;
    next.result = m->result;
    return {next, Cmd::None()};
  }
  const auto* key = std::any_cast<KeyMsg>(&msg);
  if (!key) return {*this, Cmd::None()};
  if (key->key == "q" || key->key == "esc" || key->key == "enter" || key->key == "ctrl+c") {
    return {*this, Cmd::Quit()};
  }
  // Ignored while a gathering runs, so "r" cannot start a second one whose answer would overwrite
  // the first.
  if (key->key == "r" && !loading) {
    statusModel next = *this;
    next.loading = true;
    next.result = {};
    return {next, next.Init()};
  }
  return {*this, Cmd::None()};
}

namespace {

// The text, a space and "(detail)" in the muted style.
std::vector<Span> WithDetail(std::string text, Style style, const std::string& detail) {
  std::vector<Span> spans{{std::move(text), style}};
  // An empty detail adds no span, so no empty brackets appear.
  if (!detail.empty()) spans.push_back({" (" + detail + ")", Style::kMuted});
  return spans;
}

}  // namespace

// Draws only from the model and does no reading of its own, apart from the version and the
// translations; until the result is in, the title and one line are all there is.
Screen statusModel::View() const {
  Screen s;
  s.Line(i18n::T("status.title"), Style::kTitle).Line();
  if (loading) {
    s.Line(i18n::T("status.checking"));
    return s;
  }
  const statusResult& r = result;
  s.Line(i18n::T("status.section_agent"), Style::kValue);
  s.Line(i18n::T("status.version", {{"Version", AgentVersion()}}));
  // Left out when gethostname failed, since the name is then empty.
  if (!r.hostname.empty()) s.Line(i18n::T("status.system", {{"Hostname", r.hostname}, {"OSArch", r.osArch}}));
  if (r.identityFound) {
    ValueLine(s, "status.identity_label", "Fingerprint", r.fingerprint, Style::kValue);
    if (r.enrolled) {
      s.Line(i18n::T("status.enrolled_yes"), Style::kSuccess);
    } else {
      s.Line(i18n::T("status.enrolled_no"), Style::kMuted);
    }
  } else {
    s.Line(i18n::T("status.no_identity"), Style::kError);
    if (!r.identityErr.empty()) s.Line(CleanText(r.identityErr), Style::kError);
    s.Line(i18n::T("status.no_identity_hint"), Style::kMuted);
  }

  s.Line().Line(i18n::T("status.section_service"), Style::kValue);
  if (r.service.Managed && r.service.Running) {
    s.Line(i18n::T("status.service_running", {{"Method", r.service.Method}}), Style::kSuccess);
  } else if (r.service.Managed) {
    s.Line(i18n::T("status.service_stopped", {{"Method", r.service.Method}}), Style::kError);
  } else {
    s.Line(i18n::T("status.service_none"), Style::kMuted);
  }
  // An enrolled agent whose updates root would refuse: said with what to run.
  if (r.enrolled && r.trustedKey == service::TrustedKey::kMissing) {
    // `enrolled` is set only after the identity has loaded, and only kMissing leads here: an
    // unknown key state shows no warning.
    s.Line(i18n::T("status.trust_key_missing"), Style::kError);
    s.Line(i18n::T("common.trust_key_hint", {{"Command", std::string(service::kTrustKeyCommand)}}), Style::kMuted);
  }

  // The operator's seals (agent.yml only: the dashboard cannot lift them).
  if (!cfg.Safety.SealedPaths.empty()) {
    s.Line().Line(i18n::T("status.section_guard"), Style::kValue);
    for (const std::string& path : cfg.Safety.SealedPaths) {
      s.Line(i18n::T("status.sealed_path", {{"Path", CleanText(path)}}));
    }
  }

  // Without a loaded identity the dashboard was not tried, so the whole section is left out, the
  // storage line with it.
  if (r.identityFound) {
    s.Line().Line(i18n::T("status.section_connectivity"), Style::kValue);
    if (r.connected) {
      s.Line(i18n::T("status.dashboard_reachable"), Style::kSuccess);
    } else {
      s.Spans(WithDetail(i18n::T("status.dashboard_unreachable"), Style::kError, r.connectErr));
    }
    if (r.storageConfigured) {
      if (r.storageReachable) {
        s.Line(i18n::T("status.storage_reachable"), Style::kSuccess);
      } else {
        s.Spans(WithDetail(i18n::T("status.storage_unreachable"), Style::kError, r.storageErr));
      }
    }
  }

  s.Line().Line(i18n::T("status.section_backups"), Style::kValue);
  // The order decides: an error first, then the figures, then an empty list, and last the case
  // where nothing was listed, such as no identity and no storage configured.
  if (!r.backups.err.empty()) {
    s.Line(i18n::T("status.backups_error", {{"Error", r.backups.err}}), Style::kMuted);
  } else if (r.backups.fetched && r.backups.count > 0) {
    s.Line(i18n::T("status.backups_summary", {{"Count", r.backups.count}, {"Total", humanBytes(r.backups.totalBytes)}}));
    s.Line(i18n::T("status.backups_last", {{"Database", r.backups.last.Label()},
                                           {"Date", FormatCreated(r.backups.last.CreatedAt, r.backups.last.CreatedOffset)},
                                           {"Size", humanBytes(r.backups.last.SizeBytes)}}));
  } else if (r.backups.fetched) {
    s.Line(i18n::T("status.backups_none"), Style::kMuted);
  } else {
    s.Line(i18n::T("status.backups_unavailable"), Style::kMuted);
  }

  s.Line();
  if (r.logsOnStdout) s.Line(i18n::T("status.logs_on_stdout"), Style::kMuted);
  if (!r.logErr.empty()) s.Line(CleanText(r.logErr), Style::kError);
  if (!r.recentLogLines.empty()) {
    s.Line(i18n::T("status.recent_errors_header", {{"Path", r.logPath}}));
    for (const auto& line : r.recentLogLines) s.Line(line, Style::kMuted);
  } else {
    s.Line(i18n::T("status.no_recent_errors", {{"Path", r.logPath}}), Style::kMuted);
  }
  s.Line().Line(i18n::T("status.refresh_quit"));
  return s;
}

}  // namespace internal

// The default gatherer and `loading` = true come from the model itself. Failures found while
// gathering are shown on the screen and do not reach this result.
Result<void> RunStatus(const config::AgentConfig& cfg) {
  internal::statusModel model;
  model.cfg = cfg;
  auto ran = Run(std::move(model));
  if (!ran) return Fail(ran.error());
  return {};
}

}  // namespace ostrel::tui
