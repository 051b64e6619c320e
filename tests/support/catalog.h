// Loads the English catalog once per test binary, so message texts can be
// compared with the catalog's English wording.
#pragma once

#include <gtest/gtest.h>

#include "i18n/i18n.h"

namespace ostrel::testing {

class EnglishCatalog : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(i18n::Init("en")); }
};

inline const bool kEnglishCatalogRegistered =
    (::testing::AddGlobalTestEnvironment(new EnglishCatalog), true);

}  // namespace ostrel::testing
