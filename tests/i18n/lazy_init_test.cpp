// The first T() of a process, with no Init() before it, builds the English
// catalog once even when several threads get there together.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "i18n/i18n.h"

namespace ostrel::i18n {
namespace {

TEST(LazyInit, FirstLookupsFromManyThreadsGetEnglish) {
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] { results[i] = T("config.err_read", {{"Path", "p"}, {"Error", "e"}}); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "config: reading p: e");
  EXPECT_EQ(CurrentLanguage(), "en");
}

}  // namespace
}  // namespace ostrel::i18n
