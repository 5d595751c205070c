#pragma once
// The life cycle every JSON store shares: read the whole file, refuse what is not UTF-8 or not
// the store's strict form, keep a copy of an unreadable file before anything replaces it, and
// write the file whole (atomically) under the store's lock. A store brings its decoder and
// encoder, and its own words for a file it had to set aside.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/keyed_lock.hpp"
#include "core/log.hpp"
#include "core/result.hpp"

namespace pm {

namespace fs = std::filesystem;

// What reading a store's file found.
template <class T>
struct Loaded {
  enum State { Absent, Read, NotRead, NotDecoded } state = Absent;
  T value{};  // the file's records; empty unless Read
  // NotRead: the system's words, or the UTF-8 check's; NotDecoded: the decoder's.
  std::string problem;

  bool unreadable() const { return state == NotRead || state == NotDecoded; }
};

template <class T>
struct Codec {
  std::function<Result<T>(std::string_view)> decode;
  std::function<Result<std::string>(const T&)> encode;  // its error is answered unchanged
};

// A file set aside, as the store's words describe it.
struct SetAside {
  fs::path file;
  fs::path copy;        // once kept
  std::string why;      // the system's words, when no copy could be kept
  std::string problem;  // what made the file unreadable
};

// How a store speaks of a file it sets aside, and of a folder it cannot make. Empty members
// take the first stores' words: "<name> was unreadable: copied to <copy> before rewriting it",
// "cannot keep a copy of the unreadable <name>: <why>" and "cannot create: <why>".
struct StoreWords {
  std::string target = "app_lib";
  log::Level level = log::Level::Warn;
  std::function<std::string(const SetAside&)> kept{};  // the log record once a copy is kept
  std::function<std::string(const SetAside&)> lost{};  // the error when none could be
  bool log_lost = false;                               // that error is also a log record
  std::function<std::string(const std::error_code&)> cannot_create{};
};

class JsonStore {
 public:
  // `makes_folder`: the file's folder is made before a write (a project's data folder).
  explicit JsonStore(StoreWords words = {}, bool makes_folder = false);

  template <class T>
  Loaded<T> read(const fs::path& file, const std::function<Result<T>(std::string_view)>& decode) const {
    Loaded<std::string> text = read_text(file);
    Loaded<T> out;
    out.state = text.state == Loaded<std::string>::Read      ? Loaded<T>::Read
                : text.state == Loaded<std::string>::NotRead ? Loaded<T>::NotRead
                                                             : Loaded<T>::Absent;
    out.problem = std::move(text.problem);
    if (out.state != Loaded<T>::Read) return out;
    auto decoded = decode(text.value);
    if (decoded.ok()) {
      out.value = decoded.release_value();
    } else {
      out.state = Loaded<T>::NotDecoded;
      out.problem = decoded.error();
    }
    return out;
  }

  // `read`, under the file's lock, setting an unreadable file aside at once rather than at its
  // first write: for a store read at start-up, whose loss the user must hear of before anything
  // writes (the notice names the copy). Reading it again unchanged finds the same copy.
  template <class T>
  Loaded<T> read_keeping(const fs::path& file, const std::function<Result<T>(std::string_view)>& decode) {
    auto lock = locks_.lock(file.string());
    Loaded<T> out = read(file, decode);
    if (out.unreadable()) (void)set_aside(file, out.problem);
    return out;
  }

  // Copies an unreadable file to `<file>.bak`, or the next free `<file>.bak.N` (N from 2): a
  // copy kept earlier is never replaced (one holding the same bytes is used again). Logs a copy
  // once a run and adds it to `set_aside_copies`; the error is the store's words.
  // `copy_base`, when given, names the copies in place of the file (a secret's copy kept out of
  // the project's tree).
  Result<fs::path> set_aside(const fs::path& file, const std::string& problem, const fs::path& copy_base = {}) const;

  // Read, change, write back, under the file's lock. Nothing is written when `apply` fails, and
  // an unreadable file is set aside before it is replaced, or not replaced at all. Errors:
  // `apply`'s or the encoder's unchanged, "cannot create: …", "cannot write: …".
  template <class T>
  Result<T> change(const fs::path& file, const Codec<T>& codec, const std::function<Result<void>(T&)>& apply) {
    auto lock = locks_.lock(file.string());
    Loaded<T> current = read(file, codec.decode);
    TRY(apply(current.value));
    TRY(make_folder(file));
    std::string bytes = TRY(codec.encode(current.value));
    if (current.unreadable()) {
      auto kept = set_aside(file, current.problem);
      if (!kept.ok()) return Err("cannot write: " + kept.error());
    }
    TRY(write_worded(file, bytes));
    return std::move(current.value);
  }

  // Writes a whole new value (one the page sends whole), under the file's lock. With `decode`,
  // a file it cannot read is set aside first, or not replaced at all. Errors as `change`.
  template <class T>
  Result<void> replace(const fs::path& file, const T& value, const std::function<Result<std::string>(const T&)>& encode,
                       const std::function<Result<T>(std::string_view)>& decode = {}) {
    auto lock = locks_.lock(file.string());
    TRY(make_folder(file));
    std::string bytes = TRY(encode(value));
    if (decode) {
      Loaded<T> current = read(file, decode);
      if (current.unreadable()) {
        auto kept = set_aside(file, current.problem);
        if (!kept.ok()) return Err("cannot write: " + kept.error());
      }
    }
    return write_worded(file, bytes);
  }

  // The bare write for a store held in memory, which words its own errors: the error is the
  // system's description.
  Result<void> write(const fs::path& file, std::string_view bytes);

 private:
  Loaded<std::string> read_text(const fs::path& file) const;
  Result<void> make_folder(const fs::path& file) const;
  Result<void> write_worded(const fs::path& file, std::string_view bytes) const;

  StoreWords words_;
  bool makes_folder_;
  KeyedLock locks_;
};

// A text store (notes, environment files) that cannot be read, or is not UTF-8, set aside as the
// JSON stores are: before it is shown as unreadable, and before anything replaces it. The error
// when no copy could be kept (nothing may then be written over it).
Result<void> keep_unreadable_text(const fs::path& file, const fs::path& copy_base = {});

// The copies that set-asides of this run kept, oldest first, each copy once: the page tells the
// user of them, since an unreadable store otherwise reads as a fresh start.
std::vector<SetAside> set_aside_copies();
// Called (on the thread that set the file aside) with each copy kept; set once at start-up.
void on_set_aside(std::function<void(const SetAside&)> listener);

// The frame of a change to records held in memory: apply, save, and put the records back as
// they were when the save fails (its error is answered unchanged). The caller holds their lock.
template <class T>
Result<void> change_held(T& held, const std::function<void(T&)>& apply,
                         const std::function<Result<void>(const T&)>& save) {
  T before = held;
  apply(held);
  auto saved = save(held);
  if (!saved.ok()) held = std::move(before);
  return saved;
}

}  // namespace pm
