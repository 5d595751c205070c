// The analysis of outgoing commits through the agent's one-shot query (a recording stand-in): one
// question, its chantiers checked, the prompt's bound, and the cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <numeric>

#include "core/ports/oneshot.hpp"
#include "core/text.hpp"
#include "git/git.hpp"
#include "git_fixture.hpp"
#include "harness.hpp"
#include "platform/process.hpp"

using namespace pm;
using namespace pm::test;

// ---- Analysis of outgoing commits

namespace {

// Stands in for the agent: run() keeps a copy of each request, then gives back the canned error if
// one is set, else the canned answer. A test sets the next reply, calls the command, and compares
// asked() before and after to tell a real question from a cached result. Both methods take the
// same lock, so the count also holds when a command runs on another thread.
struct RecordingQuery : OneShotQuery {
  Result<std::string> run(const AppHandle&, const OneShotRequest& r) override {
    std::lock_guard lock(m);
    seen.push_back(r);
    if (error) return Err(*error);
    return answer;
  }
  std::size_t asked() {
    std::lock_guard lock(m);
    return seen.size();
  }
  std::mutex m;
  std::vector<OneShotRequest> seen;
  std::string answer;
  // Wins over the answer for as long as it is set; reset() it to have answers again.
  std::optional<std::string> error;
};

}  // namespace

TEST_F(Git, AnalysisAsksTheAgentOnceAndChecksItsChantiers) {
  fs::path lib = p.root / "packages" / "lib";
  clone(lib);
  json args = {{"repo", "packages/lib"}};
  // Nothing is outgoing in a fresh clone, so the result is empty and carries no error.
  EXPECT_EQ(ok("git_pending_analysis", args).dump(), R"({"headline":"","chantiers":[],"error":""})");
  commit(lib, "a.txt", "a\n", "first change");
  commit(lib, "b.txt", "b\n", "second change");
  std::string h1 = commit(lib, "c.txt", "c\n", "third change");  // newest: first in git's order
  // The prompt and the chantiers carry abbreviated hashes, so the older commits are looked up in
  // that form.
  std::string h2 = trim(git(lib, {"rev-parse", "--short", "HEAD~1"}));
  std::string h3 = trim(git(lib, {"rev-parse", "--short", "HEAD~2"}));

  p.h.app->manage<OneShotQuery>(nullptr);  // no agent client
  // A missing client is reported inside the result: the command itself still succeeds, hence ok()
  // and not err().
  EXPECT_EQ(ok("git_pending_analysis", args)["error"], kNoOneShotQuery);

  auto q = std::make_shared<RecordingQuery>();
  p.h.app->manage<OneShotQuery>(q);
  q->error = "agent missing";
  EXPECT_EQ(ok("git_pending_analysis", args).dump(), R"({"headline":"","chantiers":[],"error":"agent missing"})");
  q->error.reset();
  q->answer = "no idea";
  EXPECT_EQ(ok("git_pending_analysis", args)["error"], "unreadable answer (7 characters)");
  // A repeated key makes the whole answer unreadable instead of letting one of the two values win.
  // The message gives the answer's length, not its text.
  q->answer = R"({"headline":"a","headline":"b"})";
  EXPECT_EQ(ok("git_pending_analysis", args)["error"], "unreadable answer (31 characters)");
  // The error and the two unreadable answers each reached the query. Checked with ASSERT because
  // the next line indexes into the requests.
  ASSERT_EQ(q->asked(), 3u);  // failures are not cached

  // This refers into the vector, which may move when the next request is pushed, so r must not be
  // read after the next call that asks.
  const OneShotRequest& r = q->seen[0];
  // The question runs in the nested repository, while its usage is filed under the project's
  // folder.
  EXPECT_EQ(r.folder, lib.string());
  EXPECT_EQ(r.usage_folder, p.root.string());
  EXPECT_EQ(r.label, "commits");
  EXPECT_EQ(r.model, "sonnet");
  EXPECT_EQ(r.timeout, std::chrono::seconds(180));
  std::string instruction = read_file(fs::path(PM_TEST_FIXTURES) / "git" / "analysis-instruction.txt");
  // Pins the fixture's size in bytes, so that an accidental edit, such as a line feed added at its
  // end, fails here and not in the long comparison below.
  ASSERT_EQ(instruction.size(), 750u);
  EXPECT_EQ(r.prompt, instruction + "\n\nCommits :\n- " + h1 + " third change\n- " + h2 + " second change\n- " + h3 +
                          " first change\n\nFichiers touchés :\n" + git(lib, {"diff", "--stat", "@{upstream}..HEAD"}));

  // One answer with many flaws: prose and a code fence around the JSON, padded texts, h1 given
  // twice, a hash that is not outgoing, and a blank label holding h2.
  q->answer =
      "Voici :\n```json\n{\"headline\": \" Trois fichiers \", \"chantiers\": [{\"label\": \" Docs \", "
      "\"detail\": \" mise à jour \", \"hashes\": [\"" +
      h1 + "\", \"" + h1 + "\", \"deadbee\"]}, {\"label\": \"  \", \"hashes\": [\"" + h2 + "\"]}]}\n```\nVoilà.";
  ojson a = ok("git_pending_analysis", args);
  // Docs keeps h1 once and loses deadbee. The blank label does not survive, so h2 joins h3, which
  // no chantier named, under "Autres" in git's order.
  EXPECT_EQ(a.dump(),
            R"({"headline":"Trois fichiers","chantiers":[{"label":"Docs","detail":"mise à jour","hashes":[")" + h1 +
                R"("]},{"label":"Autres","detail":"","hashes":[")" + h2 + R"(",")" + h3 + R"("]}],"error":""})");
  EXPECT_EQ(q->asked(), 4u);
  EXPECT_EQ(ok("git_pending_analysis", args).dump(), a.dump());  // from the cache
  EXPECT_EQ(q->asked(), 4u);

  // A new commit changes what is outgoing, so the stored analysis no longer applies and a fifth
  // question is asked.
  std::string h0 = commit(lib, "d.txt", "d\n", "fourth change");
  q->answer = "{}";
  // An empty object is a readable answer without chantiers: all four commits then go under
  // "Contenu", not "Autres", and no error is set.
  EXPECT_EQ(ok("git_pending_analysis", args).dump(),
            R"({"headline":"","chantiers":[{"label":"Contenu","detail":"","hashes":[")" + h0 + R"(",")" + h1 +
                R"(",")" + h2 + R"(",")" + h3 + R"("]}],"error":""})");
  EXPECT_EQ(q->asked(), 5u);
}

