// Install plans and the agent's proposal of services.

#include <gtest/gtest.h>

#include "core/ports/oneshot.hpp"
#include "harness.hpp"
#include "proc_util.hpp"
#include "processes/services.hpp"

using namespace pm;
using namespace pm::test;

// A plan is a ready-made build service that installs a folder's packages. Its id, name and lock
// derive from the folder, so two services in the same folder get the same plan and share one lock.
TEST(InstallPlan, PackageManagersSlugsAndLocks) {
  Harness h;
  TestProject p(h);
  // `extra` is taken by value and its `dir` overwritten, so the folder under test is the first
  // argument whatever the declaration holds.
  auto plan = [&](const std::string& dir, json extra = json::object()) {
    extra["dir"] = dir;
    return h.text("service_install_plan", {{"projectId", p.id}, {"service", svc("any", "x", extra)}});
  };
  const std::string manifest = R"({"name":"app","dependencies":{"left-pad":"1.3.0"}})";
  write_file(p.root / "package.json", manifest);
  write_file(p.root / "yarn.lock", "");
  // The empty folder is spelled `root` in the id, the name and the lock. `yarn.lock` picks the
  // command.
  EXPECT_EQ(plan(""),
            R"({"id":"install--root","name":"Dependencies · root","dir":"","command":"yarn install","port":null,)"
            R"("description":"","kind":"build","locks":["node_modules:root"]})");
  // Whatever the declaration is, the folder alone decides.
  EXPECT_EQ(plan("", {{"kind", "check"}, {"port", 3000}, {"locks", {"x"}}}), plan(""));

  struct Case {
    std::vector<std::string> lock_files;
    std::string command;
  };
  // pnpm wins when its lock file sits beside yarn's. The last row expects npm although the project
  // root still holds a `yarn.lock`: the lock files that count are those of the service's own
  // folder.
  for (const auto& c : std::vector<Case>{{{"pnpm-lock.yaml", "yarn.lock"}, "pnpm install"},
                                         {{"bun.lockb"}, "bun install"},
                                         {{"bun.lock"}, "bun install"},
                                         {{}, "npm install"}}) {
    fs::path d = p.root / "packages" / "ui";
    // Clears the folder, or the lock file of the previous row would decide this one.
    fs::remove_all(d);
    write_file(d / "package.json", manifest);
    for (const auto& f : c.lock_files) write_file(d / f, "");
    // The leading space and the trailing slash are dropped first. The inner slash then becomes `-`
    // in the id and the lock, while the name and `dir` keep the path as it is.
    auto got = json::parse(plan(" packages/ui/"));
    EXPECT_EQ(got["command"], c.command);
    EXPECT_EQ(got["id"], "install--packages-ui");
    EXPECT_EQ(got["name"], "Dependencies · packages/ui");
    EXPECT_EQ(got["dir"], "packages/ui");
    EXPECT_EQ(got["locks"], json::array({"node_modules:packages-ui"}));
  }

  write_file(p.root / "Front End" / "package.json", manifest);
  // The space turns into `-`, and capitals are kept.
  EXPECT_EQ(json::parse(plan("Front End"))["id"], "install--Front-End");
  write_file(p.root / "été" / "package.json", manifest);
  auto accented = json::parse(plan("été"));
  // `é` takes two bytes in UTF-8 but gives one dash, so `été` becomes `-t-` after the prefix
  // `install--`.
  EXPECT_EQ(accented["id"], "install---t-");  // one "-" per character
  EXPECT_EQ(accented["name"], "Dependencies · été");

  // node_modules as a folder (even empty) means installed; as a file it does not count.
  fs::create_directories(p.root / "node_modules");
  EXPECT_EQ(plan(""), "null");
  write_file(p.root / "Front End" / "node_modules", "");
  EXPECT_NE(plan("Front End"), "null");
  // A folder that does not exist and one without a manifest both answer null, not an error.
  EXPECT_EQ(plan("nowhere"), "null");
  fs::create_directories(p.root / "empty");
  EXPECT_EQ(plan("empty"), "null");
  EXPECT_EQ(h.text("service_install_plan", {{"projectId", "nope"}, {"service", svc("a", "b")}}),
            "ERR: unknown project: nope");
}

