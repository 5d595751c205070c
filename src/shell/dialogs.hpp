#pragma once
// Native dialogs (GtkFileChooserNative, message and confirmation dialogs), and the double that
// end-to-end tests answer from a file in automation mode.

#include <filesystem>
#include <mutex>

#include "core/app.hpp"

namespace pm::gtk {

class GtkDialogs : public Dialogs {
 public:
  std::optional<fs::path> pick_folder(const std::string& title) override;
  std::vector<fs::path> pick_files(const std::string& title, const std::optional<FileFilter>& filter,
                                   bool multiple) override;
  void message(const std::string& title, const std::string& text) override;
  bool confirm(const std::string& title, const std::string& text) override;
};

// Answers from a JSON file holding an array, consumed from the front: {"folder": "/p"},
// {"files": ["/a", "/b"]}, {"confirm": true}, or null for a cancelled dialog. An empty array
// cancels everything. Every dialog shown is appended to `<file>.log` as one JSON line.
class CannedDialogs : public Dialogs {
 public:
  explicit CannedDialogs(fs::path file) : file_(std::move(file)) {}
  std::optional<fs::path> pick_folder(const std::string& title) override;
  std::vector<fs::path> pick_files(const std::string& title, const std::optional<FileFilter>& filter,
                                   bool multiple) override;
  void message(const std::string& title, const std::string& text) override;
  bool confirm(const std::string& title, const std::string& text) override;

 private:
  json next(const std::string& kind, const std::string& title, const std::string& text);
  std::mutex m_;
  fs::path file_;
};

}  // namespace pm::gtk
