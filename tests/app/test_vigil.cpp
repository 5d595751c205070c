/*
 * Starts the app through a Harness to check the running.mark file in its config directory: written
 * at start, removed at teardown, and, when a leftover holds valid UTF-8 or nothing, quoted in a
 * log warning.
 */
#include <gtest/gtest.h>

#include "app/vigil.hpp"
#include "core/log.hpp"
#include "harness.hpp"

using namespace pm;
using namespace pm::test;

namespace {
const char* kWarnTail =
    ") ne s'est pas arrêtée normalement : plantage, arrêt forcé, ou mémoire épuisée. Ce qui suit est un nouveau "
    "départ.";
}

TEST(RunningMarker, AFirstStartWritesItAndACleanExitRemovesIt) {
  // Declared outside the block because the path is checked after the Harness is destroyed.
  fs::path marker;
  {
    Harness h;
    marker = h.config_dir() / "running.mark";
    auto content = read_file(marker);
    ASSERT_EQ(content.size(), 10u);
    EXPECT_EQ(content.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(h.log_text().find("[vigil]"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunningMarker, ALeftoverMarkerIsReportedOnce) {
  struct Case {
    std::string content;
    bool warned;
  } cases[] = {{"1700000000", true}, {"", true}, {" 12 \n", true}, {"\xff\xfe", false}};
  for (const auto& c : cases) {
    Harness h([&](const fs::path& config) { write_file(config / "running.mark", c.content); });
    auto log = h.log_text();
    // The log writes the marker's control bytes escaped.
    auto expected =
        "[app_lib][WARN] [vigil] la session précédente (démarrée à " + log::escape_controls(c.content) + kWarnTail;
    EXPECT_EQ(log.find(expected) != std::string::npos, c.warned) << log;
    // The leftover is replaced in each case, even the \xff\xfe one, which is not valid UTF-8 and
    // brings no warning.
    EXPECT_NE(read_file(h.config_dir() / "running.mark"), c.content);
  }
}