// Only a manifest that leaves something to install gets a plan; one that cannot be read keeps it.
TEST(InstallPlan, OnlyWhenTheManifestDeclaresADependency) {
  Harness h;
  TestProject p(h);
  // No `node_modules` is ever created here, so the manifest alone decides. An empty dependency
  // object counts as nothing to install, while `workspaces` is enough without any dependency. `[]`
  // is valid JSON but not an object, and is treated like a manifest that cannot be read.
  for (const auto& [text, planned] : std::vector<std::pair<std::string, bool>>{
           {"{}", false},
           {R"({"name":"app","scripts":{"dev":"node server.js"}})", false},
           {R"({"dependencies":{}})", false},
           {R"({"dependencies":{},"devDependencies":{}})", false},
           {R"({"dependencies":{"express":"^4"}})", true},
           {R"({"devDependencies":{"vite":"^5"}})", true},
           {R"({"optionalDependencies":{"fsevents":"*"}})", true},
           {R"({"peerDependencies":{"react":"*"}})", true},
           {R"({"workspaces":["packages/*"]})", true},
           {"{not json", true},
           {"[]", true},
       }) {
    write_file(p.root / "package.json", text);
    auto got = h.text("service_install_plan", {{"projectId", p.id}, {"service", svc("any", "x")}});
    EXPECT_EQ(got != "null", planned) << text;
  }
}

namespace {

// Canned answers behind the one-shot query, recording what was asked.
struct CannedQuery : OneShotQuery {
  // Held while `run` records a request and copies the answer. The test reads `asked` and changes
  // `answer` between commands, when no query is in progress.
  std::mutex m;
  std::vector<OneShotRequest> asked;
  Result<std::string> answer = std::string();
  Result<std::string> run(const AppHandle&, const OneShotRequest& req) override {
    std::lock_guard lock(m);
    asked.push_back(req);
    return answer;
  }
};

}  // namespace

TEST(ServicesAnalysis, ReadsTheAgentsProposal) {
  Harness h;
  TestProject p(h);
  // A null query stands for a program with no agent client, which must give a clear error.
  h.app->manage<OneShotQuery>(nullptr);  // no agent client
  EXPECT_EQ(h.text("services_analyze", {{"projectId", p.id}}), std::string("ERR: ") + kNoOneShotQuery);
  auto q = std::make_shared<CannedQuery>();
  // The test keeps its own shared pointer to the query, so it can change the next answer without
  // registering it again.
  h.app->manage<OneShotQuery>(q);

  // The object is wrapped in prose and a code fence, with its fields out of record order. The
  // answer below has the fields back in that order.
  q->answer = std::string(
      "Voici :\n```json\n{\"services\":[{\"id\":\"web\",\"name\":\"Site\",\"dir\":\"site\",\"command\":\"pnpm dev\","
      "\"port\":3000,\"kind\":\"service\",\"locks\":[],\"description\":\"une phrase\"}]}\n```\nVoilà.");
  EXPECT_EQ(h.text("services_analyze", {{"projectId", p.id}}),
            R"([{"id":"web","name":"Site","dir":"site","command":"pnpm dev","port":3000,"description":"une phrase",)"
            R"("kind":"service","locks":[]}])");
  ASSERT_EQ(q->asked.size(), 1u);
  // A reference into the `asked` vector: the next analysis appends to it and may move its
  // elements, so the checks on `req` must stay before that call.
  const auto& req = q->asked[0];
  EXPECT_EQ(req.folder, p.root.string());
  EXPECT_EQ(req.label, "services");
  EXPECT_EQ(req.model, "sonnet");
  EXPECT_EQ(req.timeout, std::chrono::seconds(300));
  EXPECT_EQ(req.prompt, kServicesPrompt);
  EXPECT_EQ(std::count(req.prompt.begin(), req.prompt.end(), '\n'), 34);  // 35 lines, no final line feed
  EXPECT_EQ(req.prompt.substr(0, 22), "Analyse ce projet et i");
  EXPECT_EQ(req.prompt.substr(req.prompt.size() - 6), "]}\n```");

  q->answer = std::string("{\"services\": []}");
  EXPECT_EQ(h.text("services_analyze", {{"projectId", p.id}}), "[]");

  q->answer = std::string("a {\"services\":[]} b {\"x\":1} c");
  // The text runs from the first `{` to the last `}`, so two objects are taken together. The first
  // fills columns 1 to 15, and the stray `b` at column 17 is what the parser rejects. The error
  // quotes the extracted part, without the outer `a` and `c`.
  EXPECT_EQ(h.text("services_analyze", {{"projectId", p.id}}),
            "ERR: proposition illisible (trailing characters at line 1 column 17) :\n{\"services\":[]} b {\"x\":1}");
  q->answer = std::string("} rien {");
  // The last `}` comes before the first `{`, so nothing can be extracted and the whole answer is
  // quoted.
  EXPECT_EQ(h.text("services_analyze", {{"projectId", p.id}}), "ERR: unusable answer from the agent:\n} rien {");
  q->answer = std::string("{\"services\":[{\"id\":\"a\",\"name\":\"A\",\"command\":\"c\",\"kind\":\"daemon\"}]}");
  // 53 is the length of the expected start; the list of accepted kinds that follows is not
  // compared.
  EXPECT_EQ(h.text("services_analyze", {{"projectId", p.id}}).substr(0, 53),
            "ERR: proposition illisible (unknown variant `daemon`,");
  q->answer = Err("agent introuvable");
  // A failure of the query itself reaches the caller unchanged.
  EXPECT_EQ(h.text("services_analyze", {{"projectId", p.id}}), "ERR: agent introuvable");
  std::size_t asked = q->asked.size();
  EXPECT_EQ(h.text("services_analyze", {{"projectId", "nope"}}), "ERR: unknown project: nope");
  EXPECT_EQ(q->asked.size(), asked);  // nothing asked for an unknown project
  // An analysis proposes services and saves nothing; writing the file is left to `services_write`.
  EXPECT_FALSE(fs::exists(p.root / ".pellow-marsk" / "services.json"));
}

TEST(ServicesAnalysis, ExtractJsonObject) {
  // Extraction looks at the braces alone, not at whether the text between them is JSON: `{a} y
  // {b}` is returned as it stands.
  EXPECT_EQ(extract_json_object("x {a} y {b} z"), "{a} y {b}");
  EXPECT_EQ(extract_json_object("no braces"), std::nullopt);
  EXPECT_EQ(extract_json_object("} {"), std::nullopt);
  // A single brace is not enough: there must be a closing one after the opening one.
  EXPECT_EQ(extract_json_object("{"), std::nullopt);
}
