/*
 * Gives tests a disposable place on disk: TempDir makes a unique folder and deletes it with the
 * object, TempEnv builds home and XDG folders inside one and points the process at them, and two
 * helpers move whole files as raw bytes. setenv acts on the whole process, so with two TempEnv
 * objects alive the later one's folders are in force.
 */
#include "scratch.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pm::test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "pm-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  char* p = ::mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path = p;
}

TempDir::~TempDir() {
  // Errors are collected here because an exception leaving a destructor would end the program.
  std::error_code ec;
  // Restore write access first: some tests make folders read-only.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because changing permissions follows them and would alter a folder outside
    // this one.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path, ec);
}

TempEnv::TempEnv() {
  home = dir.path / "home";
  config_home = dir.path / "config";
  data_home = dir.path / "data";
  cache_home = dir.path / "cache";
  for (auto* p : {&home, &config_home, &data_home, &cache_home}) fs::create_directories(*p);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
}

std::string read_file(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace pm::test
