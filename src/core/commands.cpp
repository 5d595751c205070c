/*
 * Turns a named call with a JSON payload into a run of the function registered under that name,
 * and sends back its reply. Registrations fill a table folder by folder; dispatch looks the name
 * up, and the body reads its arguments through Args. The typed readers there share two decode
 * templates and differ in the converter they pass. A failed read becomes an error naming the key
 * and the command, and an exception from a body becomes an error reply too.
 */
#include "core/commands.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

#include "core/runtime.hpp"

namespace pm {

namespace {
std::string invalid_type(const json& v, const char* expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}
std::string invalid_value(const json& v, const char* expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json(v), expected);
}

// Unsigned whole number within [0, max]; fractions and exponents (2.0 included) are refused.
Result<std::uint64_t> unsigned_of(const json& v, std::uint64_t max, const char* type) {
  // A number of the right kind but out of range is an invalid value, anything else an invalid
  // type. With a max of 255, 255 passes, 256 and -1 are invalid values, and 2.5 is an invalid
  // type.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return Err(invalid_value(v, type));
    return n;
  }
  // Signed integers land here. The sign is tested before the cast, since -1 cast to unsigned would
  // become the largest 64-bit number.
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return Err(invalid_value(v, type));
    return static_cast<std::uint64_t>(n);
  }
  return Err(invalid_type(v, type));
}
}  // namespace

// Wraps a description with the key and the command, so that the page can tell which argument of
// which call was refused.
Error Args::invalid(const char* key, const std::string& description) const {
  return Err(fmt::format("invalid args `{}` for command `{}`: {}", key, call_.command, description));
}

// The pointer leads into the call's payload and must not outlive it. A null value counts as
// present here; it is left to the converter to refuse it.
Result<const json*> Args::required(const char* key) const {
  if (call_.bytes_payload)
    return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    call_.command, key));
  if (call_.payload.is_object()) {
    auto it = call_.payload.find(key);
    if (it != call_.payload.end()) return &*it;
  }
  return invalid(key, fmt::format("command {} missing required key {}", call_.command, key));
}

// A missing key, a null value and a payload that is not an object all give a null pointer, which
// means "not given". A bytes payload is still an error, as it cannot carry keys at all.
Result<const json*> Args::optional(const char* key) const {
  if (call_.bytes_payload)
    return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    call_.command, key));
  if (!call_.payload.is_object()) return nullptr;
  auto it = call_.payload.find(key);
  if (it == call_.payload.end() || it->is_null()) return nullptr;
  return &*it;
}

// Every typed accessor: the key's value (required or optional) through its converter, a mismatch
// named with the key.
template <class T, class Conv>
Result<T> Args::decode(const char* key, Conv conv) const {
  const json* v = TRY(required(key));
  auto r = conv(*v);
  if (!r.ok()) return invalid(key, r.error());
  return r.release_value();
}

// Absence is a success with an empty optional, but a value of the wrong type is still an error:
// for opt_u32, null gives nothing while "5" as a string is refused.
template <class T, class Conv>
Result<std::optional<T>> Args::decode_optional(const char* key, Conv conv) const {
  const json* v = TRY(optional(key));
  if (!v) return std::optional<T>{};
  auto r = conv(*v);
  if (!r.ok()) return invalid(key, r.error());
  return std::optional<T>{r.release_value()};
}

