// The terminal screens' small framework: a screen is a model value with
// Init, Update and View; keys and the results of background commands reach
// it as messages; Run draws it on the terminal until it asks to quit.
//
// Models are plain values and their functions are pure: Update takes the
// current model and a message and returns the next model and at most one
// command. A command either quits or runs a function on a background thread
// whose return value comes back as the next message. Tests drive models
// through Update and compare View snapshots without any terminal.
#pragma once

#include <any>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace ostrel::tui {

// A key press. `key` is the name the screens match on: "up", "down",
// "left", "right", "enter", "esc", "ctrl+c" (and other "ctrl+x"),
// "backspace", "tab", "alt+x", or the single character typed ("q", "r",
// "é"). Pasted text arrives as one KeyMsg with key "paste"; `text` holds the
// characters a key carries (empty for keys that carry none).
struct KeyMsg {
  std::string key;
  std::string text;
};

// The terminal changed size.
struct ResizeMsg {
  int width = 0;
  int height = 0;
};

// A key, a resize, or a screen's own message type.
using Msg = std::any;

// What Update and Init may ask of the framework.
//
// A background function runs on a thread of its own and must not touch the
// model: it works on copies it captured. Its work must be bounded (deadlines
// on everything that waits), because the program joins its threads before
// RunProgram returns. A function that takes a std::stop_token is asked to
// stop when the program quits, so a screen left early does not wait for a
// slow network call to time out.
struct Cmd {
  enum class Kind { kNone, kQuit, kBackground };
  Kind kind = Kind::kNone;
  std::function<Msg()> run;  // kBackground: the work (tests call it directly)
  // kBackground made from a stoppable function: the work with the program's
  // quit token (`run` calls it with a token that is never requested).
  std::function<Msg(std::stop_token)> run_stoppable;

  static Cmd None() { return {}; }
  static Cmd Quit() { return {Kind::kQuit, {}, {}}; }
  static Cmd Background(std::function<Msg()> fn) { return {Kind::kBackground, std::move(fn), {}}; }
  static Cmd Background(std::function<Msg(std::stop_token)> fn) {
    auto run = [fn] { return fn(std::stop_token{}); };
    return {Kind::kBackground, std::move(run), std::move(fn)};
  }
  bool IsNone() const { return kind == Kind::kNone; }
  bool IsQuit() const { return kind == Kind::kQuit; }
};

// The shared text styles (foreground colours of the 256-colour palette).
enum class Style {
  kPlain,
  kTitle,    // bold, 39
  kSuccess,  // bold, 42
  kError,    // bold, 196
  kMuted,    // 240
  kValue,    // 214
};

struct Span {
  std::string text;
  Style style = Style::kPlain;
};

// One screenful: lines of styled spans.
struct Screen {
  std::vector<std::vector<Span>> lines;

  // Appends a line made of one span (an empty text makes an empty line).
  Screen& Line(std::string text = {}, Style style = Style::kPlain);
  // Appends a line made of several spans.
  Screen& Spans(std::vector<Span> spans);
  // The text without styles, one "\n" after each line: what snapshot tests compare.
  std::string PlainText() const;
};

// A model M provides:
//   Cmd Init() const;
//   std::pair<M, Cmd> Update(const Msg& msg) const;
//   Screen View() const;

// The type-erased program the terminal loop runs (see Run below).
struct Program {
  std::function<Cmd()> init;
  std::function<Cmd(const Msg&)> update;  // replaces the held model
  std::function<Screen()> view;
};

// Runs `program` on the controlling terminal until a command quits; the
// terminal is restored on every path (errors, signals, a crash in a screen).
// Without a terminal on standard input and output it fails at once. Keys
// "ctrl+c" reach the model like any other key. Background commands still
// running at the quit are abandoned: their results are dropped.
//
// Threads: init, update and view run on the calling thread only. Each
// background command runs on a thread the program owns; its result is
// posted back and handed to update on the calling thread. At the quit (or
// an error, or an exception) the terminal is handed back first, then the
// stop token of stoppable commands is requested and every background thread
// is joined before RunProgram returns (or rethrows). An exception thrown by
// a background function is rethrown on the calling thread once the terminal
// is restored.
Result<void> RunProgram(Program& program);

// Runs one model until it quits and returns the final model.
template <class M>
Result<M> Run(M model) {
  Program program{
      [&] { return model.Init(); },
      [&](const Msg& msg) {
        auto [next, cmd] = model.Update(msg);
        model = std::move(next);
        return cmd;
      },
      [&] { return model.View(); },
  };
  if (auto ran = RunProgram(program); !ran) return Fail(ran.error());
  return model;
}

}  // namespace ostrel::tui
