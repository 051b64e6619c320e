#include <string>
#include <vector>

#include "app/cli.h"
#include "platform/process/process.h"

int main(int argc, char** argv) {
  // Before anything holds a secret; a failure here is not worth refusing to
  // run (the hardening is a second line, the files' modes are the first).
  (void)ostrel::process::ForbidCoreDumps();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ostrel::app::Run(args);
}
