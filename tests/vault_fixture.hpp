#pragma once
// The vault's fixture: a harness on the tests' own keyring, with the argument shape of the
// secret commands and a look-up of what the keyring holds.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "harness.hpp"
#include "keyring.hpp"

namespace pm::test {

struct Vault : ::testing::Test {
  void SetUp() override { use_test_keyring(); }
  Harness h;
  const std::string p = "0123456789abcdef";
  json args(const std::string& project, const std::string& name, std::optional<std::string> value = {}) {
    json a = {{"projectId", project}, {"name", name}};
    if (value) a["value"] = *value;
    return a;
  }
  std::string lookup(const std::string& user) { return secret_tool("lookup service pellow-marsk user '" + user + "'"); }
};

}  // namespace pm::test
