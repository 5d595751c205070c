#pragma once
// Opening links and files with the desktop's default application (xdg-open, no shell), and
// revealing a file in the file manager (org.freedesktop.FileManager1, else its folder).

#include <filesystem>
#include <mutex>

#include "core/app.hpp"

namespace pm::gtk {

class XdgOpener : public Opener {
 public:
  Result<void> open_url(const std::string& url) override;
  Result<void> reveal(const fs::path& path) override;
};

// Automation mode: records every request as a JSON line in a file instead of opening anything.
class RecordingOpener : public Opener {
 public:
  explicit RecordingOpener(fs::path file) : file_(std::move(file)) {}
  Result<void> open_url(const std::string& url) override;
  Result<void> reveal(const fs::path& path) override;

 private:
  std::mutex m_;
  fs::path file_;
};

}  // namespace pm::gtk