namespace {
Result<std::string> conv_str(const json& v) {
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  return v.get<std::string>();
}
Result<bool> conv_bool(const json& v) {
  if (!v.is_boolean()) return Err(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
Result<std::uint32_t> conv_u32(const json& v) {
  auto r = unsigned_of(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r.ok()) return r.release_error();
  return static_cast<std::uint32_t>(r.value());
}
Result<std::uint64_t> conv_u64(const json& v) {
  return unsigned_of(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}
// Same range as conv_u64; the two differ in the type name that the error shows.
Result<std::uint64_t> conv_usize(const json& v) {
  return unsigned_of(v, std::numeric_limits<std::uint64_t>::max(), "usize");
}
Result<std::int64_t> conv_i64(const json& v) {
  // is_number_integer is also true for unsigned values, so those are excluded here and get their
  // own range check below. 9223372036854775807 passes that check and 9223372036854775808 is
  // refused instead of turning negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Err(invalid_value(v, "i64"));
    return static_cast<std::int64_t>(n);
  }
  return Err(invalid_type(v, "i64"));
}
// Whole numbers are accepted as well; beyond 2^53 they may be rounded, as a double cannot hold
// each of them.
Result<double> conv_f64(const json& v) {
  if (!v.is_number()) return Err(invalid_type(v, "f64"));
  return v.get<double>();
}
// One element of another type refuses the whole list; no partial result comes back. An empty array
// gives an empty list.
Result<std::vector<std::string>> conv_strings(const json& v) {
  if (!v.is_array()) return Err(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return Err(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}
// Takes an array of numbers from 0 to 255 and packs each into one char, so [72, 105] becomes "Hi".
// The string is raw bytes: it may hold zeros and need not be valid text.
Result<std::string> conv_bytes(const json& v) {
  if (!v.is_array()) return Err(invalid_type(v, "a sequence"));
  std::string out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto b = unsigned_of(e, 255, "u8");
    if (!b.ok()) return b.release_error();
    out.push_back(static_cast<char>(b.value()));
  }
  return out;
}
// The pairs stay in a list and not a map, so their order and repeated first members are kept. The
// size is checked before e[0] and e[1] are read.
Result<std::vector<std::pair<std::string, std::string>>> conv_pairs(const json& v) {
  if (!v.is_array()) return Err(invalid_type(v, "a sequence"));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : v) {
    if (!e.is_array()) return Err(invalid_type(e, "a tuple of size 2"));
    if (e.size() != 2) return Err(fmt::format("invalid length {}, expected a tuple of size 2", e.size()));
    if (!e[0].is_string()) return Err(invalid_type(e[0], "a string"));
    if (!e[1].is_string()) return Err(invalid_type(e[1], "a string"));
    out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  }
  return out;
}
}  // namespace

Result<std::string> Args::str(const char* key) const { return decode<std::string>(key, conv_str); }
Result<std::optional<std::string>> Args::opt_str(const char* key) const {
  return decode_optional<std::string>(key, conv_str);
}
Result<bool> Args::boolean(const char* key) const { return decode<bool>(key, conv_bool); }
Result<std::optional<bool>> Args::opt_bool(const char* key) const { return decode_optional<bool>(key, conv_bool); }
Result<std::uint32_t> Args::u32(const char* key) const { return decode<std::uint32_t>(key, conv_u32); }
Result<std::optional<std::uint32_t>> Args::opt_u32(const char* key) const {
  return decode_optional<std::uint32_t>(key, conv_u32);
}
Result<std::uint64_t> Args::u64(const char* key) const { return decode<std::uint64_t>(key, conv_u64); }
Result<std::optional<std::uint64_t>> Args::opt_u64(const char* key) const {
  return decode_optional<std::uint64_t>(key, conv_u64);
}
Result<std::uint64_t> Args::usize(const char* key) const { return decode<std::uint64_t>(key, conv_usize); }
Result<std::int64_t> Args::i64(const char* key) const { return decode<std::int64_t>(key, conv_i64); }
Result<std::optional<std::int64_t>> Args::opt_i64(const char* key) const {
  return decode_optional<std::int64_t>(key, conv_i64);
}
Result<double> Args::f64(const char* key) const { return decode<double>(key, conv_f64); }
Result<std::optional<double>> Args::opt_f64(const char* key) const { return decode_optional<double>(key, conv_f64); }
Result<std::vector<std::string>> Args::strings(const char* key) const {
  return decode<std::vector<std::string>>(key, conv_strings);
}
Result<std::string> Args::bytes(const char* key) const { return decode<std::string>(key, conv_bytes); }
Result<std::vector<std::pair<std::string, std::string>>> Args::string_pairs(const char* key) const {
  return decode<std::vector<std::pair<std::string, std::string>>>(key, conv_pairs);
}
// Copies the value out unconverted. Null passes through as a value, but a missing key is still an
// error.
Result<json> Args::any(const char* key) const {
  const json* v = TRY(required(key));
  return *v;
}

void CommandTable::sync(const std::string& name, Body body, Here, const char* file) {
  add(name, Entry{Mode::Sync, std::move(body), file});
}
void CommandTable::async(const std::string& name, Body body, Here, const char* file) {
  add(name, Entry{Mode::Async, std::move(body), file});
}

void CommandTable::add(const std::string& name, Entry entry) {
  // While fill runs, a command must come from that folder's own commands.cpp: under the folder
  // "app" the origin has to be exactly "src/app/commands.cpp". Outside fill the name is empty and
  // no origin is checked.
  if (!filling_.empty()) {
    auto own = "src/" + filling_ + "/commands.cpp";
    if (entry.origin != own) {
      throw std::logic_error(
          fmt::format("command `{}` of {} is registered from {}, not {}", name, filling_, entry.origin, own));
    }
  }
  // emplace leaves an existing entry alone, so a duplicate name throws and the first registration
  // stays.
  if (!entries_.emplace(name, std::move(entry)).second) {
    throw std::logic_error(fmt::format("command `{}` is registered twice", name));
  }
}

void CommandTable::fill(std::string_view folder, void (*registration)(CommandTable&)) {
  filling_ = folder;
  try {
    registration(*this);
  } catch (...) {
    // The folder name is cleared on this path too; left set, it would hold later registrations to
    // the wrong folder. Commands added before the throw stay in the table.
    filling_.clear();
    throw;
  }
  filling_.clear();
}

// The pointer leads into the table itself, and is null for an unknown name.
const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

namespace {
// Nothing thrown by a body gets past this function, so the caller has a result to reply with in
// each case. The failure is also reported through report_panic.
Result<ojson> run_body(const CommandTable::Entry& entry, const AppHandle& app, const Call& call) {
  try {
    Args args(app, call);
    return entry.body(args);
  } catch (...) {
    auto what = detail::describe_exception(std::current_exception());
    report_panic("command " + call.command, what);
    return Err("command " + call.command + " panicked: " + what);
  }
}
}  // namespace

// Returns false when the name is unknown, and then no reply has been sent. True means that the
// call was taken on, not that the command succeeded or has finished.
bool invoke_handler(const CommandTable& table, const AppHandle& app, Call call, From from) {
  const auto* entry = table.find(call.command);
  if (!entry) return false;
  // An async command called from a task worker runs right there, without queueing for the pool a
  // second time; from elsewhere it goes to the pool.
  if (entry->mode == Mode::Sync || from == From::TaskWorker) {
    auto r = run_body(*entry, app, call);
    call.reply(std::move(r));
    return true;
  }
  // The call is shared because both the task and the failure path below need its reply. The task
  // copies the entry, so it does not depend on the table staying alive.
  auto shared = std::make_shared<Call>(std::move(call));
  auto submitted = task_pool().submit([entry, app, shared] {
    auto r = run_body(*entry, app, *shared);
    shared->reply(std::move(r));
  });
  // A refused submission means the task will not reply, so the error is sent from here.
  if (!submitted.ok()) shared->reply(Err("task cancelled: " + submitted.error()));
  return true;
}

void dispatch(const CommandTable& table, const AppHandle& app, Call call, From from) {
  // Both copies are taken before the move, as the call is gone by the time an unknown name is
  // found out.
  auto reply = call.reply;
  std::string name = call.command;
  if (!invoke_handler(table, app, std::move(call), from)) reply(Err("Command " + name + " not found"));
}

}  // namespace pm
