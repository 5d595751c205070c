/*
 * Writes the running turn's snapshot to its file from one thread per journal. begin, touch and end
 * change flags under m_ and the first two wake the thread, which takes the snapshot with no lock
 * of its own held. The journals' lock is taken before m_ where both are needed; the reverse order
 * could deadlock. A generation number, read before the snapshot and compared before the write,
 * drops a snapshot whose turn is over.
 */
#include "agent/turn_journal.hpp"

#include <atomic>

#include "core/log.hpp"
#include "platform/atomic.hpp"
#include "platform/random.hpp"

namespace pm::acp {

namespace {

constexpr const char* kTarget = "app_lib::acp";
constexpr std::string_view kTranscriptPrefix = "transcript-";
constexpr std::string_view kJournalPrefix = "turn-";
constexpr std::string_view kSuffix = ".json";

// "transcript-a.json" becomes "turn-a.json" in the same folder. "transcript-.json" has 16
// characters, no more than prefix and suffix together (11 + 5), so its empty key gives an empty
// path.
fs::path swap_prefix(const fs::path& p, std::string_view from, std::string_view to) {
  std::string name = p.filename().string();
  if (name.size() <= from.size() + kSuffix.size() || name.compare(0, from.size(), from) != 0 ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return {};
  return p.parent_path() / (std::string(to) + name.substr(from.size()));
}

}  // namespace

fs::path journal_path(const fs::path& transcript) { return swap_prefix(transcript, kTranscriptPrefix, kJournalPrefix); }
fs::path journal_transcript(const fs::path& journal) { return swap_prefix(journal, kJournalPrefix, kTranscriptPrefix); }

bool TurnJournals::live(const fs::path& path, std::unique_lock<std::mutex>& held) {
  if (live_files_.count(path.string()) > 0) return true;
  auto it = kept_for_page_.find(path.string());
  if (it == kept_for_page_.end() || !it->second) return false;
  // Copied, because the map's entry may be erased while the lock is let go.
  auto check = it->second;
  held.unlock();
  bool holds = check();
  held.lock();
  // What changed while the lock was let go wins: a new turn writes the file, or the page's
  // store released it.
  if (live_files_.count(path.string()) > 0) return true;
  if (kept_for_page_.count(path.string()) == 0) return false;
  return holds;
}

std::string new_journal_id() {
  // A tag of this run tells its ids from those of an earlier run that died in the same millisecond.
  static const std::string run = [] {
    // Without random bytes the tag is "0", and the time and the counter alone tell ids apart.
    auto tag = system_random_hex(4);
    return tag.ok() ? *tag : std::string("0");
  }();
  static std::atomic<std::uint64_t> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) + "-" + run + "-" +
         std::to_string(++counter);
}

TurnJournal::TurnJournal(std::shared_ptr<TurnJournals> journals, fs::path path, std::chrono::milliseconds every,
                         std::function<ojson()> snapshot)
    : journals_(std::move(journals)), path_(std::move(path)), every_(every), snapshot_(std::move(snapshot)) {
  writer_ = std::thread([this] { run(); });
}

TurnJournal::~TurnJournal() {
  {
    // Set under the lock, so that the writer cannot miss it between testing stop_ and going to
    // wait.
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined before the journals' lock is taken: the writer may need that lock to finish its last
  // write, and holding it here would deadlock.
  writer_.join();
  // A turn still running when its channel goes (the program's exit) keeps its file: the next
  // start folds it in as cut off.
  auto journals = journals_->lock();
  journals_->live_files_.erase(path_.string());
}

void TurnJournal::begin() {
  {
    auto journals = journals_->lock();
    journals_->live_files_.insert(path_.string());
    // The file now belongs to the new turn, so a page's claim on the previous one ends.
    journals_->kept_for_page_.erase(path_.string());
    std::lock_guard lock(m_);
    live_ = dirty_ = now_ = true;
    ++generation_;
  }
  cv_.notify_all();
}

void TurnJournal::touch(bool at_once) {
  {
    std::lock_guard lock(m_);
    // Outside a turn there is nothing to write, and a late call must not bring back a file that
    // end has removed.
    if (!live_) return;
    dirty_ = true;
    if (at_once) now_ = true;
  }
  cv_.notify_all();
}

void TurnJournal::end(const ojson* content, std::function<bool()> held) {
  // Held to the end of the method, so that neither the writer nor a fold comes between clearing
  // the flags and the last write or removal.
  auto journals = journals_->lock();
  {
    std::lock_guard lock(m_);
    live_ = dirty_ = now_ = false;
    ++generation_;
  }
  journals_->live_files_.erase(path_.string());
  journals_->kept_for_page_.erase(path_.string());
  if (content) {
    if (held) journals_->kept_for_page_[path_.string()] = std::move(held);
    auto w = write_locked(to_compact(*content));
    if (!w.ok()) log::warn(kTarget, "[acp] turn journal not written: " + w.error());
    return;
  }
  std::error_code ec;
  // A file that is already gone sets no error, so only a real failure is logged.
  fs::remove(path_, ec);
  if (ec) log::warn(kTarget, "[acp] turn journal not removed: " + ec.message());
}

JournalFigures TurnJournal::figures() const {
  std::lock_guard lock(m_);
  return figures_;
}

// The caller holds the journals' lock but not m_, which is taken here for the figures. A failed
// write is counted too.
Result<void> TurnJournal::write_locked(const std::string& bytes) {
  auto started = std::chrono::steady_clock::now();
  auto w = write_atomic(path_, bytes);
  std::lock_guard lock(m_);
  figures_.writes++;
  figures_.bytes += bytes.size();
  figures_.spent += std::chrono::steady_clock::now() - started;
  return w;
}

void TurnJournal::run() {
  std::unique_lock lock(m_);
  while (!stop_) {
    if (!live_ || !dirty_) {
      // Each wake-up goes back to the top of the loop and tests every flag again, so a spurious
      // one does no harm.
      cv_.wait(lock);
      continue;
    }
    // With an interval of 500 ms and a last round ended at 10.0 s, a touch at 10.2 s is written at
    // 10.5 s; an urgent one sets now_ and goes at once.
    auto due = last_ + every_;
    if (!now_ && std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    // Cleared before the snapshot: a touch that comes during it sets dirty_ again and gets another
    // write.
    dirty_ = now_ = false;
    std::uint64_t generation = generation_;
    lock.unlock();
    auto started = std::chrono::steady_clock::now();
    std::string bytes = to_compact(snapshot_());
    auto made = std::chrono::steady_clock::now() - started;
    {
      auto journals = journals_->lock();
      bool current;
      {
        std::lock_guard again(m_);
        // live_ alone is not enough: if the turn ended and another began during the snapshot, it
        // is true again, but the generation has moved on.
        current = live_ && generation == generation_;
        figures_.spent += made;
      }
      // A turn that ended meanwhile has had its last word: nothing may come after it.
      if (current) {
        // A full disk fails every write: said once until a write lands again.
        auto w = write_locked(bytes);
        if (!w.ok() && !failing_) log::warn(kTarget, "[acp] turn journal not written: " + w.error());
        failing_ = !w.ok();
      }
    }
    lock.lock();
    // The interval runs from the end of this round, so a slow disk does not lead to back-to-back
    // writes.
    last_ = std::chrono::steady_clock::now();
  }
}

}  // namespace pm::acp
