// The ncurses session. Everything ncurses is touched from the thread that
// owns the Session; the signal handlers only use write(2), tcsetattr(3),
// sigaction(2) and raise(3) on state prepared before they are armed.
#define NCURSES_WIDECHAR 1
#include <ncurses.h>
#include <term.h>
// term.h names every terminfo capability as a macro; these two clash.
#undef lines
#undef columns

#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "platform/base/utf8.h"
#include "platform/terminal/terminal.h"

namespace ostrel::terminal {

namespace {

// Runs the full-screen session: Open saves the terminal's modes, starts ncurses and arms the
// signal handlers, Wait turns ncurses input into events, Draw paints styled lines, and Close
// undoes it all. What a handler needs sits in globals, because a handler gets no pointer to the
// Session. g_active guards that state: it is set once g_saved is complete and cleared before a
// restore starts, so a signal after that does not restore again. Close and the handlers both put
// back the modes read before ncurses started.
constexpr int kPasteStart = KEY_MAX + 1;
// Codes past KEY_MAX do not collide with the keys ncurses defines. Open binds them to the
// bracketed-paste markers, so a paste reaches ReadAvailable as a start key, its characters and an
// end key.
constexpr int kPasteEnd = KEY_MAX + 2;
constexpr const char kPasteOn[] = "\x1b[?2004h";
constexpr const char kPasteOff[] = "\x1b[?2004l";

// What the signal handlers need, prepared while the session opens.
struct Saved {
  termios modes{};
  char leave[512]{};
  std::size_t leave_len = 0;
};
Saved g_saved;
volatile sig_atomic_t g_active = 0;
bool g_session_open = false;  // one session at a time (owner thread only)

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[std::size(kSignals)];

void WriteAll(const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void RestoreFromSignal() {
  if (!g_active) return;
  // Cleared before the writing starts, so a different signal that lands during it goes straight to
  // its default action.
  g_active = 0;
  WriteAll(g_saved.leave, g_saved.leave_len);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved.modes);
}

void OnSignal(int sig) {
  const int saved_errno = errno;
  RestoreFromSignal();
  // Default action again, then deliver the signal once more: the process
  // ends (or dumps core) exactly as it would have without the session.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // The signal being handled is blocked while its handler runs, so without unblocking it raise
  // would only leave it pending until the handler returned.
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

void AppendCap(const char* name) {
  const char* cap = tigetstr(const_cast<char*>(name));
  if (cap == nullptr || cap == reinterpret_cast<const char*>(-1)) return;
  const std::size_t n = std::strlen(cap);
  // A sequence goes in whole or not at all, because half an escape sequence would garble the
  // terminal.
  if (g_saved.leave_len + n >= sizeof(g_saved.leave)) return;
  std::memcpy(g_saved.leave + g_saved.leave_len, cap, n);
  g_saved.leave_len += n;
}

void ArmSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &g_previous[i]);
}

void DisarmSignals() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

// The eight basic colours nearest to the palette entries the screens use.
short BasicColor(int color) {
  if (color < 0) return -1;
  if (color < 8) return static_cast<short>(color);
  if (color < 16) return static_cast<short>(color - 8);
  if (color >= 232) return color < 244 ? COLOR_BLACK : COLOR_WHITE;
  // Entries 16 to 231 form a 6x6x6 cube, and a channel counts as on from level 3. Entry 208 gives
  // c = 192, so r = 5, g = 2 and b = 0, which sets bit 1 alone: red.
  const int c = color - 16;
  const int r = c / 36, g = (c / 6) % 6, b = c % 6;
  return static_cast<short>((r >= 3 ? 1 : 0) | (g >= 3 ? 2 : 0) | (b >= 3 ? 4 : 0));
}

std::map<int, short> g_pairs;

attr_t AttrOf(const Attr& attr) {
  attr_t out = attr.bold ? A_BOLD : A_NORMAL;
  if (attr.color < 0 || !has_colors()) return out;
  auto it = g_pairs.find(attr.color);
  if (it == g_pairs.end()) {
    // Pair 0 is the terminal's own default, so numbering starts at 1: drawing colours 208 and then
    // 46 gives them pairs 1 and 2. Once the pairs run out, a new colour is drawn in the default
    // one.
    const short pair = static_cast<short>(g_pairs.size() + 1);
    if (pair >= COLOR_PAIRS) return out;
    const short fg = COLORS >= 256 ? static_cast<short>(attr.color) : BasicColor(attr.color);
    // A background of -1 keeps the terminal's own, which needs the use_default_colors call in
    // Open.
    init_pair(pair, fg, -1);
    it = g_pairs.emplace(attr.color, pair).first;
  }
  return out | COLOR_PAIR(it->second);
}

// Control characters and stray bytes would move the cursor or confuse the
// terminal: they are drawn as "?".
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t cp;
    const std::size_t n = DecodeRune(text, cp);
    if (n == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      out += '?';
      text.remove_prefix(n == 0 ? 1 : n);
      continue;
    }
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

std::string PasteText(WINDOW* win) {
  std::string text;
  // Each read waits up to 200 ms here, so a paste that arrives in pieces stays together and one
  // whose end marker is lost still ends.
  wtimeout(win, 200);
  for (;;) {
    wint_t ch;
    const int r = wget_wch(win, &ch);
    if (r == ERR) break;
    if (r == KEY_CODE_YES) {
      if (static_cast<int>(ch) == kPasteEnd) break;
      continue;
    }
    if (ch == '\r' || ch == '\n') {
      text += '\n';
    } else {
      text += detail::EncodeUtf8(static_cast<char32_t>(ch));
    }
    if (text.size() > (1u << 20)) break;  // bounded
  }
  // ReadAvailable depends on reads that return at once, so that mode is put back before returning.
  nodelay(win, TRUE);
  return text;
}

void ReadAvailable(std::vector<Event>& out) {
  for (;;) {
    wint_t ch;
    const int r = wget_wch(stdscr, &ch);
    if (r == ERR) return;
    if (r == KEY_CODE_YES) {
      const int code = static_cast<int>(ch);
      if (code == KEY_RESIZE) {
        Event ev;
        ev.kind = Event::Kind::kResize;
        ev.width = COLS;
        ev.height = LINES;
        out.push_back(ev);
      } else if (code == kPasteStart) {
        Event ev;
        ev.key = "paste";
        ev.text = PasteText(stdscr);
        out.push_back(std::move(ev));
      } else if (code != kPasteEnd) {
        out.push_back(detail::KeyEvent(static_cast<unsigned>(code), true, false));
      }
      continue;
    }
    if (ch == 27) {
      // A lone ESC, or ESC and the next character at once: alt+key.
      wint_t next;
      const int r2 = wget_wch(stdscr, &next);
      // ERR means nothing followed, so ESC stands alone. A second ESC is pushed back and starts
      // its own round, and a function key is pushed back as a key code so that it keeps its
      // meaning: ESC followed by the up key gives "esc" and "up".
      if (r2 == OK && next != 27) {
        out.push_back(detail::KeyEvent(static_cast<unsigned>(next), false, true));
        continue;
      }
      out.push_back(detail::KeyEvent(27, false, false));
      if (r2 == KEY_CODE_YES) {
        ungetch(static_cast<int>(next));
      } else if (r2 == OK) {
        unget_wch(next);
      }
      continue;
    }
    out.push_back(detail::KeyEvent(static_cast<unsigned>(ch), false, false));
  }
}

std::string g_previous_locale;

}  // namespace

