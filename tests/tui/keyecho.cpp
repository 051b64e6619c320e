// A small screen for the terminal tests: shows the keys and sizes it
// receives, and misbehaves on request so the tests can check that the
// terminal is handed back on every way out.
//   q          quit
//   x          throw from update
//   b          throw from a background command
//   s          start a background command that waits until the program quits
//   w          start a background command that answers "pong" after 100 ms
//   k          kill the process with SIGSEGV
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tui/program.h"

namespace {

using namespace ostrel::tui;

struct Pong {};

struct EchoModel {
  std::vector<std::string> seen;
  std::string size = "none";
  int pongs = 0;

  Cmd Init() const { return Cmd::None(); }

  std::pair<EchoModel, Cmd> Update(const Msg& msg) const {
    EchoModel next = *this;
    if (std::any_cast<Pong>(&msg)) {
      next.pongs++;
      return {next, Cmd::None()};
    }
    if (const auto* r = std::any_cast<ResizeMsg>(&msg)) {
      next.size = std::to_string(r->width) + "x" + std::to_string(r->height);
      return {next, Cmd::None()};
    }
    const auto* key = std::any_cast<KeyMsg>(&msg);
    if (!key) return {next, Cmd::None()};
    next.seen.push_back("[" + key->key + "|" + key->text + "]");
    if (next.seen.size() > 8) next.seen.erase(next.seen.begin());
    if (key->key == "q") return {next, Cmd::Quit()};
    if (key->key == "x") throw std::runtime_error("update failed on purpose");
    if (key->key == "k") ::raise(SIGSEGV);
    if (key->key == "b") {
      return {next, Cmd::Background([]() -> Msg { throw std::runtime_error("background failed on purpose"); })};
    }
    if (key->key == "s") {
      return {next, Cmd::Background([](std::stop_token stop) -> Msg {
                std::mutex mu;
                std::condition_variable_any cv;
                std::unique_lock lock(mu);
                cv.wait(lock, stop, [] { return false; });
                return Pong{};
              })};
    }
    if (key->key == "w") {
      return {next, Cmd::Background([]() -> Msg {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return Pong{};
              })};
    }
    return {next, Cmd::None()};
  }

  Screen View() const {
    Screen s;
    s.Line("keyecho ready", Style::kTitle);
    s.Line("size " + size);
    s.Line("pongs " + std::to_string(pongs), Style::kValue);
    for (const auto& k : seen) s.Line(k);
    return s;
  }
};

}  // namespace

int main() {
  try {
    auto ran = Run(EchoModel{});
    if (!ran) {
      std::cerr << "Error: " << ran.error().message() << "\n";
      return 1;
    }
    std::cout << "keyecho done, " << ran->seen.size() << " keys\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "exception: " << e.what() << "\n";
    return 3;
  }
}
