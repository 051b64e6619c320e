#include <fmt/core.h>

int main() {
  fmt::print("{}\n", OSTREL_VERSION);
  return 0;
}
