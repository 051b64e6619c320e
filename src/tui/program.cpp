// The terminal loop: draw, wait for a key or a background result, update,
// run the command. See program.h for the threading and lifetime rules.
#include "tui/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "i18n/i18n.h"
#include "platform/base/fs.h"
#include "platform/terminal/terminal.h"

namespace ostrel::tui {

Screen& Screen::Line(std::string text, Style style) {
  std::vector<Span> spans;
  if (!text.empty()) spans.push_back({std::move(text), style});
  lines.push_back(std::move(spans));
  return *this;
}

Screen& Screen::Spans(std::vector<Span> spans) {
  lines.push_back(std::move(spans));
  return *this;
}

std::string Screen::PlainText() const {
  std::string out;
  for (const auto& line : lines) {
    for (const auto& span : line) out += span.text;
    out += '\n';
  }
  return out;
}

namespace {

terminal::Attr AttrOf(Style style) {
  switch (style) {
    case Style::kTitle: return {true, 39};
    case Style::kSuccess: return {true, 42};
    case Style::kError: return {true, 196};
    case Style::kMuted: return {false, 240};
    case Style::kValue: return {false, 214};
    case Style::kPlain: break;
  }
  return {};
}

// A line break inside a span starts a new screen line with the same style.
terminal::Lines LinesOf(const Screen& screen) {
  terminal::Lines out;
  for (const auto& line : screen.lines) {
    out.emplace_back();
    for (const auto& span : line) {
      std::string_view rest = span.text;
      for (;;) {
        const auto nl = rest.find('\n');
        out.back().push_back({std::string(rest.substr(0, nl)), AttrOf(span.style)});
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
        out.emplace_back();
      }
    }
  }
  return out;
}

// An exception of a background function, carried back to the loop.
struct BackgroundFailure {
  std::exception_ptr error;
};

// The background commands of one program: owned threads, a queue of their
// results and a pipe that wakes the loop.
class Workers {
 public:
  Result<void> Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return FailErrno(errno, "creating the wake-up pipe");
    read_end_ = fs::UniqueFd(fds[0]);
    write_end_ = fs::UniqueFd(fds[1]);
    return {};
  }

  ~Workers() { StopAndJoin(); }

  int wake_fd() const { return read_end_.get(); }

  void Start(Cmd cmd) {
    Sweep();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::jthread([this, cmd = std::move(cmd), done, stop = stop_.get_token()] {
                          Msg result;
                          try {
                            result = cmd.run_stoppable ? cmd.run_stoppable(stop) : cmd.run();
                          } catch (...) {
                            result = BackgroundFailure{std::current_exception()};
                          }
                          Post(std::move(result));
                          done->store(true);
                        }),
                        done});
  }

  // The results posted so far, in order.
  std::deque<Msg> Take() {
    char buf[256];
    while (::read(read_end_.get(), buf, sizeof buf) > 0) {
    }
    std::lock_guard lock(mu_);
    std::deque<Msg> out;
    out.swap(queue_);
    return out;
  }

  // Results still to come are dropped; stoppable work is asked to stop;
  // every thread is joined.
  void StopAndJoin() {
    {
      std::lock_guard lock(mu_);
      dropping_ = true;
      queue_.clear();
    }
    stop_.request_stop();
    threads_.clear();  // jthread joins
  }

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Post(Msg msg) {
    {
      std::lock_guard lock(mu_);
      if (dropping_) return;
      queue_.push_back(std::move(msg));
    }
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(write_end_.get(), &byte, 1);  // a full pipe already wakes the loop
  }

  // Joins the threads whose work is over (their results are already queued).
  void Sweep() {
    threads_.remove_if([](Worker& w) { return w.done->load(); });
  }

  fs::UniqueFd read_end_, write_end_;
  std::mutex mu_;
  std::deque<Msg> queue_;
  bool dropping_ = false;
  std::stop_source stop_;
  std::list<Worker> threads_;
};

}  // namespace

Result<void> RunProgram(Program& program) {
  auto opened = terminal::Session::Open();
  if (!opened) {
    if (opened.error().is(terminal::kNotATerminal)) {
      return Fail(Error(i18n::T("tui.not_a_terminal", {{"Error", opened.error()}}), opened.error().kind()));
    }
    return Fail(opened.error());
  }
  std::unique_ptr<terminal::Session> session = std::move(*opened);
  Workers workers;
  if (auto ready = workers.Open(); !ready) return Fail(ready.error());

  Result<void> outcome;
  try {
    bool quit = false;
    auto handle = [&](Cmd cmd) {
      if (cmd.IsQuit()) {
        quit = true;
      } else if (cmd.kind == Cmd::Kind::kBackground) {
        workers.Start(std::move(cmd));
      }
    };
    handle(program.init());
    while (!quit) {
      session->Draw(LinesOf(program.view()));
      auto events = session->Wait(workers.wake_fd());
      if (!events) {
        outcome = Fail(events.error());
        break;
      }
      for (const auto& ev : *events) {
        if (quit) break;
        if (ev.kind == terminal::Event::Kind::kResize) {
          handle(program.update(Msg(ResizeMsg{ev.width, ev.height})));
        } else {
          handle(program.update(Msg(KeyMsg{ev.key, ev.text})));
        }
      }
      for (auto& result : workers.Take()) {
        if (quit) break;
        if (const auto* failure = std::any_cast<BackgroundFailure>(&result)) {
          std::rethrow_exception(failure->error);
        }
        handle(program.update(result));
      }
    }
  } catch (...) {
    session->Close();
    workers.StopAndJoin();
    throw;
  }
  session->Close();
  workers.StopAndJoin();
  return outcome;
}

}  // namespace ostrel::tui
