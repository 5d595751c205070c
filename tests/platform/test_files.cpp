#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/atomic.hpp"
#include "platform/files.hpp"
#include "scratch.hpp"

using namespace pm;
using namespace pm::test;

TEST(AtomicWriter, TemporaryNameAndCounter) {
  TempDir d;
  auto pid = std::to_string(::getpid());
  EXPECT_EQ(atomic_temp_name(d.path / "settings.json", 12), ".settings.json." + pid + "-12.tmp");
  EXPECT_EQ(atomic_temp_name(fs::path("/"), 3), ".file." + pid + "-3.tmp");
  auto before = atomic_write_counter();
  ASSERT_TRUE(write_atomic(d.path / "a.json", "1").ok());
  ASSERT_TRUE(write_atomic(d.path / "a.json", "2").ok());
  EXPECT_EQ(atomic_write_counter(), before + 2);
  EXPECT_EQ(read_file(d.path / "a.json"), "2");
  // Only the target remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
}

TEST(AtomicWriter, FailuresLeaveNoTraceAndTheTargetUnchanged) {
  TempDir d;
  // Into a folder that does not exist: the OS's not-found error, nothing created.
  auto r = write_atomic(d.path / "nope" / "x.json", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(d.path / "nope"));
  // Over a folder: the rename fails and the temporary file is removed.
  fs::create_directory(d.path / "dir");
  EXPECT_FALSE(write_atomic(d.path / "dir", "x").ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
  // Empty content gives an empty file.
  ASSERT_TRUE(write_atomic(d.path / "empty", "").ok());
  EXPECT_EQ(fs::file_size(d.path / "empty"), 0u);
}

TEST(AtomicWriter, KeepsPermissionsAndNeverFollowsAPlantedTemporary) {
  TempDir d;
  auto target = d.path / ".env";
  write_file(target, "A=1\n");
  ::chmod(target.c_str(), 0600);
  ASSERT_TRUE(write_atomic(target, "A=2\n").ok());
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted under the next temporary name is neither followed nor replaced.
  write_file(d.path / "victim", "precious");
  auto planted = d.path / atomic_temp_name(target, atomic_write_counter());
  fs::create_symlink(d.path / "victim", planted);
  ASSERT_TRUE(write_atomic(target, "A=3\n").ok());
  EXPECT_EQ(read_file(d.path / "victim"), "precious");
  EXPECT_EQ(read_file(target), "A=3\n");
  EXPECT_TRUE(fs::is_symlink(planted));
}

TEST(Files, NewFilesTakeTheFirstFreeNameAndNeverFollowALink) {
  TempDir d;
  write_file(d.path / "victim", "precious");
  write_file(d.path / "n0", "taken");
  fs::create_directory(d.path / "n1");
  fs::create_symlink(d.path / "victim", d.path / "n2");
  fs::create_symlink(d.path / "absent", d.path / "n3");
  std::vector<int> tried;
  auto name = [&](int attempt) {
    tried.push_back(attempt);
    return d.path / ("n" + std::to_string(attempt));
  };
  auto made = create_new_file(name, 10, 0600);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->path, d.path / "n4");
  ASSERT_TRUE(write_all(made->file, "new").ok());
  ASSERT_TRUE(made->file.close().ok());
  EXPECT_EQ(read_file(d.path / "n4"), "new");
  EXPECT_EQ(read_file(d.path / "victim"), "precious");
  EXPECT_FALSE(fs::exists(d.path / "absent"));
  EXPECT_EQ(tried, (std::vector<int>{0, 1, 2, 3, 4}));

  // Every name taken, then a folder that does not exist: the second stops at the first try.
  tried.clear();
  EXPECT_EQ(create_new_file(name, 4, 0600).error(), "File exists");
  EXPECT_EQ(tried.size(), 4u);
  tried.clear();
  auto missing = create_new_file(
      [&](int attempt) {
        tried.push_back(attempt);
        return d.path / "nope" / "x";
      },
      4, 0600);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(tried.size(), 1u);
}

