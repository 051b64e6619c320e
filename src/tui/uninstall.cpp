// The uninstall screen: what will be removed, a confirmation (the typed
// purge phrase for an uninstall with purge), the removal, its outcome.
#include "tui/uninstall.h"

#include "config/config.h"
#include "i18n/i18n.h"
#include "tui/layout.h"

namespace ostrel::tui::internal {

namespace {

// Drives the screen as a chain of values: Update takes a message and returns a changed copy of the
// model with the command to run next, and View draws the state that copy is in. Enter, or the
// finished phrase in TypePhrase, leads to Start, which hands the removal to a background command;
// its uninstallDoneMsg comes back through Update and settles the state as done or failed. A model
// without a run function still moves to running and waits there for such a message.
std::pair<uninstallModel, Cmd> Start(uninstallModel m) {
  m.state = uninstallState::running;
  if (!m.run) return {std::move(m), Cmd::None()};
  return {m, Cmd::Background([run = m.run]() -> Msg { return run(); })};
}

// The purge phrase being typed: every key but esc, ctrl+c, backspace and
// enter adds its characters.
std::pair<uninstallModel, Cmd> TypePhrase(uninstallModel m, const KeyMsg& key) {
  const std::string& k = key.key;
  if (k == "esc" || k == "ctrl+c") return {std::move(m), Cmd::Quit()};
  if (k == "backspace") {
    DropLastChar(m.typed);
    return {std::move(m), Cmd::None()};
  }
  if (k == "enter") {
    // The comparison is exact, with no trimming or case folding. A wrong phrase does nothing and
    // stays in the field for correction.
    if (m.typed == kPurgePhrase) return Start(std::move(m));
    return {std::move(m), Cmd::None()};
  }
  // The space bar is matched by its key name and adds one space itself, whatever text the key
  // event carries.
  if (k == "space") {
    m.typed += ' ';
  } else if (!key.text.empty() && !k.starts_with("ctrl+") && k != "tab") {
    m.typed += key.text;
  }
  return {std::move(m), Cmd::None()};
}

}  // namespace

std::pair<uninstallModel, Cmd> uninstallModel::Update(const Msg& msg) const {
  uninstallModel m = *this;
  // The outcome is taken in any state and before keys are looked at. The error alone decides
  // between failed and done.
  if (const auto* done = std::any_cast<uninstallDoneMsg>(&msg)) {
    m.result = done->result;
    m.err = done->err;
    m.state = m.err ? uninstallState::failed : uninstallState::done;
    return {std::move(m), Cmd::None()};
  }
  const auto* key = std::any_cast<KeyMsg>(&msg);
  if (!key) return {std::move(m), Cmd::None()};
  // This must come before the quit keys below: the phrase contains a q, which would otherwise
  // close the screen while being typed.
  if (m.state == uninstallState::typingPhrase) return TypePhrase(std::move(m), *key);
  const std::string& k = key->key;
  if (k == "q" || k == "esc" || k == "ctrl+c") return {std::move(m), Cmd::Quit()};
  if (k != "enter") return {std::move(m), Cmd::None()};
  switch (m.state) {
    case uninstallState::confirming: return Start(std::move(m));
    case uninstallState::done:
    case uninstallState::failed: return {std::move(m), Cmd::Quit()};
    // Enter is ignored while running, so a second press cannot start a second removal. The typing
    // state has already returned above.
    case uninstallState::typingPhrase:
    case uninstallState::running: break;
  }
  return {std::move(m), Cmd::None()};
}

Screen uninstallModel::View() const {
  Page page;
  page.Line(i18n::T("uninstall.title"), Style::kTitle).Line();
  switch (state) {
    case uninstallState::confirming:
      page.Line(i18n::T("uninstall.summary"))
          .Line()
          .Line(i18n::T("uninstall.data_kept_note", {{"Path", config::kDefaultIdentityDir}}), Style::kMuted)
          .Line()
          .Line(i18n::T("uninstall.confirm"))
          .Line()
          .Line(i18n::T("common.confirm_cancel"));
      break;
    case uninstallState::typingPhrase:
      page.Line(i18n::T("uninstall.purge_warning"), Style::kError)
          .Line()
          .Line(i18n::T("uninstall.purge_data_path", {{"Path", config::kDefaultIdentityDir}}))
          .Line()
          .Spans(WithValue("uninstall.purge_type_prompt", "Phrase", std::string(kPurgePhrase), Style::kValue))
          .Line("> " + CleanText(typed))
          .Line()
          .Line(i18n::T("uninstall.purge_type_hint"), Style::kMuted);
      break;
    case uninstallState::running: page.Line(i18n::T("uninstall.running")); break;
    case uninstallState::done:
      page.Line(i18n::T("uninstall.done"), Style::kSuccess).Line();
      // The uninstaller's own result picks the text here, not the purge flag that was asked for.
      if (result.Purged) {
        page.Line(i18n::T("uninstall.purged"), Style::kError);
      } else {
        page.Line(i18n::T("uninstall.data_kept_note", {{"Path", config::kDefaultIdentityDir}}), Style::kMuted);
      }
      page.Line().Line(i18n::T("common.enter_quit"));
      break;
    case uninstallState::failed: ErrorLines(page, err); break;
  }
  return std::move(page).Done();
}

uninstallModel newUninstallModel(bool purge) {
  uninstallModel m;
  m.purge = purge;
  m.state = purge ? uninstallState::typingPhrase : uninstallState::confirming;
  // The result is filled in by reference, so whatever was set before a failure travels in the
  // message beside the error.
  m.run = [purge]() {
    uninstallDoneMsg done;
    if (auto r = service::Uninstall(purge, done.result); !r) done.err = r.error();
    return done;
  };
  return m;
}

}  // namespace ostrel::tui::internal
