#pragma once
// Scratch space for tests that need no program: a temporary folder removed with its object, a
// fresh HOME with XDG folders, and whole-file reads and writes.

#include <filesystem>
#include <string>
#include <string_view>

namespace pm::test {

namespace fs = std::filesystem;

// A temporary folder that is removed with the object.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  fs::path path;
};

// Points HOME and the XDG folders at a fresh temporary folder for the life of the object.
struct TempEnv {
  TempEnv();
  TempEnv(const TempEnv&) = delete;
  TempDir dir;
  fs::path home, config_home, data_home, cache_home;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view bytes);

}  // namespace pm::test