TEST(Files, BoundedReadsAndRemoval) {
  TempDir d;
  write_file(d.path / "ten", "0123456789");
  for (auto [limit, expect] :
       {std::pair<std::size_t, std::string>{0, ""}, {4, "0123"}, {10, "0123456789"}, {11, "0123456789"}}) {
    auto file = open_for_reading(d.path / "ten");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(*read_up_to(*file, limit), expect) << limit;
  }
  EXPECT_EQ(open_for_reading(d.path / "none").error(), "No such file or directory");
  fs::create_directory(d.path / "dir");
  EXPECT_EQ(read_whole_file(d.path / "dir").error(), "Is a directory");

  // Removal takes a name that is gone as done, a link without its target, and never a folder.
  fs::create_symlink(d.path / "ten", d.path / "link");
  EXPECT_TRUE(remove_file(d.path / "link").ok());
  EXPECT_TRUE(remove_file(d.path / "link").ok());
  EXPECT_EQ(read_file(d.path / "ten"), "0123456789");
  EXPECT_EQ(remove_file(d.path / "dir").error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(d.path / "dir"));
}

TEST(Base64, Vectors) {
  EXPECT_EQ(base64_encode("abc"), "YWJj");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00\x3f", 4)), "//4APw==");
}

TEST(Log, RecordFormatLevelAndRotation) {
  TempDir d;
  log::set_stdout(false);
  ASSERT_TRUE(log::init(d.path / "logs").ok());
  log::error("app_lib::vigil", "[vigil] panique : x");
  log::info("app_lib", "dropped at level Warn");
  auto text = read_file(d.path / "logs" / "pellow-marsk.log");
  // gmock's matcher (POSIX expressions): libstdc++'s <regex> trips a false warning in sanitizer builds.
  EXPECT_THAT(text, testing::MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\])"
                                          R"(\[app_lib::vigil\]\[ERROR\] \[vigil\] panique : x)"
                                          "\n"));

  // Errors are never folded: each crash is a record of its own.
  log::error("app_lib::vigil", "[vigil] panique : x");
  auto again = read_file(d.path / "logs" / "pellow-marsk.log");
  EXPECT_NE(again.find("panique : x"), again.rfind("panique : x")) << again;

  // A record that would take the file past 40,000 bytes starts it anew; the full one is kept
  // as the one older file.
  std::string big(1000, 'x');
  for (int i = 0; i < 60; ++i) log::warn("app_lib", big + std::to_string(i));
  auto size = fs::file_size(d.path / "logs" / "pellow-marsk.log");
  EXPECT_LE(size, log::kMaxFileBytes);
  EXPECT_EQ(read_file(d.path / "logs" / "pellow-marsk.log").find("panique"), std::string::npos);
  EXPECT_NE(read_file(d.path / "logs" / log::kOlderFileName).find("panique"), std::string::npos);
  EXPECT_LE(fs::file_size(d.path / "logs" / log::kOlderFileName), log::kMaxFileBytes);
  log::close();

  // A file already at the cap is set aside at start-up, before the first record, replacing
  // the older one.
  write_file(d.path / "logs" / "pellow-marsk.log", std::string(40000, 'y'));
  ASSERT_TRUE(log::init(d.path / "logs").ok());
  log::warn("app_lib", "fresh");
  EXPECT_EQ(read_file(d.path / "logs" / "pellow-marsk.log").find('y'), std::string::npos);
  EXPECT_EQ(read_file(d.path / "logs" / log::kOlderFileName), std::string(40000, 'y'));
  log::close();
}

