#include <gtest/gtest.h>

#include "shell/inline_scripts.hpp"

using pm::inline_scripts;
using V = std::vector<std::string>;

// The scan that feeds the page's script hashes: every inline script, none with a source.
TEST(InlineScripts, WhatCountsAsAnInlineScript) {
  struct Case {
    const char* html;
    V scripts;
  } cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<SCRIPT type=\"module\">\nb()\n</Script><script>c</script>", {"\nb()\n", "c"}},
      {"<script src=\"/x.js\"></script><script SRC = '/y.js'></script><script>d</script>", {"d"}},
      {"<script data-src=\"x\">e</script>", {"e"}},  // not the src attribute
      {"<script nosrc=1>f</script>", {"f"}},
      {"<scripts>g</script><script_x>h</script>", {}},
      {"<script></script>", {""}},
      {"<script>i", {}},  // never closed
      {"<script", {}},
      {"<script>j</script", {}},
      {"<p><script\ndefer>k</script><script>l</script>", {"k", "l"}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}
