// The init screen: identity, age key, communication key, then enrollment,
// one confirmation at a time.
#include "tui/init.h"

#include <unistd.h>

#include <filesystem>

#include "enroll/enroll.h"
#include "i18n/i18n.h"
#include "platform/base/host_layout.h"
#include "service/install.h"
#include "tui/common.h"
#include "tui/layout.h"
#include "tui/tui.h"

namespace ostrel::tui {

namespace internal {

namespace {

// A missing identity is not an error: `exists` stays false, `err` stays empty, and Update offers
// to generate one. An identity that is there but cannot be loaded sets `err`, so Update fails
// instead of offering a new one.
Cmd checkIdentity(std::string dir) {
  return Cmd::Background([dir]() -> Msg {
    checkedMsg msg;
    if (!identity::Exists(dir)) return msg;
    msg.exists = true;
    auto id = identity::Load(dir);
    if (id) {
      msg.id = *id;
    } else {
      msg.err = id.error();
    }
    return msg;
  });
}

// The closure holds its own copy of `dir`, since it runs on a background thread while the model
// may be replaced. Exactly one of `id` and `err` is set in the message, and Update relies on that
// when it tests `err` alone.
Cmd generateIdentity(std::string dir) {
  return Cmd::Background([dir]() -> Msg {
    generatedMsg msg;
    auto id = identity::Generate(dir);
    if (id) {
      msg.id = *id;
    } else {
      msg.err = id.error();
    }
    return msg;
  });
}

Cmd generateAgeKey(std::string dir) {
  return Cmd::Background([dir]() -> Msg {
    ageGeneratedMsg msg;
    auto id = identity::GenerateAgeKey(dir);
    if (id) {
      msg.id = *id;
    } else {
      msg.err = id.error();
    }
    return msg;
  });
}

Cmd generateCommKey(std::string dir) {
  return Cmd::Background([dir]() -> Msg {
    commGeneratedMsg msg;
    auto id = identity::GenerateCommKey(dir);
    if (id) {
      msg.id = *id;
    } else {
      msg.err = id.error();
    }
    return msg;
  });
}

// Enrollment has no deadline of its own beyond the exchange's time-outs;
// leaving the screen cancels it.
Cmd enrollAgent(config::AgentConfig cfg, identity::Identity id) {
  // `cfg` and `id` are captured as copies, and `mutable` lets the calls below change those copies
  // without touching the model on screen.
  return Cmd::Background([cfg, id](std::stop_token stop) mutable -> Msg {
    enrolledMsg msg;
    // The log is opened before anything else, so a log that cannot be opened ends the step with no
    // enrollment attempted.
    auto opened = cfg.OpenLogger();
    if (!opened) {
      msg.err = opened.error();
      return msg;
    }
    // This refers into `opened`, so it is used only before the close at the end.
    const log::Logger& logger = opened->logger;
    logger.Info(i18n::T("init.log_enroll_requested"), {{"api_base_url", cfg.APIBaseURL}});
    auto key = enroll::Enroll(stop, cfg, id, logger);
    if (!key) {
      logger.Warn(i18n::T("init.log_enroll_failed"), {{"error", key.error().message()}});
      msg.err = key.error();
    } else {
      logger.Info(i18n::T("init.log_enroll_success"));
      msg.serverPubKey = *key;
      // As root, for the host's agent, the key this enrollment returned
      // becomes root's trusted copy, which the update step checks every
      // order with (never the key file of the identity directory, which
      // becomes the service user's).
      if (::geteuid() == 0 && ServicesAgent(cfg.IdentityDir)) {
        if (auto trusted = service::TrustDashboardKey(*key); !trusted) {
          logger.Warn(i18n::T("init.log_trust_key_failed"), {{"error", trusted.error().message()}});
          // The failure replaces a success: Enroll has already returned a key, yet with `err` set
          // Update goes to the failed state and not to enrolled.
          msg.err = trusted.error();
        }
      }
    }
    // Reached on success and failure alike, after the last record is written. `close` may be
    // empty, hence the test.
    if (opened->close) opened->close();
    return msg;
  });
}

// Gives null when the message holds another type. The pointer looks into `msg` and is valid only
// as long as it is.
const KeyMsg* AsKey(const Msg& msg) { return std::any_cast<KeyMsg>(&msg); }

}  // namespace

// Keeps the keys gathered so far and stores only the error's text, which is what View draws.
initModel initModel::fail(const Error& e) const {
  initModel next = *this;
  next.state = initState::failed;
  next.err = e.message();
  return next;
}

// The three after...Ready methods form a chain. Each one either stops at the confirmation for a
// missing key or loads the key already on disk and calls the next. With an identity and an age key
// present but no communication key, a single checkedMsg therefore runs straight through to
// confirmCommKey. The caller must have put the identity into `id` first.
initModel initModel::afterEd25519Ready() const {
  if (!identity::AgeKeyExists(dir)) {
    initModel next = *this;
    next.state = initState::confirmAgeKey;
    return next;
  }
  auto age = identity::LoadAgeIdentity(dir);
  // A key file that exists but does not load ends in failed; generation is offered only when the
  // file is absent.
  if (!age) return fail(age.error());
  initModel next = *this;
  next.ageID = *age;
  // Called on `next`, not on this object, otherwise the age key just loaded would be lost from the
  // result.
  return next.afterAgeKeyReady();
}

initModel initModel::afterAgeKeyReady() const {
  if (!identity::CommKeyExists(dir)) {
    initModel next = *this;
    next.state = initState::confirmCommKey;
    return next;
  }
  auto comm = identity::LoadCommIdentity(dir);
  if (!comm) return fail(comm.error());
  initModel next = *this;
  next.commID = *comm;
  return next.afterCommKeyReady();
}

// The configuration is looked at first: without one the screen ends at readyNoConfig, even if the
// directory is already enrolled.
initModel initModel::afterCommKeyReady() const {
  initModel next = *this;
  if (!cfg) {
    next.state = initState::readyNoConfig;
  } else if (identity::Enrolled(dir)) {
    next.state = initState::alreadyEnrolled;
    // Looked up once on entering the state, so View only reads the stored value and does not touch
    // the file system for it.
    next.trustedKey = KeyStateFor(dir);
  } else {
    next.state = initState::confirmEnroll;
  }
  return next;
}

// `dir` must be set before this runs; the state is already `checking`, and the checkedMsg this
// command sends moves it on.
Cmd initModel::Init() const { return checkIdentity(dir); }

// Results of background steps are handled first and by type, without looking at the current state;
// whatever remains is treated as a key press. The model itself is not changed: every path returns
// a copy, with the command to run next.
std::pair<initModel, Cmd> initModel::Update(const Msg& msg) const {
  if (const auto* m = std::any_cast<checkedMsg>(&msg)) {
    if (m->err) return {fail(*m->err), Cmd::None()};
    if (!m->exists) {
      initModel next = *this;
      next.state = initState::confirmIdentity;
      return {next, Cmd::None()};
    }
    initModel next = *this;
    next.id = m->id;
    return {next.afterEd25519Ready(), Cmd::None()};
  }
  if (const auto* m = std::any_cast<generatedMsg>(&msg)) {
    if (m->err) return {fail(*m->err), Cmd::None()};
    initModel next = *this;
    next.id = m->id;
    return {next.afterEd25519Ready(), Cmd::None()};
  }
  if (const auto* m = std::any_cast<ageGeneratedMsg>(&msg)) {
    if (m->err) return {fail(*m->err), Cmd::None()};
    initModel next = *this;
    next.ageID = m->id;
    return {next.afterAgeKeyReady(), Cmd::None()};
  }
  if (const auto* m = std::any_cast<commGeneratedMsg>(&msg)) {
    if (m->err) return {fail(*m->err), Cmd::None()};
    initModel next = *this;
    next.commID = m->id;
    return {next.afterCommKeyReady(), Cmd::None()};
  }
  if (const auto* m = std::any_cast<enrolledMsg>(&msg)) {
    if (m->err) return {fail(*m->err), Cmd::None()};
    initModel next = *this;
    next.state = initState::enrolled;
    // The background step stored root's copy, if it was to, before sending enrolledMsg, so this
    // lookup already sees the outcome.
    next.trustedKey = KeyStateFor(dir);
    return {next, Cmd::None()};
  }
  const KeyMsg* key = AsKey(msg);
  if (!key) return {*this, Cmd::None()};
  // Tested before the state, so these keys also leave the screen while a step is running.
  if (key->key == "q" || key->key == "esc" || key->key == "ctrl+c") return {*this, Cmd::Quit()};
  if (key->key != "enter") return {*this, Cmd::None()};
  initModel next = *this;
  // Each confirmation moves to its running state in the same return that starts the command. A
  // second Enter then meets the default case and cannot start the step twice.
  switch (state) {
    case initState::confirmIdentity:
      next.state = initState::generatingIdentity;
      return {next, generateIdentity(dir)};
    case initState::confirmAgeKey:
      next.state = initState::generatingAgeKey;
      return {next, generateAgeKey(dir)};
    case initState::confirmCommKey:
      next.state = initState::generatingCommKey;
      return {next, generateCommKey(dir)};
    case initState::confirmEnroll:
      // Both optionals are dereferenced just below, so Enter does nothing unless both are set.
      if (!cfg || !id) return {*this, Cmd::None()};
      next.state = initState::enrolling;
      return {next, enrollAgent(*cfg, *id)};
    case initState::readyNoConfig:
    case initState::alreadyEnrolled:
    case initState::enrolled:
    case initState::failed:
      return {*this, Cmd::Quit()};
    // Covers `checking` and the steps in progress, which end by their message and not by Enter.
    default:
      return {*this, Cmd::None()};
  }
}

// Lists only the keys known so far, so the same lines serve every later stage. For the two age
// keys it shows the recipient, which is the public half.
void initModel::identitySummary(Screen& s) const {
  ValueLine(s, "init.identity_auth_label", "Fingerprint", id ? id->Fingerprint() : "", Style::kValue);
  if (ageID) ValueLine(s, "init.encryption_key_label", "Recipient", ageID->Recipient().String(), Style::kValue);
  if (commID) ValueLine(s, "init.comm_key_label", "Recipient", commID->Recipient().String(), Style::kValue);
}

Screen initModel::View() const {
  Screen s;
  s.Line(i18n::T("init.title"), Style::kTitle).Line();
  switch (state) {
    case initState::checking:
      s.Line(i18n::T("init.checking_identity"));
      break;
    case initState::confirmIdentity:
      ValueLine(s, "init.no_identity_found", "Dir", dir, Style::kMuted);
      s.Line(i18n::T("init.confirm_generate_ed25519")).Line().Line(i18n::T("common.confirm_cancel"));
      break;
    case initState::generatingIdentity:
      s.Line(i18n::T("init.generating_ed25519"));
      break;
    case initState::confirmAgeKey:
      ValueLine(s, "init.identity_label", "Fingerprint", id ? id->Fingerprint() : "", Style::kValue).Line();
      ValueLine(s, "init.no_age_key_found", "Dir", dir, Style::kMuted);
      s.Line(i18n::T("init.age_key_needed_note"), Style::kMuted);
      s.Line(i18n::T("init.confirm_generate_age")).Line().Line(i18n::T("common.confirm_cancel"));
      break;
    case initState::generatingAgeKey:
      s.Line(i18n::T("init.generating_age"));
      break;
    case initState::confirmCommKey:
      // `commID` is not set yet here, so this prints the fingerprint and the age recipient only.
      identitySummary(s);
      ValueLine(s, "init.no_comm_key_found", "Dir", dir, Style::kMuted);
      s.Line(i18n::T("init.comm_key_needed_note"), Style::kMuted);
      s.Line(i18n::T("init.confirm_generate_comm")).Line().Line(i18n::T("common.confirm_cancel"));
      break;
    case initState::generatingCommKey:
      s.Line(i18n::T("init.generating_comm"));
      break;
    case initState::readyNoConfig:
      s.Line(i18n::T("init.identity_ready"), Style::kSuccess).Line();
      identitySummary(s);
      ValueLine(s, "init.directory_label", "Dir", dir, Style::kMuted).Line();
      s.Line(i18n::T("init.no_config_note"), Style::kMuted).Line().Line(i18n::T("common.enter_quit"));
      break;
    case initState::confirmEnroll:
      identitySummary(s);
      s.Line(i18n::T("init.enroll_note"), Style::kMuted);
      ValueLine(s, "init.confirm_enroll", "APIBaseURL", cfg ? cfg->APIBaseURL : "", Style::kMuted);
      s.Line().Line(i18n::T("common.confirm_cancel"));
      break;
    case initState::enrolling:
      s.Line(i18n::T("init.enrolling"));
      break;
    case initState::alreadyEnrolled:
    case initState::enrolled:
      // Both states share one page and differ only in this line: enrolled just now, or found
      // enrolled at the start.
      s.Line(i18n::T(state == initState::enrolled ? "init.enroll_success" : "init.already_enrolled"),
             Style::kSuccess)
          .Line();
      identitySummary(s);
      // The path is only composed for display; nothing here checks that the file exists.
      ValueLine(s, "init.server_key_label", "Path", (std::filesystem::path(dir) / "server_public.key").string(),
                        Style::kMuted);
      // kUnknown, as for an agent that is not this host's, prints neither the path nor the hint.
      if (trustedKey == service::TrustedKey::kHeld) {
        ValueLine(s, "init.trusted_key_label", "Path", host::kProvenanceKeyFile, Style::kMuted);
      } else if (trustedKey == service::TrustedKey::kMissing) {
        s.Line().Line(i18n::T("init.trusted_key_missing"), Style::kError);
        s.Line(i18n::T("common.trust_key_hint", {{"Command", std::string(service::kTrustKeyCommand)}}), Style::kMuted);
      }
      s.Line().Line(i18n::T("common.enter_quit"));
      break;
    case initState::failed:
      s.Line(i18n::T("common.error", {{"Error", err}}), Style::kError).Line().Line(i18n::T("common.enter_quit"));
      break;
  }
  return s;
}

}  // namespace internal

// Only an error of the framework's Run is returned. A step that fails is shown on the screen as
// initState::failed, and the call still succeeds once the user quits.
Result<void> RunInit(const std::string& dir, const std::optional<config::AgentConfig>& cfg) {
  internal::initModel model;
  model.dir = dir;
  model.cfg = cfg;
  auto ran = Run(std::move(model));
  if (!ran) return Fail(ran.error());
  return {};
}

}  // namespace ostrel::tui
