/*
 * Exercises the deploys commands end to end: a test stores targets and keys, scripts a fake HTTP
 * provider, sends commands through the harness and compares the returned text, the files, the
 * vault and the recorded requests. Setup points the "vercel.base" preference at the fake server,
 * so routes registered before a command decide what that command receives. Expected strings are
 * exact, French messages included, except where only a prefix is stable. The plain TEST cases call
 * the row mapping and the log assembly directly, without project or server. Much of the checking
 * is about order: which key or Git host is asked first, and which entry wins a merge.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "deploys/deploys.hpp"
#include "fake_https.hpp"
#include "harness.hpp"
#include "keyring.hpp"
#include "projects/prefs.hpp"
#include "vault/vault.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Builds a whole HTTP response. Content-Length counts bytes, not characters, so accented or
// deliberately invalid UTF-8 bodies are still framed correctly.
std::string answer(int status, const std::string& body, const std::string& type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// "GET <target> HTTP/1.1" → "<target>".
std::string target_of(const std::string& request) {
  // Takes what lies between the first two spaces. For "GET /v2/user HTTP/1.1" the spaces are at 3
  // and 12, so 12 - 3 - 1 = 8 characters are kept, query string included when there is one.
  auto sp = request.find(' ');
  return request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
}

// Returns the token of the request, or an empty string without such a header; the route key then
// starts with a space and can match only a "* " route or one registered that way.
std::string bearer_of(const std::string& request) {
  auto at = request.find("\r\nAuthorization: Bearer ");
  if (at == std::string::npos) return "";
  // 24 is the length of the searched text: 2 for the line break, 14 for "Authorization:", 1 space,
  // 6 for "Bearer" and 1 more space. It must change together with that text.
  at += 24;
  return request.substr(at, request.find("\r\n", at) - at);
}

// A fake provider: answers by (token, address); unknown pairs get 404.
struct Provider {
  FakeHttpServer server;
  // Guards routes and asked, which the response handler shares with on, calls and forget.
  // ParallelAddsKeepEveryKey sends 20 adds at once, so requests may overlap.
  std::mutex m;
  std::map<std::string, std::string> routes;  // "<token> <address>" or "* <address>"
  std::vector<std::string> asked;             // "<token> <address>", in order
  Provider() {
    server.respond = [this](const std::string& req) {
      std::lock_guard lock(m);
      std::string key = bearer_of(req) + " " + target_of(req);
      // Recorded before the routes are searched, so calls that end in 404 show up too and a test
      // can prove that nothing was asked.
      asked.push_back(key);
      // An exact token and address win over the "* " entry for the same address, whichever was
      // registered first.
      if (auto it = routes.find(key); it != routes.end()) return it->second;
      if (auto it = routes.find("* " + target_of(req)); it != routes.end()) return it->second;
      return answer(404, R"({"error":{"message":"nothing here"}})");
    };
  }
  // Registering a key again replaces its response, which lets a test turn a working address into a
  // failing one between two commands.
  void on(const std::string& key, const std::string& response) {
    std::lock_guard lock(m);
    routes[key] = response;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(m);
    return asked;
  }
  // Clears the record of requests but leaves the routes, so the next assertion on calls sees later
  // requests alone.
  void forget() {
    std::lock_guard lock(m);
    asked.clear();
  }
};

// Fixture shared by the command tests. The keyring is switched before a token can be stored, and
// the base address is a preference, so a test may redirect it midway, as ProviderFailures does.
struct Deploys : ::testing::Test {
  ProjectHarness p;
  Harness& h = p.h;
  Provider vercel;
  void SetUp() override {
    use_test_keyring();
    ASSERT_TRUE(prefs_write(*h.app, "vercel.base", vercel.server.url()).ok());
  }
  fs::path deploys_file() { return p.root / ".pellow-marsk" / "deploys.json"; }
  fs::path keys_file() { return h.config_dir() / "deploy-keys.json"; }
  // Keys written directly: ids, labels and tokens.
  void keys(const std::vector<std::pair<std::string, std::string>>& id_token) {
    ojson list = ojson::array();
    for (const auto& [id, token] : id_token) {
      list.push_back(ojson{{"id", id}, {"provider", "vercel"}, {"label", "l" + id}});
      // A key lives in two places: its token in the vault under the id, its id, provider and label
      // in the key file. Both are filled here without the provider call that deploy_key_add makes
      // to find the label.
      ASSERT_TRUE(store_deploy_token(id, token).ok());
    }
    write_file(keys_file(), list.dump(2));
  }
  // Bypasses deploys_write and its normalising, so a test can put on disk values the command would
  // have changed, such as the provider "Netlify" with its capital.
  void targets(const json& list) { write_file(deploys_file(), list.dump(2)); }
  std::string add(const std::string& provider, const std::string& token) {
    return h.text("deploy_key_add", {{"provider", provider}, {"token", token}});
  }
  std::string fetch() { return h.text("deploys_fetch", {{"projectId", p.id}}); }
};

std::string user(const std::string& username) { return answer(200, json{{"user", {{"username", username}}}}.dump()); }

json deployments(const json& list) { return json{{"deployments", list}}; }

}  // namespace

// Covers the normalising of targets: text is trimmed, the provider lowercased, the unknown "extra"
// dropped and a missing team stored as empty. Branches " main", "main", "" and "dev " become main
// and dev. The second target disappears because its project is blank once trimmed.
TEST_F(Deploys, WriteNormalisesAndStoresTwoSpaceJson) {
  json given = json::array({
      {{"id", " t1 "},
       {"provider", " Vercel "},
       {"name", " Shop "},
       {"project", " prj_1 "},
       {"branches", {" main", "main", "", "dev "}},
       {"extra", 1}},
      {{"id", "t2"}, {"provider", "vercel"}, {"name", "x"}, {"project", "  "}},
  });
  EXPECT_EQ(h.text("deploys_write", {{"projectId", p.id}, {"targets", given}}),
            R"([{"id":"t1","provider":"vercel","name":"Shop","project":"prj_1","team":"","branches":["main","dev"]}])");
  EXPECT_EQ(read_file(deploys_file()),
            "[\n  {\n    \"id\": \"t1\",\n    \"provider\": \"vercel\",\n    \"name\": \"Shop\",\n    \"project\": "
            "\"prj_1\",\n    \"team\": \"\",\n    \"branches\": [\n      \"main\",\n      \"dev\"\n    ]\n  }\n]");
  EXPECT_EQ(h.text("deploys_read", {{"projectId", p.id}}),
            R"([{"id":"t1","provider":"vercel","name":"Shop","project":"prj_1","team":"","branches":["main","dev"]}])");
  // Two targets with one id are both kept; a blank name is kept.
  json twins = json::array({{{"id", "a"}, {"provider", "vercel"}, {"name", ""}, {"project", "p1"}},
                            {{"id", "a"}, {"provider", "vercel"}, {"name", "n"}, {"project", "p2"}}});
  EXPECT_EQ(json::parse(h.text("deploys_write", {{"projectId", p.id}, {"targets", twins}})).size(), 2u);

  // An unknown project is an error for a write, but reads as an empty list.
  EXPECT_EQ(h.text("deploys_write", {{"projectId", "ffffffffffffffff"}, {"targets", given}}),
            "ERR: unknown project: ffffffffffffffff");
  EXPECT_EQ(h.text("deploys_read", {{"projectId", "ffffffffffffffff"}}), "[]");
  // The command layer refuses a target without a name before anything runs.
  auto refused = h.text("deploys_write", {{"projectId", p.id}, {"targets", {{{"id", "x"}, {"provider", "vercel"}}}}});
  EXPECT_TRUE(refused.starts_with("ERR: invalid args `targets` for command `deploys_write`")) << refused;
  // The two entries are the twins written earlier: the refused call left the file as it was.
  EXPECT_EQ(json::parse(h.text("deploys_read", {{"projectId", p.id}})).size(), 2u);
}

// One entry missing a required field makes the whole list read as empty. The next write would then
// lose what the file held, so a byte-for-byte copy must be in the .bak file first.
TEST_F(Deploys, UnreadableFilesReadEmptyAndAreSetAsideBeforeAWrite) {
  const std::string bad = R"([{"id":"t1","provider":"vercel","project":"p"}])";  // no name
  write_file(deploys_file(), bad);
  EXPECT_EQ(h.text("deploys_read", {{"projectId", p.id}}), "[]");
  EXPECT_EQ(fetch(), R"({"list":[],"errors":[]})");
  // With no readable target, a fetch has nothing to ask and must not reach the provider.
  EXPECT_TRUE(vercel.calls().empty());
  json one = json::array({{{"id", "t9"}, {"provider", "vercel"}, {"name", "n"}, {"project", "p"}}});
  ASSERT_FALSE(h.text("deploys_write", {{"projectId", p.id}, {"targets", one}}).starts_with("ERR"));
  EXPECT_EQ(read_file(deploys_file().string() + ".bak"), bad);
  EXPECT_NE(h.log_text().find("deploys.json illisible"), std::string::npos) << h.log_text();

  write_file(keys_file(), R"([{"id":"1","provider":"vercel"}])");
  EXPECT_EQ(h.text("deploy_keys_list"), "[]");
  // The id 7 is not in the list, yet the removal still rewrites the file, so the unreadable
  // content has to be copied aside here too.
  EXPECT_EQ(h.text("deploy_key_remove", {{"id", "7"}}), "[]");
  EXPECT_EQ(read_file(keys_file().string() + ".bak"), R"([{"id":"1","provider":"vercel"}])");
  EXPECT_EQ(read_file(keys_file()), "[]");
}

// Follows a key from adding through replacement to removal. The label comes from the provider's
// account, and a second key for the same provider and label replaces the first.
TEST_F(Deploys, KeysAreCheckedNamedAndReplaced) {
  vercel.on("tok /v2/user", user("alice"));
  vercel.on("tok2 /v2/user", user("alice"));
  vercel.on("tokb /v2/user", user("bob"));
  auto first = ojson::parse(add(" Vercel ", " tok "));
  ASSERT_EQ(first.size(), 1u) << first;
  std::string id = first[0]["id"];
  EXPECT_EQ(first.dump(), R"([{"id":")" + id + R"(","provider":"vercel","label":"alice"}])");
  // The id is a decimal number close to the current time in milliseconds; the test allows a minute
  // either way.
  EXPECT_NEAR(std::stod(id), double(now_ms()), 60000.0);
  // The recorded token is "tok" although " tok " was given: the trimming comes before the check,
  // and one request is enough for it.
  EXPECT_EQ(vercel.calls(), std::vector<std::string>{"tok /v2/user"});
  EXPECT_EQ(secret_tool("lookup service pellow-marsk user deploys/" + id), "tok");

  ASSERT_FALSE(add("vercel", "tokb").starts_with("ERR"));
  auto again = ojson::parse(add("vercel", "tok2"));
  // Three adds leave two keys. The new alice key goes to the end under a fresh id instead of
  // taking the old one's place, hence bob comes first.
  ASSERT_EQ(again.size(), 2u) << again;
  EXPECT_EQ(again[0]["label"], "bob");
  EXPECT_EQ(again[1]["label"], "alice");
  EXPECT_NE(again[1]["id"], id);
  EXPECT_EQ(deploy_key_token(again[1]["id"]).value(), "tok2");
  EXPECT_EQ(deploy_key_token(id).error(), "clé absente du coffre");  // the replaced key's token left
  EXPECT_EQ(read_file(keys_file()), again.dump(2));

  vercel.forget();
  // The empty token is reported although GitLab is unknown as well, so the token is checked first.
  // Neither refusal may reach the provider, which the empty call list below confirms.
  EXPECT_EQ(add("GitLab", ""), "ERR: clé vide");
  EXPECT_EQ(add(" GitLab ", "x"), "ERR: fournisseur inconnu : gitlab");
  EXPECT_TRUE(vercel.calls().empty());

  // Removing a key takes its token; an unknown id rewrites the list unchanged.
  std::string bob = again[0]["id"];
  EXPECT_EQ(json::parse(h.text("deploy_key_remove", {{"id", bob}})).size(), 1u);
  EXPECT_EQ(h.text("deploy_projects", {{"keyId", bob}}), "ERR: clé absente du coffre");
  EXPECT_EQ(json::parse(h.text("deploy_key_remove", {{"id", "nope"}})).size(), 1u);
  EXPECT_EQ(json::parse(h.text("deploy_keys_list")).size(), 1u);
}

// The label is the first of username, name and email that holds a string, then trimmed. A username
// of 5 is passed over and the email is used, but an empty username ends the search: the key is
// refused even though the name is "Alice".
TEST_F(Deploys, AccountLabels) {
  struct Case {
    json user;
    std::string expected;
  } cases[] = {
      {{{"username", ""}, {"name", "Alice"}}, "ERR: clé refusée par Vercel"},
      {{{"name", " Alice "}, {"email", "a@x"}}, "Alice"},
      {{{"username", 5}, {"email", "a@x"}}, "a@x"},
      {nullptr, "ERR: clé refusée par Vercel"},
  };
  // Gives every case its own token and thus its own route.
  int n = 0;
  for (const auto& c : cases) {
    std::string token = "label-" + std::to_string(n++);
    vercel.on(token + " /v2/user", answer(200, json{{"user", c.user}}.dump()));
    std::string got = add("vercel", token);
    if (c.expected.starts_with("ERR"))
      EXPECT_EQ(got, c.expected);
    else
      EXPECT_EQ(json::parse(got).back()["label"], c.expected) << got;
  }
}

// Twenty adds at once must not overwrite each other's change to the key file. The usernames
// differ, because equal labels would replace one another and hide a lost key.
TEST_F(Deploys, ParallelAddsKeepEveryKey) {
  for (int i = 0; i < 20; ++i) vercel.on("par" + std::to_string(i) + " /v2/user", user("user" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([this, i] { EXPECT_FALSE(add("vercel", "par" + std::to_string(i)).starts_with("ERR")); });
  for (auto& t : threads) t.join();
  auto list = json::parse(h.text("deploy_keys_list"));
  ASSERT_EQ(list.size(), 20u);
  std::set<std::string> ids;
  for (const auto& k : list) {
    ids.insert(k["id"].get<std::string>());
    // Drops the four letters of "user" to link label and token: "user13" gives "13", so the vault
    // must hold "par13" under that id. A mix-up between concurrent adds would show here.
    std::string n = k["label"].get<std::string>().substr(4);
    EXPECT_EQ(deploy_key_token(k["id"]).value(), "par" + n);
  }
  // Ids are close to the clock in milliseconds, and several adds can fall within the same one, so
  // the ids must still be made distinct.
  EXPECT_EQ(ids.size(), 20u);
}

// A token must not remain in the vault when the key list cannot be saved, since no listed id would
// lead to it any more. The folder is given a child so that a file cannot simply take its place.
TEST_F(Deploys, AFailedKeyFileWriteTakesTheNewTokenBack) {
  vercel.on("unwritable-tok /v2/user", user("carol"));
  fs::create_directories(keys_file() / "inside");  // the file's place holds a folder
  auto r = add("vercel", "unwritable-tok");
  EXPECT_TRUE(r.starts_with("ERR: cannot write: ")) << r;
  EXPECT_EQ(secret_tool("search --all service pellow-marsk").find("unwritable-tok"), std::string::npos);
}

// Separates three kinds of failure: a refusal with its status, an unreadable answer and a call
// that could not be made. The provider's message is added only if it is a string, so 5 leaves the
// bare status. Invalid UTF-8 outranks the status: the 401 with such a body is reported as
// unreadable. A 302 counts as a failure.
TEST_F(Deploys, ProviderFailures) {
  struct Case {
    std::string response;
    std::string expected;  // a prefix
  } cases[] = {
      {answer(401, R"({"error":{"message":"Not authorized"}})"), "ERR: Vercel a répondu 401 : Not authorized"},
      {answer(403, R"({"error":{"message":5}})"), "ERR: Vercel a répondu 403"},
      {answer(500, "<html>oops</html>", "text/html"), "ERR: Vercel a répondu 500"},
      {answer(200, "hello"), "ERR: réponse illisible : "},
      {answer(200, R"({"user":{"username":"a"}} x)"), "ERR: réponse illisible : "},
      {answer(200, "\"\xff\""), "ERR: réponse illisible : "},
      {answer(401, "\xc3("), "ERR: réponse illisible : "},
      {answer(200, std::string(10 * 1024 * 1024 + 1, ' ')), "ERR: réponse illisible : "},
      {answer(302, ""), "ERR: Vercel a répondu 302"},
  };
  for (const auto& c : cases) {
    vercel.on("* /v2/user", c.response);
    std::string got = add("vercel", "t");
    EXPECT_TRUE(got.starts_with(c.expected)) << got << " / " << c.expected;
    // Status messages are compared whole, so an unexpected suffix fails the test. The other
    // messages end in a detail that is not fixed here, so their prefix has to do.
    if (c.expected.find("Vercel a répondu") != std::string::npos) {
      EXPECT_EQ(got, c.expected);
    }
  }
  // The JSON part is 27 bytes, so the body is 10 MiB - 30 + 27, three bytes under the limit, while
  // the case in the table is one byte over it. Leading spaces are legal in JSON and serve as
  // padding.
  vercel.on("* /v2/user", answer(200, std::string(10 * 1024 * 1024 - 30, ' ') + R"({"user":{"username":"big"}})"));
  EXPECT_FALSE(add("vercel", "t").starts_with("ERR")) << "10 MiB is within the limit";

  ASSERT_TRUE(prefs_write(*h.app, "vercel.base", "http://127.0.0.1:" + std::to_string(closed_port())).ok());
  EXPECT_TRUE(add("vercel", "t").starts_with("ERR: appel impossible : "));
  FakeHttpServer silent;
  silent.mode = FakeHttpServer::Mode::Silent;
  ASSERT_TRUE(prefs_write(*h.app, "vercel.base", silent.url()).ok());
  // Shortens the wait so that the unanswered call fails after 300 ms; it is reported in the same
  // way as a refused connection.
  ASSERT_TRUE(prefs_write(*h.app, "vercel.timeoutMs", "300").ok());
  EXPECT_TRUE(add("vercel", "t").starts_with("ERR: appel impossible : "));
}

// Personal projects are listed first, then those of each team with a usable id. A team's entry
// replaces the personal one, so B becomes "b1" of t1. Between teams the first wins: C stays with
// t1 although t2 has a name for it. Entries without an id are dropped, and the failing listing of
// t3 does not spoil the rest.
TEST_F(Deploys, ProjectsOfEveryScopeMergedById) {
  keys({{"1", "ptok"}});
  auto projects = [](const json& list) { return answer(200, json{{"projects", list}}.dump()); };
  vercel.on("ptok /v2/teams?limit=40", answer(200, json{{"teams",
                                                         {{{"id", "t1"}, {"name", "Team One"}},
                                                          {{"id", ""}},
                                                          {{"slug", "x"}},
                                                          {{"id", "t2"}, {"slug", "two"}},
                                                          {{"id", "t3"}, {"name", nullptr}, {"slug", "s"}}}}}
                                                       .dump()));
  vercel.on("ptok /v9/projects?limit=100",
            projects({{{"id", "A"}, {"name", "a"}}, {{"id", "B"}, {"name", "b"}}, {{"id", ""}}, {{"name", "x"}}}));
  vercel.on("ptok /v9/projects?limit=100&teamId=t1", projects({{{"id", "C"}}, {{"id", "B"}, {"name", "b1"}}}));
  vercel.on("ptok /v9/projects?limit=100&teamId=t2", projects({{{"id", "C"}, {"name", "c2"}}}));
  vercel.on("ptok /v9/projects?limit=100&teamId=t3", answer(500, ""));
  EXPECT_EQ(h.text("deploy_projects", {{"keyId", "1"}}),
            R"([{"project":"A","name":"a","team":"","teamName":""},)"
            R"({"project":"B","name":"b1","team":"t1","teamName":"Team One"},)"
            R"({"project":"C","name":"","team":"t1","teamName":"Team One"}])");

  // Teams refused: the personal projects still come.
  vercel.on("ptok /v2/teams?limit=40", answer(403, R"({"error":{"message":"forbidden"}})"));
  EXPECT_EQ(json::parse(h.text("deploy_projects", {{"keyId", "1"}})).size(), 2u);
  // Nothing listed: the last listing's failure, or no project at all.
  vercel.on("ptok /v9/projects?limit=100", answer(500, ""));
  EXPECT_EQ(h.text("deploy_projects", {{"keyId", "1"}}), "ERR: Vercel a répondu 500");
  // The teams call still answers 403 at this point, but that refusal is not the reported error
  // once the personal listing succeeds with nothing in it.
  vercel.on("ptok /v9/projects?limit=100", projects(json::array()));
  EXPECT_EQ(h.text("deploy_projects", {{"keyId", "1"}}), "ERR: cette clé ne voit aucun projet");
}

// One branch at most is taken from each deployment, and repeats are dropped. A githubCommitRef of
// 3 is skipped in favour of gitlabCommitRef, whereas an empty one stops the search, so "hidden"
// never appears. A meta that is not an object gives nothing.
TEST_F(Deploys, BranchesOfRecentDeployments) {
  keys({{"1", "btok"}});
  vercel.on("btok /v6/deployments?projectId=p%26x&limit=30",
            answer(200, deployments({{{"meta", {{"githubCommitRef", "main"}}}},
                                     {{"meta", {{"gitlabCommitRef", "dev"}, {"githubCommitRef", 3}}}},
                                     {{"meta", {{"bitbucketCommitRef", "main"}}}},
                                     {{"meta", {{"githubCommitRef", ""}, {"gitlabCommitRef", "hidden"}}}},
                                     {{"meta", "x"}}})
                            .dump()));
  EXPECT_EQ(h.text("deploy_branches", {{"keyId", "1"}, {"project", "p&x"}, {"team", ""}}), R"(["main","dev"])");
  // An answer without a "deployments" list is an error, not an empty result. The slash in the team
  // id must be escaped, like the ampersand in the project above.
  vercel.on("btok /v6/deployments?projectId=p&teamId=t%2F1&limit=30", answer(200, "{}"));
  EXPECT_EQ(h.text("deploy_branches", {{"keyId", "1"}, {"project", "p"}, {"team", "t/1"}}),
            "ERR: réponse sans liste de déploiements");
}

// For each followed branch GitHub, GitLab and Bitbucket are asked in that order until one returns
// a deployment. That makes 3 calls for "feature/é", 1 for "main" and 3 for "gone", seven in total.
// A branch found nowhere adds neither a row nor an error.
TEST_F(Deploys, FollowedBranchesAskEachGitHostInTurn) {
  keys({{"1", "ftok"}});
  targets(json::array({{{"id", "fb-t"},
                        {"provider", "vercel"},
                        {"name", "Shop"},
                        {"project", "p&x"},
                        {"branches", {"feature/é", "main", "gone"}}}}));
  const std::string base = "ftok /v6/deployments?projectId=p%26x&limit=1&meta-";
  auto one = [](const std::string& uid, std::int64_t created) {
    return answer(200, deployments({{{"uid", uid}, {"created", created}, {"readyState", "READY"}}}).dump());
  };
  const std::string none = answer(200, deployments(json::array()).dump());
  vercel.on(base + "githubCommitRef=feature%2F%C3%A9", none);
  vercel.on(base + "gitlabCommitRef=feature%2F%C3%A9", none);
  vercel.on(base + "bitbucketCommitRef=feature%2F%C3%A9", one("d1", 5));
  vercel.on(base + "githubCommitRef=main", one("d2", 9));
  for (const char* host : {"github", "gitlab", "bitbucket"}) vercel.on(base + host + "CommitRef=gone", none);
  auto report = ojson::parse(fetch());
  EXPECT_EQ(report["errors"], ojson::array());
  ASSERT_EQ(report["list"].size(), 2u) << report;
  EXPECT_EQ(report["list"][0]["id"], "d2");  // newest first
  EXPECT_EQ(report["list"][1]["id"], "d1");
  EXPECT_EQ(
      report["list"][1].dump(),
      R"({"id":"d1","target":"fb-t","state":"ready","env":"preview","branch":"","commit":"","message":"","url":"","created":5})");
  EXPECT_EQ(vercel.calls(),
            (std::vector<std::string>{
                base + "githubCommitRef=feature%2F%C3%A9", base + "gitlabCommitRef=feature%2F%C3%A9",
                base + "bitbucketCommitRef=feature%2F%C3%A9", base + "githubCommitRef=main",
                base + "githubCommitRef=gone", base + "gitlabCommitRef=gone", base + "bitbucketCommitRef=gone"}));
  // A failing branch fails the whole target.
  vercel.on(base + "githubCommitRef=main", answer(500, ""));
  // The deployment d1 of the other branch is still available but is not returned. With one key the
  // failure follows the target's name directly; with two keys, as in a later test, each failure
  // also carries its key's label.
  EXPECT_EQ(fetch(), R"({"list":[],"errors":["Shop : Vercel a répondu 500"]})");
}

// Checks the defaults and fallbacks of one row. INITIALIZING becomes "building", and other states
// are lowercased, accents included. A readyState that is present but null gives an empty state
// without falling back to "state". The environment is production only for exactly "production".
// Commit details may come from different Git hosts within one row.
TEST(DeploymentRows, Mapping) {
  struct Case {
    // The created values probe the number type: integers are kept, even -5, while the floating
    // 1.7e12 and the unsigned 18446744073709551615, too large for a signed 64-bit integer, become
    // 0.
    json element;
    std::string expected;
  } cases[] = {
      {{{"uid", "d"},
        {"readyState", "INITIALIZING"},
        {"target", "production"},
        {"url", "x.vercel.app"},
        {"created", 1700000000000},
        {"meta", {{"gitlabCommitRef", "main"}, {"githubCommitSha", "abc"}, {"bitbucketCommitMessage", "m"}}}},
       R"({"id":"d","target":"T","state":"building","env":"production","branch":"main","commit":"abc","message":"m","url":"https://x.vercel.app","created":1700000000000})"},
      {{{"readyState", nullptr}, {"state", "READY"}, {"target", nullptr}, {"created", 1.7e12}, {"url", ""}},
       R"({"id":"","target":"T","state":"","env":"preview","branch":"","commit":"","message":"","url":"","created":0})"},
      {{{"state", "ÉCHOUÉ"}, {"created", -5}, {"target", "Production"}},
       R"({"id":"","target":"T","state":"échoué","env":"preview","branch":"","commit":"","message":"","url":"","created":-5})"},
      {{{"readyState", "CANCELED"}, {"created", 18446744073709551615u}, {"uid", 4}},
       R"({"id":"","target":"T","state":"canceled","env":"preview","branch":"","commit":"","message":"","url":"","created":0})"},
      {{{"readyState", "QUEUED"}},
       R"({"id":"","target":"T","state":"queued","env":"preview","branch":"","commit":"","message":"","url":"","created":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(deployment_to_json(map_deployment(c.element, "T")).dump(), c.expected);
}

// K1 fails for target A, so K2 is tried and then remembered for that target. Target C still begins
// with K1: the memory belongs to the target, not to the provider as a whole.
TEST_F(Deploys, KeysAreTriedInTurnAndTheWorkingOneRemembered) {
  keys({{"1", "K1"}, {"2", "K2"}});
  // The working key is remembered for the life of the process: target ids of their own, so
  // that a repeated run of this test starts with nothing remembered.
  static int run = 0;
  std::string n = std::to_string(++run);
  targets(json::array({{{"id", "kt-a" + n}, {"provider", "vercel"}, {"name", "A"}, {"project", "pa"}},
                       {{"id", "kt-b" + n}, {"provider", "Netlify"}, {"name", "B"}, {"project", "pb"}},
                       {{"id", "kt-c" + n}, {"provider", "vercel"}, {"name", "C"}, {"project", "pc"}}}));
  vercel.on("K1 /v6/deployments?projectId=pa&limit=1", answer(401, R"({"error":{"message":"revoked"}})"));
  vercel.on("K2 /v6/deployments?projectId=pa&limit=1",
            answer(200, deployments({{{"uid", "a1"}, {"created", 7}}}).dump()));
  vercel.on("K1 /v6/deployments?projectId=pc&limit=1",
            answer(200, deployments({{{"uid", "c1"}, {"created", 7}}}).dump()));
  auto report = json::parse(fetch());
  // The provider is reported as spelled in the file, and its failure neither stops the other
  // targets nor causes a request.
  EXPECT_EQ(report["errors"], json::array({"B : fournisseur inconnu : Netlify"}));
  ASSERT_EQ(report["list"].size(), 2u);
  EXPECT_EQ(report["list"][0]["id"], "a1");  // same time: target order
  EXPECT_EQ(report["list"][1]["id"], "c1");
  EXPECT_EQ(vercel.calls(), (std::vector<std::string>{"K1 /v6/deployments?projectId=pa&limit=1",
                                                      "K2 /v6/deployments?projectId=pa&limit=1",
                                                      "K1 /v6/deployments?projectId=pc&limit=1"}));
  vercel.forget();
  fetch();
  // Only the first call matters: the remembered K2 now comes before K1 for target A.
  EXPECT_EQ(vercel.calls()[0], "K2 /v6/deployments?projectId=pa&limit=1");

  // Both failing: each key's failure after its label, in the order tried (K2 first now).
  vercel.on("K2 /v6/deployments?projectId=pa&limit=1", answer(429, R"({"error":{"message":"rate limited"}})"));
  vercel.on("K1 /v6/deployments?projectId=pa&limit=1", answer(401, R"({"error":{"message":"revoked"}})"));
  report = json::parse(fetch());
  EXPECT_EQ(report["errors"][0],
            "A : clé « l2 » : Vercel a répondu 429 : rate limited ; clé « l1 » : Vercel a répondu 401 : revoked");
  // A key missing from the vault is named the same way.
  delete_deploy_token("2");
  // K2 is still tried first although both keys failed in the previous fetch, so a failed round
  // does not clear the memory. Its list entry remains; only the token is gone.
  report = json::parse(fetch());
  EXPECT_EQ(report["errors"][0],
            "A : clé « l2 » : clé absente du coffre ; clé « l1 » : Vercel a répondu 401 : revoked");

  // No key at all.
  write_file(keys_file(), "[]");
  // Without keys, B keeps its provider error instead of the missing-key one, so the provider is
  // checked first. The errors follow the order of the targets.
  report = json::parse(fetch());
  EXPECT_EQ(report["errors"],
            json::array({"A : aucune clé — ajoute-en une dans le panneau", "B : fournisseur inconnu : Netlify",
                         "C : aucune clé — ajoute-en une dans le panneau"}));
}

TEST_F(Deploys, AnUnreadableKeyFileThatCannotBeCopiedSaysWhatToDo) {
  // A folder where the key file should be: it cannot be read, nor copied aside.
  fs::create_directories(keys_file() / "x");
  std::string r = h.text("deploy_key_remove", {{"id", "1"}});
  // The reason in brackets is the system's text for EINVAL, taken from the standard library here
  // because its wording depends on the platform.
  EXPECT_EQ(r, "ERR: cannot write: deploy-keys.json cannot be read, and no copy of it could be kept (" +
                   std::error_code(EINVAL, std::generic_category()).message() + "): move " + keys_file().string() +
                   " aside or mend it, then try again");
  // The removal must stop before touching what it could not copy.
  EXPECT_TRUE(fs::is_directory(keys_file() / "x"));
}

// An event's text is payload.text when that field exists, otherwise its own text. In the first
// case a payload text of 5 hides "y", and the event gives no line. Empty texts give none either,
// and each remaining text ends with a line feed.
TEST(BuildLog, Assembly) {
  EXPECT_EQ(assemble_build_log(json::parse(R"([{"text":"x"},{"payload":{"text":5},"text":"y"},{}])")).value(), "x\n");
  EXPECT_EQ(
      assemble_build_log(json::parse(R"([{"payload":{"text":"p"},"text":"t"},{"text":""},{"text":"z"}])")).value(),
      "p\nz\n");
  // Colour escapes are the terminal's, not the build's words; a line of colours alone goes.
  EXPECT_EQ(
      assemble_build_log(
          json::parse(
              R"([{"text":"\u001b[1m\u001b[31mError:\u001b[39m\u001b[22m boom"},{"text":"\u001b[0m"},{"payload":{"text":"\u001b]8;;https://x\u0007link\u001b]8;;\u0007 ok"}}])"))
          .value(),
      "Error: boom\nlink ok\n");
  EXPECT_EQ(assemble_build_log(json::array()).error(), "journal vide — le build n'a peut-être rien écrit");
  // Blank text alone counts as an empty log, with the same message as no events at all.
  EXPECT_EQ(assemble_build_log(json::parse(R"([{"text":"  "}])")).error(),
            "journal vide — le build n'a peut-être rien écrit");
  EXPECT_EQ(assemble_build_log(json::object()).error(), "réponse sans événements");

  // 29999 letters and a line feed make 30000 bytes. The last 20000 are kept behind the marker,
  // which leaves 19999 letters and the line feed.
  auto cut = assemble_build_log(json::array({{{"text", std::string(29999, 'a')}}})).value();
  EXPECT_EQ(cut, "[…début du journal coupé]\n" + std::string(19999, 'a') + "\n");
  // A cut inside a two-byte character starts one byte later.
  std::string accents;
  // 15000 two-byte letters and a line feed make 30001 bytes, so the last 20000 start at offset
  // 10001, inside a letter. Moving on to 10002 leaves 19998 bytes of letters before the line feed.
  for (int i = 0; i < 15000; ++i) accents += "é";
  auto cut2 = assemble_build_log(json::array({{{"text", accents}}})).value();
  EXPECT_EQ(cut2, "[…début du journal coupé]\n" + accents.substr(accents.size() - 19998) + "\n");
}

// The target supplies the provider and the team, and the deployment id is escaped in the address:
// "dpl/1" becomes "dpl%2F1". The result is JSON text, hence the escaped line feeds in the
// expectation.
TEST_F(Deploys, BuildLogOfATarget) {
  keys({{"1", "LT"}});
  targets(json::array({{{"id", "log-t"}, {"provider", "vercel"}, {"name", "A"}, {"project", "pa"}, {"team", "team_1"}},
                       {{"id", "log-n"}, {"provider", "other"}, {"name", "N"}, {"project", "pn"}}}));
  vercel.on("LT /v3/deployments/dpl%2F1/events?builds=1&limit=500&teamId=team_1",
            answer(200, R"([{"text":"line 1"},{"payload":{"text":"line 2"}}])"));
  auto log = [&](const std::string& target, const std::string& dep) {
    return h.text("deploy_log", {{"projectId", p.id}, {"targetId", target}, {"deploymentId", dep}});
  };
  EXPECT_EQ(log("log-t", "dpl/1"), "\"line 1\\nline 2\\n\"");
  EXPECT_EQ(log("missing", "d"), "ERR: cible inconnue");
  EXPECT_EQ(log("log-n", "d"), "ERR: fournisseur inconnu : other");
  // An unknown project has no readable targets, so the error names the target, not the project.
  EXPECT_EQ(h.text("deploy_log", {{"projectId", "ffffffffffffffff"}, {"targetId", "log-t"}, {"deploymentId", "d"}}),
            "ERR: cible inconnue");
  vercel.on("LT /v3/deployments/d2/events?builds=1&limit=500&teamId=team_1", answer(200, "[]"));
  EXPECT_EQ(log("log-t", "d2"), "ERR: journal vide — le build n'a peut-être rien écrit");

  // A log far over any other answer's cap (50 MB of events) is handed over by its tail.
  std::string big = "[";
  std::string line(990, 'x');
  // Each event takes 1030 bytes plus its number, so 50,000 of them exceed 51 million bytes, far
  // beyond the 10 MiB at which a key check gives up.
  for (int i = 0; i < 50'000; ++i)
    big += R"({"type":"stdout","payload":{"text":")" + line + std::to_string(i) + "\"}},";
  big += R"({"text":"Error: the last line"}])";
  ASSERT_GT(big.size(), 50'000'000u);
  vercel.on("LT /v3/deployments/big/events?builds=1&limit=500&teamId=team_1", answer(200, big));
  auto tail = json::parse(log("log-t", "big")).get<std::string>();
  EXPECT_TRUE(tail.starts_with("[…début du journal coupé]\n")) << tail.substr(0, 80);
  // The text is plain ASCII, so no character is split at the cut and exactly 20000 bytes follow
  // the marker.
  EXPECT_EQ(tail.size(), std::string("[…début du journal coupé]\n").size() + 20000);
  EXPECT_TRUE(tail.ends_with(line + "49999\nError: the last line\n"));
  vercel.on("LT /v3/deployments/obj/events?builds=1&limit=500&teamId=team_1", answer(200, R"({"text":"x"})"));
  EXPECT_EQ(log("log-t", "obj"), "ERR: réponse sans événements");
}

// Compares the two overloads: one takes a parsed document, the other reads the answer's text
// directly. The bodies hold awkward shapes: text nested too deep, values of the wrong type, events
// that are not objects, and repeated fields. In a parsed document the last repeat wins, so a
// second payload without text must cancel the first and let "r" through.
TEST(BuildLog, TheAnswersTextReadsAsItsDocument) {
  // The streamed reading picks the same texts as the document's, whatever the events hold.
  for (
      const char* body : {
          R"([{"text":"x"},{"payload":{"text":5},"text":"y"},{}])",
          R"([{"payload":{"text":"p"},"text":"t"},{"text":""},{"text":"z"}])",
          R"([{"payload":{"a":{"text":"deep"}},"text":"top"},{"payload":"s","text":"t2"},{"text":{"x":"no"}},7,"s",[1]])",
          R"([{"text":"a","text":"b"},{"payload":{"text":"1","text":"2"}},{"payload":{"text":"q"},"payload":{"n":1},"text":"r"}])",
          R"([{"payload":{"text":["arr"]},"text":"no"},{"payload":{"text":null}},{"text":"\u001b[31mred\u001b[0m"}])",
          R"([{"text":"  "}])",
          "[]",
      }) {
    auto doc = assemble_build_log(json::parse(body));
    auto streamed = assemble_build_log(std::string_view(body));
    EXPECT_EQ(streamed.ok(), doc.ok()) << body;
    // Compares the text on success and the message on failure, so both overloads must also word an
    // empty log alike.
    EXPECT_EQ(streamed.ok() ? *streamed : streamed.error(), doc.ok() ? *doc : doc.error()) << body;
  }
  EXPECT_EQ(assemble_build_log(std::string_view("{}")).error(), "réponse sans événements");
  EXPECT_EQ(assemble_build_log(std::string_view("\"x\"")).error(), "réponse sans événements");
  // Text that breaks off inside an event is a parse error, distinct from valid JSON that is not a
  // list.
  EXPECT_TRUE(assemble_build_log(std::string_view("[{")).error().starts_with("réponse illisible : "));
}
