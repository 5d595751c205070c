// Service declarations: the record, its JSON forms and `services.json`.

#include <fmt/format.h>

#include "core/commands.hpp"
#include "core/text.hpp"
#include "platform/json_store.hpp"
#include "platform/process.hpp"
#include "processes/command_bodies.hpp"
#include "processes/services.hpp"
#include "projects/project_paths.hpp"
#include "projects/projects.hpp"

namespace pm {

// Turns service records into JSON and back, and keeps each project's list in its services.json.
// Text from the file and values sent by the page both become a tree of Node, so service_of and
// service_list_of apply one set of rules to both. Reads and writes take their path from
// services_path and share one static JsonStore: load_services hands it parse_service_file,
// services_write hands it service_file_bytes as well. service_to_json emits the same eight keys
// that service_of knows, so the two must change together.
const char* service_kind_value(Kind k) {
  switch (k) {
    case Kind::Build:
      return "build";
    case Kind::Check:
      return "check";
    default:
      return "service";
  }
}

Service clone_service(const Service& s) { return s; }

ojson service_to_json(const Service& s) {
  ojson o = ojson::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["dir"] = s.dir;
  o["command"] = s.command;
  // An unset port is written as null, not left out; service_of reads null back as unset.
  o["port"] = s.port ? ojson(*s.port) : ojson(nullptr);
  o["description"] = s.description;
  o["kind"] = service_kind_value(s.kind);
  o["locks"] = s.locks;
  return o;
}

ojson services_to_json(const std::vector<Service>& list) {
  ojson a = ojson::array();
  for (const auto& s : list) a.push_back(service_to_json(s));
  return a;
}

// The lock, its holder and the time go only with Blocked; the other two outcomes have nothing more
// to tell than their type.
ojson outcome_to_json(const StartOutcome& o) {
  ojson j = ojson::object();
  switch (o.type) {
    case StartOutcome::Started:
      j["outcome"] = "started";
      break;
    case StartOutcome::AlreadyRunning:
      j["outcome"] = "alreadyRunning";
      break;
    case StartOutcome::Blocked:
      j["outcome"] = "blocked";
      j["lock"] = o.lock;
      j["by_id"] = o.by_id;
      j["byName"] = o.by_name;
      j["since"] = o.since;
      break;
  }
  return j;
}

// Gives the enumerator's spelling, unlike the lower-case words of outcome_to_json; whatever is not
// one of the first two reads as Blocked.
const char* outcome_name(const StartOutcome& o) {
  switch (o.type) {
    case StartOutcome::Started:
      return "Started";
    case StartOutcome::AlreadyRunning:
      return "AlreadyRunning";
    default:
      return "Blocked";
  }
}

namespace {

// A parsed JSON value that remembers where it ended in the text (line 0: no text, e.g. an
// argument the page sent), so that a mismatch can say where it is.
struct Member;
// Holds a scalar, an array or an object, and the two flags say which. The scalar of an array or
// object stays null, so a test for null must look at the flags too.
struct Node {
  json scalar;  // null, boolean, number or string
  bool is_array = false, is_object = false;
  std::vector<Node> items;
  // In order, duplicates kept. Not a vector of pairs: std::pair of a type still being defined
  // is refused by clang with libstdc++.
  std::vector<Member> members;
  int line = 0, col = 0;