TEST(Log, AnOutsideSourceWritesAFewRecordsAMinuteWhateverTheirTextThenOneCount) {
  TempDir d;
  log::set_stdout(false);
  ASSERT_TRUE(log::init(d.path / "logs").ok());
  auto text = [&] { return read_file(d.path / "logs" / "pellow-marsk.log"); };
  auto count = [](const std::string& t, const std::string& what) {
    std::size_t n = 0;
    for (auto at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  };
  log::warn("app_lib", "[test] avant la rafale");
  // Every record of the flood differs from the one before: folding identical texts is no help.
  for (int i = 0; i < 2000; ++i)
    log::warn_from("page preview-a-tab1", "app_lib::preview", "[preview] onglet " + std::to_string(i));
  log::warn_from("page preview-a-tab2", "app_lib::preview", "[preview] une autre page");
  log::warn("app_lib", "[test] un avertissement du programme");
  std::string t = text();
  EXPECT_EQ(count(t, "[preview] onglet "), static_cast<std::size_t>(log::kRecordsPerSource)) << t;
  EXPECT_NE(t.find("[preview] une autre page"), std::string::npos);
  EXPECT_NE(t.find("[test] avant la rafale"), std::string::npos);
  EXPECT_NE(t.find("[test] un avertissement du programme"), std::string::npos);
  EXPECT_LT(t.size(), 1000u) << t;

  // Once the minute is over (shortened here), one line says how many were held back, and the
  // source writes again.
  log::set_fold_window_for_tests(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  log::warn_from("page preview-a-tab1", "app_lib::preview", "[preview] après la minute");
  log::set_fold_window_for_tests(std::chrono::milliseconds(60000));
  t = text();
  EXPECT_NE(t.find("[app_lib::preview][WARN] [page preview-a-tab1] 1996 autres lignes retenues dans la minute\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("[preview] après la minute"), std::string::npos) << t;
  log::close();
}

// An agent's burst past its allowance, then silence: the counts are written when the minute is
// over, with no record after them to carry them, and at the exit for a minute not over yet.
TEST(Log, HeldCountsAreWrittenWhenTheMinuteEndsThoughNothingElseIsLogged) {
  TempDir d;
  log::set_stdout(false);
  ASSERT_TRUE(log::init(d.path / "logs").ok());
  auto text = [&] { return read_file(d.path / "logs" / "pellow-marsk.log"); };
  auto has = [&](const std::string& what) {
    // Waits on the file's state; the keeper writes on its own thread.
    for (int i = 0; i < 200; ++i) {
      if (text().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  log::set_fold_window_for_tests(std::chrono::milliseconds(300));
  const std::string agent = "agent 0123456789abcdef/c1 stderr";
  for (int i = 0; i < 10; ++i) log::warn_from(agent, "app_lib::acp", "[acp stderr] ligne " + std::to_string(i));
  for (int i = 0; i < 3; ++i) log::warn("app_lib::acp", "[acp] la même ligne");
  std::string t = text();
  EXPECT_EQ(t.find("[acp stderr] ligne 4"), std::string::npos) << t;
  EXPECT_EQ(t.find("retenue"), std::string::npos) << t;
  EXPECT_TRUE(has("[app_lib::acp][WARN] [" + agent + "] 6 autres lignes retenues dans la minute\n")) << text();
  EXPECT_TRUE(has("[acp] la même ligne (répété 2 fois de plus dans la minute)\n")) << text();
  // Each count once.
  t = text();
  EXPECT_EQ(t.find("retenues"), t.rfind("retenues")) << t;

  log::set_fold_window_for_tests(std::chrono::milliseconds(60000));
  for (int i = 0; i < 6; ++i) log::warn_from(agent, "app_lib::acp", "[acp stderr] encore " + std::to_string(i));
  EXPECT_EQ(text().find("2 autres lignes"), std::string::npos);
  log::flush_counts();
  EXPECT_NE(text().find("[" + agent + "] 2 autres lignes retenues dans la minute\n"), std::string::npos) << text();
  log::close();
}

TEST(Log, AWarningPastItsBoundIsCutOnACharacterBoundary) {
  TempDir d;
  log::set_stdout(false);
  ASSERT_TRUE(log::init(d.path / "logs").ok());
  // "é" is two bytes: the bound falls inside one, which goes whole.
  log::warn(
      "app_lib::acp", "x" + [] {
        std::string s;
        for (int i = 0; i < 50000; ++i) s += "é";
        return s;
      }());
  log::error("app_lib", std::string(5000, 'e'));
  auto t = read_file(d.path / "logs" / "pellow-marsk.log");
  auto line = t.substr(0, t.find('\n'));
  EXPECT_TRUE(ends_with(
      line, "x" +
                [] {
                  std::string s;
                  for (std::size_t i = 0; i < (log::kMaxWarning - 1) / 2; ++i) s += "é";
                  return s;
                }() +
                "…"))
      << line.substr(line.size() - 20);
  EXPECT_LT(line.size(), log::kMaxWarning + 100);
  // Errors are the program's own (a crash's report): never cut.
  EXPECT_NE(t.find(std::string(5000, 'e')), std::string::npos);
  log::close();
}

TEST(Log, ControlBytesAreWrittenEscapedSoThatARecordIsOneLine) {
  TempDir d;
  log::set_stdout(false);
  ASSERT_TRUE(log::init(d.path / "logs").ok());
  log::warn("app_lib::acp", std::string("[acp] ligne non-JSON : a") + '\0' + "b\nc\rd\te\x1b[31m\x7f");
  auto t = read_file(d.path / "logs" / "pellow-marsk.log");
  EXPECT_NE(t.find("[acp] ligne non-JSON : a\\x00b\\nc\\rd\te\\x1b[31m\\x7f\n"), std::string::npos) << t;
  EXPECT_EQ(t.find('\0'), std::string::npos);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1);
  EXPECT_EQ(log::escape_controls("é ok"), "é ok");
  log::close();
}