TEST_F(Git, AnalysisPromptCutsTheStatAtSixThousandCharacters) {
  clone(p.root);
  // Each file takes a stat line of some 40 characters, so 150 of them pass the bound of 6000.
  for (int i = 0; i < 150; ++i)
    write_file(p.root / ("fichier-au-nom-assez-long-é-" + std::to_string(i) + ".txt"), "x\n");
  git(p.root, {"add", "-A"});
  git(p.root, {"commit", "-q", "-m", "many"});
  auto q = std::make_shared<RecordingQuery>();
  q->answer = "{}";
  p.h.app->manage<OneShotQuery>(q);
  ok("git_pending_analysis", {{"repo", ""}});
  ASSERT_EQ(q->asked(), 1u);
  std::string stat = git(p.root, {"diff", "--stat", "@{upstream}..HEAD"});
  // Without this the test could pass with a stat short enough to need no cut.
  ASSERT_GT(char_count(stat), 6000u);
  const std::string& prompt = q->seen[0].prompt;
  auto at = prompt.find("Fichiers touchés :\n");
  ASSERT_NE(at, std::string::npos);
  // The stat ends the prompt, and nothing is appended to tell that it was cut.
  EXPECT_EQ(prompt.substr(at + std::string("Fichiers touchés :\n").size()), take_chars(stat, 6000));
}

TEST(GitAnalysis, ChantierChecks) {
  std::vector<std::string> out{"aaa", "bbb", "ccc"};
  // X keeps bbb once and loses AAA, since case counts. Y loses bbb, already taken by X. Z has no
  // known hash left and is dropped. That leaves aaa for the added "Autres".
  auto checked =
      check_chantiers(out, {{"X", "", {"bbb", "AAA", "bbb"}}, {"Y", "", {"bbb", "ccc"}}, {"Z", "", {"zzz"}}});
  ASSERT_EQ(checked.size(), 3u);
  EXPECT_EQ(checked[0].hashes, (std::vector<std::string>{"bbb"}));
  EXPECT_EQ(checked[1].hashes, (std::vector<std::string>{"ccc"}));
  EXPECT_EQ(checked[2].label, "Autres");
  EXPECT_EQ(checked[2].hashes, (std::vector<std::string>{"aaa"}));

  for (const char* bad :
       {"", "no braces", "{} and {}", R"({"headline":null})", R"({"chantiers":[{"hashes":[1]}]})",
        R"({"chantiers":[{"label":"a","label":"b"}]})", R"({"chantiers":{}})", R"({"chantiers":["x"]})"})
    EXPECT_FALSE(read_draft(bad).ok()) << bad;
  // Prose around the object and unknown fields are passed over, and a chantier without hashes
  // reads as one with an empty list.
  auto d = read_draft(R"(text {"headline":"h","other":[1,{}],"chantiers":[{"label":"l"}]} text)");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->headline, "h");
  ASSERT_EQ(d->chantiers.size(), 1u);
  EXPECT_TRUE(d->chantiers[0].hashes.empty());
}

TEST(GitAnalysis, CacheIsEmptiedPastThirtyTwoEntries) {
  Analysis a;
  GitCaches caches;
  // The loop watches the cache's size, not i, and stops at 33 entries. The next store finds more
  // than 32, empties the cache and adds its own, which leaves 1.
  for (int i = 0; analysis_cache_size(caches) < 33; ++i)
    analysis_cache_store(caches, "bound-test|" + std::to_string(i), a);
  analysis_cache_store(caches, "bound-test|last", a);
  EXPECT_EQ(analysis_cache_size(caches), 1u);
  EXPECT_TRUE(analysis_cache_find(caches, "bound-test|last"));
}

TEST(GitJson, StringLists) {
  EXPECT_EQ(*read_json_string_list(json::parse(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
  // A null is refused too, not read as an empty list, and one wrong element refuses the whole
  // list.
  for (const char* bad : {"null", "1", "{}", R"(["a",1])", R"([["a"]])"})
    EXPECT_FALSE(read_json_string_list(json::parse(bad)).ok()) << bad;
}