  json value() const;
  // The flags come first: for an array or object the scalar is null, and describe_json would
  // describe that instead.
  std::string describe() const {
    if (is_array) return "sequence";
    if (is_object) return "map";
    return describe_json(scalar);
  }
  std::string at(std::string msg) const {
    if (line > 0) msg += fmt::format(" at line {} column {}", line, col);
    return msg;
  }
};

// Holds a Node by value, so it can only be defined once Node is complete; Node in turn reaches
// Member only through a vector.
struct Member {
  std::string key;
  Node node;
};

json Node::value() const {
  if (is_array) {
    json a = json::array();
    for (const auto& i : items) a.push_back(i.value());
    return a;
  }
  if (is_object) {
    json o = json::object();
    for (const auto& [k, v] : members) o[k] = v.value();
    return o;
  }
  return scalar;
}

// Copies the value recursively and leaves every line at 0, so errors on it carry no position. A
// json object holds each key once, so the duplicate checks can only fire on trees built from text.
Node node_of(const json& v) {
  Node n;
  if (v.is_array()) {
    n.is_array = true;
    for (const auto& e : v) n.items.push_back(node_of(e));
  } else if (v.is_object()) {
    n.is_object = true;
    for (auto it = v.begin(); it != v.end(); ++it) n.members.push_back(Member{it.key(), node_of(it.value())});
  } else {
    n.scalar = v;
  }
  return n;
}

// Builds the tree from the strict reader, keeping every member (duplicates too) with where it
// ended: the file's rules, and their messages, are judged on the whole tree afterwards.
class NodeBuilder final : public JsonHandler {
 public:
  Node root;

  bool begin_object(JsonPos) override {
    open(place()).is_object = true;
    return true;
  }
  bool begin_array(JsonPos) override {
    open(place()).is_array = true;
    return true;
  }
  bool key(std::string&& k, JsonPos) override {
    // Kept until the member's value arrives: place() then moves it into the new Member, whether
    // the value is a scalar or opens an object or array.
    key_ = std::move(k);
    return true;
  }
  bool end_object(JsonPos at) override { return close(at); }
  bool end_array(JsonPos at) override { return close(at); }
  bool scalar(json&& v, JsonPos at) override {
    Node& n = place();
    n.scalar = std::move(v);
    mark(n, at);
    return true;
  }

 private:
  // Only the innermost open node grows, so pointers to the open ones stay valid.
  Node& place() {
    // Nothing is open yet, so this is the document's top-level value and it goes into root itself.
    if (open_.empty()) return root;
    Node& parent = *open_.back();
    if (parent.is_array) return parent.items.emplace_back();
    return parent.members.emplace_back(Member{std::move(key_), Node{}}).node;
  }
  Node& open(Node& n) {
    open_.push_back(&n);
    return n;
  }
  // Marks an array or object with the position of its closing bracket, which is why a missing
  // field is reported at the end of its record. It relies on the reader pairing each end with a
  // begin, as the stack is not tested for being empty.
  bool close(JsonPos at) {
    mark(*open_.back(), at);
    open_.pop_back();
    return true;
  }
  static void mark(Node& n, JsonPos at) {
    n.line = at.line;
    n.col = at.column;
  }

