#pragma once
// The running turn's journal: a small file beside the transcript holding what the turn has
// produced so far (the person's message and the entries), rewritten whole with the stores'
// crash-safe write at most once per interval and at once at each tool call, on a thread of its
// own so that the stream never waits for the disk. A program killed mid-turn loses at most that
// interval: the journal left behind is folded into the transcript, once, at the next start or
// when the conversation is opened.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "core/result.hpp"

namespace pm::acp {

namespace fs = std::filesystem;

// "turn-<key>.json" beside "transcript-<key>.json"; empty for a path of another form.
fs::path journal_path(const fs::path& transcript);
// The transcript a journal belongs to; empty for a path of another form.
fs::path journal_transcript(const fs::path& journal);

// The journal files of the app's turns, as the app manages them. Every journal file is written,
// folded and removed under its lock, which also knows the files a turn of the app is writing now
// (those are never folded nor removed from outside).
class TurnJournals {
 public:
  std::unique_lock<std::mutex> lock() { return std::unique_lock(m_); }
  // With the lock held: a turn of the app writes the file, or the page that holds the ended
  // turn is still there to store it. Neither is folded.
  // `held` is the caller's hold of lock(): a page's check runs with it let go (it takes the
  // conversations' own lock, which is held while a channel and its journal go).
  bool live(const fs::path& path, std::unique_lock<std::mutex>& held);
  // With the lock held: the file no longer waits for a page (the page's store landed).
  void released(const fs::path& path) { kept_for_page_.erase(path.string()); }

 private:
  friend class TurnJournal;
  std::mutex m_;
  std::set<std::string> live_files_;
  std::map<std::string, std::function<bool()>> kept_for_page_;
};

// What the writer did, for the bench.
struct JournalFigures {
  std::uint64_t writes = 0;
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds spent{0};  // serialising and writing
};

class TurnJournal {
 public:
  // `snapshot` gives the file's content: {id, prompt, bare, entries}; it is called on the writer
  // thread and takes the locks it needs itself.
  TurnJournal(std::shared_ptr<TurnJournals> journals, fs::path path, std::chrono::milliseconds every,
              std::function<ojson()> snapshot);
  ~TurnJournal();
  TurnJournal(const TurnJournal&) = delete;
  TurnJournal& operator=(const TurnJournal&) = delete;

  // A turn started: the file is written at once (the person's message is on disk before the
  // agent reads it).
  void begin();
  // The turn produced something: written within the interval, or at once.
  void touch(bool at_once);
  // The turn is over. `content` given: written as the last word, kept until the transcript that
  // holds the turn is written (a page's store) or folded, and never folded while `held` (the
  // page that will store it is still there) says so; null: the turn is stored, the file goes.
  void end(const ojson* content, std::function<bool()> held = {});

  const fs::path& path() const { return path_; }
  JournalFigures figures() const;

 private:
  void run();
  Result<void> write_locked(const std::string& bytes);

  std::shared_ptr<TurnJournals> journals_;
  fs::path path_;
  std::chrono::milliseconds every_;
  std::function<ojson()> snapshot_;
  mutable std::mutex m_;  // the flags below
  std::condition_variable cv_;
  bool live_ = false, dirty_ = false, now_ = false, stop_ = false;
  bool failing_ = false;  // the writer thread's own
  std::uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point last_{};
  JournalFigures figures_;
  std::thread writer_;
};

// A new journal id: unique across runs of the program.
std::string new_journal_id();

}  // namespace pm::acp
