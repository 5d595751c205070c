#pragma once
// The command layer: the page calls a command by name with one JSON object of camelCase
// arguments; the dispatcher matches the name exactly, decodes the inputs in declared order
// (injected states first) and answers once, with a JSON value or one error text.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace pm {

struct Call {
  std::string command;
  json payload = json::object();
  bool bytes_payload = false;  // the shell can deliver a raw buffer; no command accepts one
  std::string window_label;    // the window whose web view made the call
  std::function<void(Result<ojson>)> reply;
};

// Decodes one call's inputs. Every accessor fails with the page-facing text naming the key.
class Args {
 public:
  Args(AppHandle app, const Call& call) : app_(std::move(app)), call_(call) {}

  const AppHandle& app() const { return app_; }
  const std::string& command() const { return call_.command; }
  const std::string& window_label() const { return call_.window_label; }

  // An injected shared state, looked up by type.
  template <class T>
  Result<std::shared_ptr<T>> state(const char* key) const {
    auto s = app_->state<T>();
    if (!s)
      return Err("state not managed for field `" + std::string(key) + "` on command `" + call_.command +
                 "`. You must call `.manage()` before using this command");
    return s;
  }

  Result<std::string> str(const char* key) const;
  Result<std::optional<std::string>> opt_str(const char* key) const;
  Result<bool> boolean(const char* key) const;
  Result<std::optional<bool>> opt_bool(const char* key) const;
  Result<std::uint32_t> u32(const char* key) const;
  Result<std::optional<std::uint32_t>> opt_u32(const char* key) const;
  Result<std::uint64_t> u64(const char* key) const;
  Result<std::optional<std::uint64_t>> opt_u64(const char* key) const;
  // Indexes and places: a u64 whose errors say "usize", as the page's authors expect.
  Result<std::uint64_t> usize(const char* key) const;
  Result<std::int64_t> i64(const char* key) const;
  Result<std::optional<std::int64_t>> opt_i64(const char* key) const;
  Result<double> f64(const char* key) const;
  Result<std::optional<double>> opt_f64(const char* key) const;
  Result<std::vector<std::string>> strings(const char* key) const;
  Result<std::string> bytes(const char* key) const;  // an array of 0..255, as a byte string
  Result<std::vector<std::pair<std::string, std::string>>> string_pairs(const char* key) const;
  // Any JSON value, taken unchanged (a missing key is still an error).
  Result<json> any(const char* key) const;

  // A record decoded by its owner: `decode` gets the present, non-null value and answers the
  // record or the reader's description of the mismatch.
  template <class T>
  Result<T> record(const char* key, const std::function<Result<T>(const json&)>& decode) const {
    const json* v = TRY(required(key));
    auto r = decode(*v);
    if (!r.ok()) return invalid(key, r.error());
    return r;
  }

  // The failure text for `key` with the reader's description.
  Error invalid(const char* key, const std::string& description) const;

 private:
  template <class T, class Conv>
  Result<T> decode(const char* key, Conv conv) const;
  template <class T, class Conv>
  Result<std::optional<T>> decode_optional(const char* key, Conv conv) const;
  Result<const json*> required(const char* key) const;
  // nullptr when the key is missing or null.
  Result<const json*> optional(const char* key) const;

  AppHandle app_;
  const Call& call_;
};

enum class Mode { Sync, Async };

using Body = std::function<Result<ojson>(Args&)>;

class CommandTable {
  // Made only by the default arguments below: a caller cannot pass one, so it cannot pass the
  // file after it either, and the file recorded is always the one the call is written in.
  class Here {
    friend class CommandTable;
    Here() = default;
  };

 public:
  struct Entry {
    Mode mode;
    Body body;
    // The file the command was registered from: relative to the source tree for the program's
    // folders (their libraries are built with the tree's prefix mapped away), as the compiler
    // was handed it elsewhere.
    std::string_view origin;
  };
  // A name registered twice is a fault of the program, not a replacement: it throws a
  // std::logic_error naming the command, so the start-up stops there. (clang 14 lacks
  // std::source_location; both compilers have the builtin.)
  void sync(const std::string& name, Body body, Here = {}, const char* file = __builtin_FILE());
  // Runs as a task; a body with blocking work hands it to `blocking()` and waits.
  void async(const std::string& name, Body body, Here = {}, const char* file = __builtin_FILE());
  // Runs a folder's registration: each command it adds must be registered from that folder's
  // commands.cpp (a std::logic_error otherwise), so no folder fills the table for another.
  void fill(std::string_view folder, void (*registration)(CommandTable&));
  const Entry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  const std::unordered_map<std::string, Entry>& entries() const { return entries_; }

 private:
  void add(const std::string& name, Entry entry);

  std::unordered_map<std::string, Entry> entries_;
  std::string filling_;  // the folder whose registration runs, empty outside one
};

// Where a call is started from: a caller that already runs on a worker of the task pool (the
// shell's bridge hands every call to one) runs an asynchronous body right there, so that a call
// crosses to the pool once.
enum class From { AnyThread, TaskWorker };

// Starts a known command and answers later through call.reply; false (and no answer) for an
// unknown name, which the shell answers itself.
bool invoke_handler(const CommandTable& table, const AppHandle& app, Call call, From from = From::AnyThread);
// invoke_handler, answering an unknown name with "Command <name> not found".
void dispatch(const CommandTable& table, const AppHandle& app, Call call, From from = From::AnyThread);

}  // namespace pm