  // The path from root down to the innermost array or object still being read. The pointers lead
  // into root's own tree, so the builder must stay where it is during a read.
  std::vector<Node*> open_;
  std::string key_;
};

// Read like serde: no byte order mark, and no deeper than 128 levels.
Result<Node> read_nodes(std::string_view text) {
  NodeBuilder builder;
  TRY(read_json(text, builder, JsonRules{.skip_bom = false, .max_depth = 128}));
  // root is a member, so without the move the whole tree would be copied.
  return std::move(builder.root);
}

Result<std::string> text_field(const Node& v) {
  if (!v.scalar.is_string() || v.is_array || v.is_object)
    return Err(v.at("invalid type: " + v.describe() + ", expected a string"));
  return v.scalar.get<std::string>();
}

// Judges the members in the order of the text, so the first bad one is the one reported; missing
// fields come up only once every member has passed. Only id, name and command are required, and an
// empty string counts as present.
Result<Service> service_of(const Node& n) {
  if (!n.is_object) return Err(n.at("invalid type: " + n.describe() + ", expected struct Service"));
  Service s;
  // The index ties three things together: seen, kKeys and the cases of the switch. A new field
  // needs a place in each, and the size 8 raised here and in the loop.
  bool seen[8] = {};
  static const char* const kKeys[8] = {"id", "name", "dir", "command", "port", "description", "kind", "locks"};
  for (const auto& [key, v] : n.members) {
    int k = -1;
    for (int i = 0; i < 8; ++i)
      if (key == kKeys[i]) k = i;
    if (k < 0) continue;  // keys we do not know are skipped, whatever they hold
    // Tested before the value is read, so a repeated field is refused even when both values agree.
    // The position is that of the second value.
    if (seen[k]) return Err(v.at(fmt::format("duplicate field `{}`", key)));
    seen[k] = true;
    switch (k) {
      case 0:
        s.id = TRY(text_field(v));
        break;
      case 1:
        s.name = TRY(text_field(v));
        break;
      case 2:
        s.dir = TRY(text_field(v));
        break;
      case 3:
        s.command = TRY(text_field(v));
        break;
      case 4: {
        // Null leaves the port unset but still counts as seen, so a second `port` after it is a
        // duplicate.
        if (v.scalar.is_null() && !v.is_array && !v.is_object) break;
        // A json integer may be stored signed or unsigned; both are taken when not negative.
        // 3000.0 is stored as a float and ends in the type error below.
        bool whole =
            v.scalar.is_number_unsigned() || (v.scalar.is_number_integer() && v.scalar.get<std::int64_t>() >= 0);
        if (whole && !v.is_array && !v.is_object) {
          auto p = v.scalar.get<std::uint64_t>();
          // Must come before the cast, which would turn 65536 into 0; 65535 still passes.
          if (p > 65535) return Err(v.at("invalid value: " + v.describe() + ", expected u16"));
          s.port = static_cast<std::uint16_t>(p);
          break;
        }
        // Only negative integers get this far, so -1 is an invalid value, while "3000", true and
        // 30.5 are an invalid type.
        if (v.scalar.is_number_integer() && !v.is_array && !v.is_object)
          return Err(v.at("invalid value: " + v.describe() + ", expected u16"));
        return Err(v.at("invalid type: " + v.describe() + ", expected u16"));
      }
      case 5:
        s.description = TRY(text_field(v));
        break;
      case 6: {
        if (!v.scalar.is_string() || v.is_array || v.is_object)
          return Err(v.at("invalid type: " + v.describe() + ", expected enum Kind"));
        // The match is exact, case included: "Build" is an unknown variant.
        auto t = v.scalar.get<std::string>();
        if (t == "service")
          s.kind = Kind::Service;
        else if (t == "build")
          s.kind = Kind::Build;
        else if (t == "check")
          s.kind = Kind::Check;
        else
          return Err(v.at(fmt::format("unknown variant `{}`, expected one of `service`, `build`, `check`", t)));
        break;
      }
      case 7: {
        if (!v.is_array) return Err(v.at("invalid type: " + v.describe() + ", expected a sequence"));
        // One entry that is not a string fails the whole service. Names are kept as written, in
        // order and with repeats, because check_locks compares them for equality.
        for (const auto& e : v.items) s.locks.push_back(TRY(text_field(e)));
        break;
      }
    }
  }
  // The indexes of id, name and command in kKeys. When several are missing the first in this order
  // is named; the other fields keep the defaults of Service.
  for (int k : {0, 1, 3})
    if (!seen[k]) return Err(n.at(fmt::format("missing field `{}`", kKeys[k])));
  return s;
}

// All or nothing: the first bad record fails the list, and the good ones before it are dropped. An
// empty array is a valid, empty list.
Result<std::vector<Service>> service_list_of(const Node& n) {
  if (!n.is_array) return Err(n.at("invalid type: " + n.describe() + ", expected a sequence"));
  std::vector<Service> out;
  out.reserve(n.items.size());
  for (const auto& e : n.items) out.push_back(TRY(service_of(e)));
  return out;
}

}  // namespace

Result<Service> service_from_json(const json& v) { return service_of(node_of(v)); }
Result<std::vector<Service>> services_from_json(const json& v) { return service_list_of(node_of(v)); }

// The top level must be an object, but `services` may be absent: `{}` gives an empty list. Other
// top-level keys are skipped, and service_file_text does not write them.
Result<std::vector<Service>> parse_service_file(std::string_view text) {
  Node doc = TRY(read_nodes(text));
  if (!doc.is_object) return Err(doc.at("invalid type: " + doc.describe() + ", expected struct ServiceFile"));
  std::optional<std::vector<Service>> services;
  for (const auto& [key, v] : doc.members) {
    if (key != "services") continue;
    // The optional tells "not seen yet" from an empty list, so a second `services` is refused even
    // when the first was `[]`.
    if (services) return Err(v.at("duplicate field `services`"));
    services = TRY(service_list_of(v));
  }
  return services.value_or(std::vector<Service>{});
}

Result<std::string> service_file_text(const std::vector<Service>& services) {
  ojson list = ojson::array();
  for (const auto& s : services) list.push_back(service_to_json(s));
  ojson file = ojson::object();
  file["services"] = std::move(list);
  return to_pretty(file);
}

Result<fs::path> project_root_for(Store& store, const std::string& project_id) {
  return project_root(store, project_id);
}

// The one place where the file's path is made. load_services and services_write both come through
// here, so a path that confined refuses stops them before they reach the file.
Result<fs::path> services_path(Store& store, const std::string& project_id) {
  auto root = TRY(project_root_for(store, project_id));
  fs::path file = root / kDataFolderName / "services.json";
  TRY(confined(root, file));
  return file;
}

namespace {

// The page reads the file's error and may send a whole list back: an unreadable file is set
// aside as it is read, and again (the same copy) before a list replaces it.
JsonStore& service_files() {
  // One instance for the process, built on the first call and shared by all projects; the path
  // passed to each call tells their files apart.
  static JsonStore store(
      StoreWords{
          .cannot_create = [](const std::error_code& ec) { return "cannot create: " + proc::os_error(ec.value()); }},
      /*makes_folder=*/true);
  return store;
}

Result<std::string> service_file_bytes(const std::vector<Service>& services) {
  auto text = service_file_text(services);
  if (!text.ok()) return Err("cannot serialise: " + text.error());
  return text;
}

}  // namespace

// A failure must stay distinct from an empty list: run_waiting abandons a declared start when the
// loaded list lacks its service, but keeps it waiting when the load fails.
Result<std::vector<Service>> load_services(Store& store, const std::string& project_id) {
  auto path = TRY(services_path(store, project_id));
  auto loaded = service_files().read_keeping<std::vector<Service>>(path, parse_service_file);
  if (loaded.state == loaded.NotRead) return Err("cannot read: " + loaded.problem);
  if (loaded.state == loaded.NotDecoded) return Err("services.json is unreadable: " + loaded.problem);
  return std::move(loaded.value);
}

Result<std::vector<Service>> declared_services(Store& store, const std::string& project_id) {
  return load_services(store, project_id);
}

// Replaces the whole list without merging, so a service absent from the argument is gone from the
// file. If a declared start of it is still waiting for a lock, run_waiting abandons it on a later
// pass.
Result<void> services_write(Store& store, const std::string& project_id, const std::vector<Service>& services) {
  auto path = TRY(services_path(store, project_id));
  return service_files().replace<std::vector<Service>>(path, services, service_file_bytes, parse_service_file);
}

Result<ojson> services_read_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  return services_to_json(TRY(load_services(*store, id)));
}

Result<ojson> services_write_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  // The whole list is decoded before anything is written, so one bad record leaves the file as it
  // was.
  auto list = TRY(a.record<std::vector<Service>>("services", services_from_json));
  TRY(services_write(*store, id, list));
  return ojson(nullptr);
}

}  // namespace pm
