/*
 * Checks that a command runs only under its exact, whole, case-sensitive name, and that a miss
 * repeats the given text unaltered.
 */
#include <gtest/gtest.h>

#include "harness.hpp"

using namespace pm;
using namespace pm::test;

TEST(Dispatcher, NamesMatchExactlyAndWhole) {
  Harness h;
  for (const char* name : {"List_projects", "list_projects ", "list", "", "LIST_PROJECTS"}) {
    auto r = h.call(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), std::string("Command ") + name + " not found");
  }
  EXPECT_TRUE(h.call("list_projects").ok());
}