Result<std::unique_ptr<Session>> Session::Open() {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    return Fail("standard input and output must be a terminal",
                std::string(kNotATerminal));
  }
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0' || std::string_view(term) == "dumb") {
    return Fail("TERM does not name a terminal type", std::string(kNotATerminal));
  }
  if (g_session_open) return Fail("a terminal session is already open");

  termios modes{};
  if (::tcgetattr(STDIN_FILENO, &modes) != 0) return FailErrno(errno, "reading the terminal's modes");

  // Characters are UTF-8 whatever the environment says: the screens' texts are.
  const char* current = ::setlocale(LC_CTYPE, nullptr);
  g_previous_locale = current ? current : "C";
  ::setlocale(LC_CTYPE, "");
  if (std::string_view(::nl_langinfo(CODESET)) != "UTF-8") ::setlocale(LC_CTYPE, "C.UTF-8");

  // ncurses takes its character encoding from the locale, so the locale has to be settled before
  // this call.
  SCREEN* screen = ::newterm(nullptr, stdout, stdin);
  if (screen == nullptr) {
    ::setlocale(LC_CTYPE, g_previous_locale.c_str());
    return Fail(std::string("unknown terminal type ") + term,
                std::string(kNotATerminal));
  }
  std::unique_ptr<Session> session(new Session());
  session->screen_ = screen;
  session->open_ = true;
  g_session_open = true;

  g_saved.modes = modes;
  g_saved.leave_len = 0;
  // The paste switch comes first and leaving the alternate screen last. AppendCap looks its names
  // up in the terminal description newterm loaded, so none of this can run earlier.
  std::memcpy(g_saved.leave, kPasteOff, sizeof(kPasteOff) - 1);
  g_saved.leave_len = sizeof(kPasteOff) - 1;
  AppendCap("sgr0");
  AppendCap("cnorm");
  AppendCap("rmkx");
  AppendCap("rmcup");
  // The flag goes up before the handlers are installed, so no signal meets a handler that skips
  // the restore.
  g_active = 1;
  ArmSignals();

  ::raw();
  ::noecho();
  ::nonl();
  ::keypad(stdscr, TRUE);
  ::nodelay(stdscr, TRUE);
  ::set_escdelay(25);
  ::curs_set(0);
  if (::has_colors()) {
    ::start_color();
    ::use_default_colors();
  }
  g_pairs.clear();
  ::define_key("\x1b[200~", kPasteStart);
  ::define_key("\x1b[201~", kPasteEnd);
  WriteAll(kPasteOn, sizeof(kPasteOn) - 1);
  return session;
}

