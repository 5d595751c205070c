/*
 * Checks how `services.json` is written and read through `services_write` and `services_read`,
 * byte for byte and error for error. The tests also touch the file directly, to compare its exact
 * text or to plant content the writer would not produce. Reading is strict about types, duplicates
 * and encoding but lenient about unknown fields and absent optional ones, which get defaults. The
 * last test covers missing projects and folders, and records refused while the arguments are being
 * decoded.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "proc_util.hpp"
#include "processes/services.hpp"

using namespace pm;
using namespace pm::test;

namespace {

fs::path services_file(const TestProject& p) { return p.root / ".pellow-marsk" / "services.json"; }

}  // namespace

TEST(ServiceFile, RoundTripsByteForByte) {
  Harness h;
  TestProject p(h);
  // The second record gathers the awkward values: non-ASCII text, a quote, a tab, a backslash, a
  // control character, port 0 and an unknown `env` field.
  json list = json::array({
      svc("web", "pnpm dev"),
      {{"id", "build-rust"},
       {"name", "Build « Rust »"},
       {"dir", "back end"},
       {"command", "cargo build \"x\"\t\\"},
       {"port", 0},
       {"description", "ligne\u0001"},
       {"kind", "build"},
       {"locks", {"target", "port:3000"}},
       {"env", {{"A", "1"}}}},
  });
  ASSERT_EQ(h.text("services_write", {{"projectId", p.id}, {"services", list}}), "null");
  const std::string expected =
      "{\n"
      "  \"services\": [\n"
      "    {\n"
      "      \"id\": \"web\",\n"
      "      \"name\": \"web\",\n"
      "      \"dir\": \"\",\n"
      "      \"command\": \"pnpm dev\",\n"
      "      \"port\": null,\n"
      "      \"description\": \"\",\n"
      "      \"kind\": \"service\",\n"
      "      \"locks\": []\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"build-rust\",\n"
      "      \"name\": \"Build « Rust »\",\n"
      "      \"dir\": \"back end\",\n"
      "      \"command\": \"cargo build \\\"x\\\"\\t\\\\\",\n"
      "      \"port\": 0,\n"
      "      \"description\": \"ligne\\u0001\",\n"
      "      \"kind\": \"build\",\n"
      "      \"locks\": [\n"
      "        \"target\",\n"
      "        \"port:3000\"\n"
      "      ]\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(read_file(services_file(p)), expected);

  // Read back and written again: the same bytes (the unknown "env" is gone for good).
  auto read = h.call("services_read", {{"projectId", p.id}});
  ASSERT_TRUE(read.ok()) << read.error();
  // Parsing into `json` sorts the keys alphabetically, so this second write also proves that the
  // file's order comes from the writer and not from its input.
  ASSERT_EQ(h.text("services_write", {{"projectId", p.id}, {"services", json::parse(read->dump())}}), "null");
  EXPECT_EQ(read_file(services_file(p)), expected);

  ASSERT_EQ(h.text("services_write", {{"projectId", p.id}, {"services", json::array()}}), "null");
  // An empty list stays on one line as `[]`, with no indented lines inside the brackets.
  EXPECT_EQ(read_file(services_file(p)), "{\n  \"services\": []\n}");
}

TEST(ServiceFile, ReadingRules) {
  Harness h;
  TestProject p(h);
  const std::string pre = "services.json is unreadable: ";
  struct Case {
    std::string text;
    std::string answer;  // exact answer, or the error's start after the prefix
  };
  // Builds a file with one minimal valid record and splices `extra` in before its closing brace,
  // so `extra` must start with a comma. The base already has an `id`, which is how adding another
  // makes a duplicate.
  auto rec = [](const std::string& extra) {
    return R"({"services":[{"id":"a","name":"A","command":"c")" + extra + "}]}";
  };
  // Limits are tested just past the edge: 65536 is one more than a u16 holds. Positions count from
  // where the parser stopped: in the record without `command`, column 34 is the record's closing
  // brace, the first point where the field is known to be absent. A byte order mark is refused,
  // and text of white space alone counts as an unfinished value. The invalid UTF-8 case has
  // another prefix because decoding fails before any JSON is parsed.
  const std::vector<Case> cases = {
      {"{}", "[]"},
      {"  {\"other\": [1,{\"x\":2}]}\r\n\t", "[]"},
      {rec(""),
       R"([{"id":"a","name":"A","dir":"","command":"c","port":null,"description":"","kind":"service","locks":[]}])"},
      {rec(R"(,"port":0,"kind":"check","env":{"A":"1"})"),
       R"([{"id":"a","name":"A","dir":"","command":"c","port":0,"description":"","kind":"check","locks":[]}])"},
      {rec(R"(,"port":"3000")"), "ERR: " + pre + "invalid type: string \"3000\", expected u16 at line 1 column"},
      {rec(R"(,"port":65536)"), "ERR: " + pre + "invalid value: integer `65536`, expected u16 at line 1"},
      {rec(R"(,"port":-1)"), "ERR: " + pre + "invalid value: integer `-1`, expected u16"},
      {rec(R"(,"port":3000.5)"), "ERR: " + pre + "invalid type: floating point `3000.5`, expected u16"},
      {rec(R"(,"kind":"Build")"),
       "ERR: " + pre + "unknown variant `Build`, expected one of `service`, `build`, `check` at line 1"},
      {rec(R"(,"dir":null)"), "ERR: " + pre + "invalid type: null, expected a string"},
      {rec(R"(,"locks":"target")"), "ERR: " + pre + "invalid type: string \"target\", expected a sequence"},
      {rec(R"(,"id":"b")"), "ERR: " + pre + "duplicate field `id`"},
      {R"({"services":[{"id":"a","name":"A"}]})", "ERR: " + pre + "missing field `command` at line 1 column 34"},
      {R"({"services":[],"services":[]})", "ERR: " + pre + "duplicate field `services`"},
      {"\xEF\xBB\xBF{}", "ERR: " + pre + "expected value at line 1 column 1"},
      {"", "ERR: " + pre + "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "ERR: " + pre + "EOF while parsing a value at line 2 column 1"},
      {"{} x", "ERR: " + pre + "trailing characters at line 1 column 4"},
      {"[]", "ERR: " + pre + "invalid type: sequence, expected struct ServiceFile"},
      {std::string(200, '['), "ERR: " + pre + "recursion limit exceeded"},
      {"{\"services\":[]}\xFF", "ERR: cannot read: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(services_file(p), c.text);
    std::string got = h.text("services_read", {{"projectId", p.id}});
    // Errors are compared by their start, which lets a case leave out the line and column.
    // Successful answers must match in full.
    if (c.answer.rfind("ERR: ", 0) == 0)
      EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.text;
    else
      EXPECT_EQ(got, c.answer) << c.text;
  }
  // The file that failed is left as it was.
  EXPECT_EQ(read_file(services_file(p)), "{\"services\":[]}\xFF");
}

TEST(ServiceFile, ErrorsOfTheCommands) {
  Harness h;
  TestProject p(h);
  // Removes the whole project folder while the project stays registered, so the errors below
  // concern the folder and not an unknown id.
  fs::remove_all(p.root);
  EXPECT_EQ(h.text("services_read", {{"projectId", p.id}}), "[]");  // no file yet
  EXPECT_EQ(h.text("services_read", {{"projectId", "nope"}}), "ERR: unknown project: nope");
  EXPECT_EQ(h.text("services_write", {{"projectId", "nope"}, {"services", json::array()}}),
            "ERR: unknown project: nope");
  // A root that is gone is not made again; once it is back, the data folder is made inside it.
  EXPECT_EQ(h.text("services_write", {{"projectId", p.id}, {"services", json::array()}}),
            "ERR: the project's folder is gone: " + p.root.string());
  EXPECT_FALSE(fs::exists(p.root));
  fs::create_directories(p.root);
  ASSERT_EQ(h.text("services_write", {{"projectId", p.id}, {"services", json::array({svc("a", "x"), svc("a", "y")})}}),
            "null");
  auto back = json::parse(h.text("services_read", {{"projectId", p.id}}));
  // Both records with id `a` come back in the order written; `y` is the second one's command.
  ASSERT_EQ(back.size(), 2u);  // duplicates are the page's business
  EXPECT_EQ(back[1]["command"], "y");
  // A record that breaks the rules in an argument is refused before the body runs.
  EXPECT_EQ(h.text("service_start", {{"projectId", p.id}, {"service", svc("a", "x", {{"kind", "Service"}})}}),
            "ERR: invalid args `service` for command `service_start`: unknown variant `Service`, expected one of "
            "`service`, `build`, `check`");
  // The record lacks both `name` and `command`; the error names the first one missing.
  EXPECT_EQ(h.text("services_write", {{"projectId", p.id}, {"services", json::array({{{"id", "a"}}})}}),
            "ERR: invalid args `services` for command `services_write`: missing field `name`");
}
