/*
 * Checks that a Secret can be wiped without affecting copies, and that the MySQL environment
 * carries a configured password in place of an inherited one.
 */
#include "db/db.h"

#include <gtest/gtest.h>

namespace ostrel::db {
namespace {

TEST(Secret, ZeroEmptiesAndCopiesAreIndependent) {
  Secret s("hunter2");
  Secret copy = s;
  EXPECT_EQ(s.String(), "hunter2");
  s.Zero();
  EXPECT_TRUE(s.Empty());
  EXPECT_EQ(s.String(), "");
  EXPECT_EQ(copy.String(), "hunter2");
  Secret moved = std::move(copy);
  EXPECT_TRUE(copy.Empty());
  EXPECT_EQ(moved.String(), "hunter2");
}

TEST(MySQLEnv, AddsThePasswordOnlyWhenThereIsOne) {
  ::setenv("MYSQL_PWD", "inherited", 1);
  Config conf;
  auto env = MySQLEnv(conf);
  EXPECT_NE(std::find(env.begin(), env.end(), "MYSQL_PWD=inherited"), env.end());

  conf.Pass = Secret("s3cret");
  env = MySQLEnv(conf);
  EXPECT_EQ(env.back(), "MYSQL_PWD=s3cret");
  // One entry must remain, because a getenv lookup usually returns the first of two duplicates,
  // here the inherited password.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("MYSQL_PWD=", 0) == 0; }), 1);
  ::unsetenv("MYSQL_PWD");
}

}  // namespace
}  // namespace ostrel::db
