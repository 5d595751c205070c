/*
 * Exercises document_read, domains_read and relative_to_root against real files, links and special
 * files in a temporary project. Reading a document goes through a chain of checks, and the tests
 * fix both the messages and which check wins when several apply. The domain tests add a
 * domains.json whose entries may point to memory files, which are held to the project folder too.
 * The last test calls the commands on a second thread, so that a read that blocks is reported as a
 * failure instead of hanging the run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>

#include "harness.hpp"
#include "projects/documents.hpp"
#include "projects/project_paths.hpp"

using namespace pm;
using namespace pm::test;

namespace {

// Project with one known document, docs/guide.md. error() turns a result into a plain string, "OK"
// on success, so that tables can hold successes and refusals side by side.
struct DocProject : ProjectHarness {
  DocProject() { write_file(root / "docs" / "guide.md", "# Guide\n"); }
  Result<ojson> read(const std::string& path) { return h.call("document_read", {{"projectId", id}, {"path", path}}); }
  std::string error(const std::string& path) {
    auto r = read(path);
    return r.ok() ? "OK" : r.error();
  }
};

}  // namespace

TEST(DocumentRead, RelativeAndAbsolutePathsGiveTheSameDocument) {
  DocProject p;
  // Surrounding spaces are trimmed, an absolute path inside the project is accepted, and ".." is
  // resolved; the answer still gives the path relative to the root.
  for (std::string path : {std::string("  docs/guide.md  "), (p.root / "docs" / "guide.md").string(),
                           std::string("docs/../docs/guide.md")}) {
    auto r = p.read(path);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error();
    EXPECT_EQ(r->dump(), R"({"path":"docs/guide.md","name":"guide.md","text":"# Guide\n"})") << path;
  }
}

TEST(DocumentRead, RefusalsInTheirOrder) {
  DocProject p;
  write_file(p.h.env.dir.path / "other" / "notes.txt", "secret");
  // Both links lie inside the project but lead out of it, so a check on the written path alone
  // would let them through.
  fs::create_symlink(p.h.env.dir.path / "other" / "notes.txt", p.root / "link.txt");
  fs::create_symlink(p.h.env.dir.path / "other", p.root / "linkdir");
  // Existence is checked before location: ../other/none.txt is outside as well, yet it is reported
  // as not found. The message repeats the path after trimming, as " missing.md " shows.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"   ", "chemin vide"},
      {"../other/notes.txt", "fichier hors du projet"},
      {"link.txt", "fichier hors du projet"},
      {"linkdir/notes.txt", "fichier hors du projet"},
      {(p.h.env.dir.path / "other" / "notes.txt").string(), "fichier hors du projet"},
      {"../other/none.txt", "fichier introuvable : ../other/none.txt"},
      {" missing.md ", "fichier introuvable : missing.md"},
      {"docs", "c'est un dossier"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.error(c.path), c.error) << c.path;
  // The project is looked up before the path is examined, so the blank path is not what gets
  // reported.
  auto r = p.h.call("document_read", {{"projectId", "nope"}, {"path", "   "}});
  EXPECT_EQ(r.error(), "projet inconnu : nope");
}

TEST(DocumentRead, SizeLimitAndBinaryProbe) {
  DocProject p;
  // The limit of 2097152 bytes (2 x 1024 x 1024) is itself accepted. The size shown is divided by
  // 1024 and rounded down: 3000000 / 1024 = 2929.7 gives 2929. Only the first 8192 bytes are
  // searched for a zero, so one at index 8191 marks the file as binary and one at 8192 does not.
  struct Case {
    std::size_t size;
    std::optional<std::size_t> zero_at;
    std::string expect;
  } cases[] = {
      {2097152, std::nullopt, "OK"},
      {2097153, std::nullopt, "fichier trop gros pour être affiché : 2048 Ko"},
      {3000000, std::nullopt, "fichier trop gros pour être affiché : 2929 Ko"},
      {9000, 8191, "fichier binaire"},
      {9000, 8192, "OK"},
      {1, 0, "fichier binaire"},
      {0, std::nullopt, "OK"},
  };
  for (const auto& c : cases) {
    std::string bytes(c.size, 'a');
    if (c.zero_at) bytes[*c.zero_at] = '\0';
    write_file(p.root / "f.txt", bytes);
    EXPECT_EQ(p.error("f.txt"), c.expect) << c.size;
    if (c.expect == "OK") {
      // A zero byte past the probed part must come through in the text unchanged.
      EXPECT_EQ(p.read("f.txt")->at("text").get<std::string>(), bytes);
    }
  }
}

TEST(DocumentRead, InvalidUtf8BecomesReplacementCharacters) {
  DocProject p;
  // In UTF-8, 0xE9 announces a three-byte character, but "!" cannot continue it. That one byte
  // becomes U+FFFD and the "!" is kept.
  write_file(p.root / "latin1.txt", "caf\xe9!");
  EXPECT_EQ(p.read("latin1.txt")->at("text"), "caf\xef\xbf\xbd!");
}

TEST(DocumentRead, AProjectReachedThroughALinkStillReadsItsFiles) {
  Harness h;
  fs::path real = h.env.dir.path / "real";
  write_file(real / "a.md", "x");
  // The project is stored under the link while its files resolve under the real folder. Both sides
  // must be resolved before they are compared, or a.md would seem to lie outside.
  fs::create_symlink(real, h.env.dir.path / "alias");
  auto id = h.add_project(h.env.dir.path / "alias");
  auto r = h.call("document_read", {{"projectId", id}, {"path", "a.md"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["path"], "a.md");
}

namespace {

// Adds the project's domains.json, given as raw text so that malformed content can be written too.
struct DomainProject : DocProject {
  void domains(const std::string& text) { write_file(root / ".pellow-marsk" / "domains.json", text); }
  Result<ojson> views() { return h.call("domains_read", {{"projectId", id}}); }
};

}  // namespace

TEST(Domains, ViewsWithMemoryFilesAndBudgets) {
  DomainProject p;
  write_file(p.root / ".pellow-marsk" / "mem" / "ui.md", "élan");
  write_file(p.h.env.dir.path / "outside.md", "secret");
  // Memory paths start from .pellow-marsk, so ../../outside.md climbs out of the project. That
  // file exists but must read as empty, like the missing nope.md. The id "ui" is used twice and
  // both entries are kept.
  p.domains(R"({"domains": [
    {"id": "ui", "name": "Interface", "memory": "mem/ui.md", "budget": 500, "paths": ["src/ui"], "note": "n", "extra": 1},
    {"id": "api", "name": "API", "budget": 0},
    {"id": "ui", "name": "Again", "memory": "../../outside.md"},
    {"id": "x", "name": "Missing", "memory": "nope.md"}
  ], "ignore": ["dist"]})");
  auto r = p.views();
  ASSERT_TRUE(r.ok()) << r.error();
  // The size counts characters, not bytes: "élan" takes 5 bytes in UTF-8 but counts as 4. The
  // unknown field "extra" is dropped.
  EXPECT_EQ((*r)[0].dump(),
            R"({"id":"ui","name":"Interface","paths":["src/ui"],"note":"n","budget":500,"memory":"élan","size":4})");
  // A budget of 0 is replaced by 2000, and absent fields get empty values.
  EXPECT_EQ((*r)[1].dump(), R"({"id":"api","name":"API","paths":[],"note":"","budget":2000,"memory":"","size":0})");
  EXPECT_EQ((*r)[2]["memory"], "");
  EXPECT_EQ((*r)[3]["memory"], "");
  EXPECT_EQ(read_domains_file(p.h.store(), p.id), (std::vector<std::string>{"ui", "api", "ui", "x"}));
}

TEST(Domains, UnreadableFilesAndTheirErrors) {
  DomainProject p;
  EXPECT_EQ(p.views()->dump(), "[]");  // missing
  p.domains("{}");
  EXPECT_EQ(p.views()->dump(), "[]");
  p.domains("\xff\xfe");
  EXPECT_EQ(p.views()->dump(), "[]");  // not UTF-8 reads as absent
  // In order: no id, a negative budget, a fractional one, a numeric id, a non-text ignore entry, a
  // repeated key, and text after the end of the JSON.
  for (std::string bad : {R"({"domains":[{"name":"n"}]})", R"({"domains":[{"id":"a","name":"n","budget":-1}]})",
                          R"({"domains":[{"id":"a","name":"n","budget":1.5}]})", R"({"domains":[{"id":1,"name":"n"}]})",
                          R"({"ignore":[1]})", R"({"domains":[],"domains":[]})", R"({"domains":[]} x)"}) {
    p.domains(bad);
    auto r = p.views();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().rfind("domains.json illisible : ", 0), 0u) << r.error();
    // The function that returns the ids has no error to give: it answers an empty list where the
    // command fails.
    EXPECT_TRUE(read_domains_file(p.h.store(), p.id).empty());
  }
  p.domains(R"({"domains":[{"name":"n"}]})");
  EXPECT_NE(p.views().error().find("missing field `id`"), std::string::npos);
  EXPECT_EQ(p.h.call("domains_read", {{"projectId", "nope"}}).error(), "unknown project: nope");
}

TEST(ProjectPaths, RelativeToRoot) {
  TempDir dir;
  fs::create_directories(dir.path / "real" / "docs");
  fs::create_symlink(dir.path / "real", dir.path / "alias");
  fs::path canon = fs::canonical(dir.path / "real");
  // The "realm" case guards against comparing raw prefixes: "real" starts that name too, but the
  // folder is a different one, so the path comes back whole. The root itself gives an empty
  // string.
  struct Case {
    fs::path root, path;
    std::string expect;
  } cases[] = {
      {dir.path / "alias", canon / "docs" / "guide.md", "docs/guide.md"},
      {dir.path / "alias/", canon / "a\\b.md", "a\\b.md"},      // a backslash is part of a Linux file name
      {dir.path / "gone", dir.path / "gone" / "x.md", "x.md"},  // a root that cannot be resolved is used as stored
      {dir.path / "real", dir.path / "realm" / "x.md", (dir.path / "realm" / "x.md").string()},
      {dir.path / "real", canon, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_to_root(c.root, c.path), c.expect) << c.root << " " << c.path;
}

// A FIFO, a socket or a device inside a project must be refused before reading: a FIFO without
// a writer would otherwise hold a thread of the pool for good.
TEST(DocumentRead, FifosSocketsAndDevicesAreRefusedWithoutWaiting) {
  DocProject p;
  ASSERT_EQ(::mkfifo((p.root / "pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((p.root / "pipe.png").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (p.root / "sock.md").string();
  // The strict comparison leaves room for the final zero that the copy below includes.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding is what creates the socket's file in the project.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // /dev/zero never ends, so reading it as a picture would not finish.
  fs::create_symlink("/dev/zero", p.root / "zero.png");

  // Each call runs apart so that a blocked one is seen and then released by a writer.
  auto within = [&](const char* fifo, std::function<std::string()> call) {
    // The async policy forces a separate thread; a deferred call would run inside get() and could
    // not be timed.
    auto f = std::async(std::launch::async, call);
    if (f.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return f.get();
    // A non-blocking open for writing succeeds only if a reader holds the FIFO. Closing it then
    // gives that reader an end of file, so the wait below can finish.
    int w = ::open((p.root / fifo).c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    f.wait();
    return std::string("blocked");
  };
  EXPECT_EQ(within("pipe.md", [&] { return p.error("pipe.md"); }), "ce n'est pas un fichier ordinaire");
  EXPECT_EQ(within("pipe.md", [&] { return p.error("sock.md"); }), "ce n'est pas un fichier ordinaire");
  auto thumb = [&](const char* name) {
    // The closure runs after this lambda has returned, so name is copied, while p lives in the
    // test itself.
    return [&p, name] {
      auto r = p.h.call("file_thumb", {{"path", (p.root / name).string()}});
      return r.ok() ? std::string("OK") : r.error();
    };
  };
  EXPECT_EQ(within("pipe.png", thumb("pipe.png")), "unreadable image: not a regular file");
  EXPECT_EQ(within("pipe.png", thumb("zero.png")), "unreadable image: not a regular file");
  ::close(sock);
}
