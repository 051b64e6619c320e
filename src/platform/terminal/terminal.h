// The controlling terminal through ncurses: a full-screen session that
// decodes keys, draws lines of styled text and reports resizes, and that
// hands the terminal back in its original state on every way out.
//
// One Session at a time per process (ncurses keeps global state); a new one
// may be opened after the previous one was closed. A Session is used from
// one thread only, except Wake's file descriptor, which any thread may write
// to (see Wait).
//
// Restoring: the destructor and Close restore the terminal. While a Session
// is open, SIGTERM, SIGINT and SIGHUP and the fatal signals (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT) restore it too — with async-signal-safe
// writes of the saved terminal modes and the escape sequences that leave
// the full-screen mode — and then take their default action again, so the
// process ends as it would have without the Session.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace ostrel::terminal {

// Error kind of Open when standard input or output is not a terminal.
inline constexpr std::string_view kNotATerminal = "terminal.not_a_terminal";

// What Wait reports.
struct Event {
  enum class Kind { kKey, kResize };
  Kind kind = Kind::kKey;
  // kKey: the key's name ("up", "enter", "ctrl+c", "alt+x", "paste", "é", ...)
  // and the text it carries (the character typed, the pasted text).
  std::string key;
  std::string text;
  // kResize: the new size.
  int width = 0;
  int height = 0;
};

// A text style: bold and a foreground colour of the 256-colour palette
// (-1: the terminal's default). Terminals with fewer colours get the
// nearest of the eight basic ones.
struct Attr {
  bool bold = false;
  int color = -1;
};

struct Run {
  std::string text;  // UTF-8
  Attr attr;
};

using Lines = std::vector<std::vector<Run>>;

class Session {
 public:
  // Takes over the terminal on standard input and output: raw mode (ctrl+c
  // is a key, not a signal), the keypad, the alternate screen, bracketed
  // paste. Fails at once, touching nothing, when either is not a terminal.
  static Result<std::unique_ptr<Session>> Open();

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Hands the terminal back. Harmless when already closed.
  void Close();

  int Width() const;
  int Height() const;

  // Draws the whole screen: each line from the left edge, cut at the
  // screen's width and height. ncurses sends only what changed.
  void Draw(const Lines& lines);

  // Waits until a key arrives, the terminal is resized, or `wake_fd`
  // becomes readable (its bytes are not read here), and returns what
  // arrived: possibly nothing when only `wake_fd` woke it.
  Result<std::vector<Event>> Wait(int wake_fd);

 private:
  Session() = default;
  void* screen_ = nullptr;  // SCREEN*
  bool open_ = false;
};

// The number of terminal columns `text` (UTF-8) takes: combining marks 0,
// wide East Asian characters and emoji 2, everything else 1. Invalid bytes
// count 1 each.
std::size_t DisplayWidth(std::string_view text);

// The longest prefix of `text` that fits in `columns`, cut at a character
// boundary.
std::string_view FitWidth(std::string_view text, std::size_t columns);

namespace detail {
// The name of a key ncurses decoded (`function_key`: a KEY_* code) or of a
// character (a code point). `alt`: the key came after a lone ESC.
Event KeyEvent(unsigned code, bool function_key, bool alt);
// The UTF-8 text of a code point.
std::string EncodeUtf8(char32_t cp);
}  // namespace detail

}  // namespace ostrel::terminal