Session::~Session() { Close(); }

void Session::Close() {
  if (!open_) return;
  open_ = false;
  // Lowering the flag first leaves the restore to this function. The handlers stay installed until
  // the terminal is back and then give way to the earlier ones.
  g_active = 0;
  WriteAll(kPasteOff, sizeof(kPasteOff) - 1);
  ::endwin();
  ::delscreen(static_cast<SCREEN*>(screen_));
  screen_ = nullptr;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved.modes);
  DisarmSignals();
  ::setlocale(LC_CTYPE, g_previous_locale.c_str());
  g_session_open = false;
}

int Session::Width() const { return COLS; }
int Session::Height() const { return LINES; }

void Session::Draw(const Lines& lines) {
  ::werase(stdscr);
  const int height = LINES, width = COLS;
  for (int y = 0; y < height && y < static_cast<int>(lines.size()); ++y) {
    std::size_t col = 0;
    ::wmove(stdscr, y, 0);
    for (const Run& run : lines[static_cast<std::size_t>(y)]) {
      if (col >= static_cast<std::size_t>(width)) break;
      // Replacing comes before measuring, so the widths count the "?" that is drawn and not the
      // byte it stands for. With 10 columns and 8 used, a run of two wide characters keeps only
      // the first.
      const std::string text = Printable(run.text);
      const std::string_view fit = FitWidth(text, static_cast<std::size_t>(width) - col);
      ::wattrset(stdscr, AttrOf(run.attr));
      ::waddnstr(stdscr, fit.data(), static_cast<int>(fit.size()));
      col += DisplayWidth(fit);
    }
    ::wattrset(stdscr, A_NORMAL);
  }
  ::wrefresh(stdscr);
}

Result<std::vector<Event>> Session::Wait(int wake_fd) {
  std::vector<Event> events;
  for (;;) {
    // ncurses may hold input it has already taken from the descriptor, which poll would not see,
    // so it is drained before sleeping.
    ReadAvailable(events);
    if (!events.empty()) return events;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;  // a resize: ncurses reports it as a key
      return FailErrno(errno, "waiting for the terminal");
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      return Fail("the terminal was closed");
    }
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) {
      ReadAvailable(events);
      return events;
    }
  }
}

}  // namespace ostrel::terminal
