// Service declarations: the record, its JSON forms and `services.json`.

#include <errno.h>
#include <fmt/format.h>

#include <cstdlib>

#include "platform/atomic.hpp"
#include "core/commands.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "projects/project_paths.hpp"
#include "projects/projects.hpp"
#include "processes/services.hpp"
#include "core/text.hpp"

namespace pm {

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
  o["port"] = s.port ? ojson(*s.port) : ojson(nullptr);
  o["description"] = s.description;
  o["kind"] = service_kind_value(s.kind);
  o["locks"] = s.locks;
  return o;
}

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
struct Node {
  json scalar;  // null, boolean, number or string
  bool is_array = false, is_object = false;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;  // in order, duplicates kept
  int line = 0, col = 0;

  json value() const {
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

Node node_of(const json& v) {
  Node n;
  if (v.is_array()) {
    n.is_array = true;
    for (const auto& e : v) n.items.push_back(node_of(e));
  } else if (v.is_object()) {
    n.is_object = true;
    for (auto it = v.begin(); it != v.end(); ++it) n.members.emplace_back(it.key(), node_of(it.value()));
  } else {
    n.scalar = v;
  }
  return n;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Node> document() {
    Node n = TRY(value(0));
    skip_ws();
    if (i_ < s_.size()) {
      advance();
      return fail("trailing characters");
    }
    return n;
  }

 private:
  static constexpr int kMaxDepth = 128;

  Error fail(const std::string& what) const { return Err(fmt::format("{} at line {} column {}", what, line_, col_)); }
  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void advance() {
    if (s_[i_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++i_;
  }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }
  void mark(Node& n) const {
    n.line = line_;
    n.col = col_;
  }

  Result<Node> value(int depth) {
    skip_ws();
    if (eof()) return fail("EOF while parsing a value");
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    Node n;
    char c = peek();
    if (c == '{') {
      advance();
      n.is_object = true;
      skip_ws();
      if (!eof() && peek() == '}') {
        advance();
        mark(n);
        return n;
      }
      for (;;) {
        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        if (peek() != '"') {
          advance();
          return fail("key must be a string");
        }
        std::string key = TRY(string());
        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        if (peek() != ':') {
          advance();
          return fail("expected `:`");
        }
        advance();
        Node v = TRY(value(depth + 1));
        n.members.emplace_back(std::move(key), std::move(v));
        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        char d = peek();
        advance();
        if (d == '}') break;
        if (d != ',') return fail("expected `,` or `}`");
      }
      mark(n);
      return n;
    }
    if (c == '[') {
      advance();
      n.is_array = true;
      skip_ws();
      if (!eof() && peek() == ']') {
        advance();
        mark(n);
        return n;
      }
      for (;;) {
        n.items.push_back(TRY(value(depth + 1)));
        skip_ws();
        if (eof()) return fail("EOF while parsing a list");
        char d = peek();
        advance();
        if (d == ']') break;
        if (d != ',') return fail("expected `,` or `]`");
      }
      mark(n);
      return n;
    }
    if (c == '"') {
      n.scalar = TRY(string());
      mark(n);
      return n;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      n.scalar = TRY(number());
      mark(n);
      return n;
    }
    for (auto [word, v] : {std::pair<const char*, json>{"true", true}, {"false", false}, {"null", nullptr}}) {
      std::string_view w(word);
      if (s_.substr(i_, w.size()) == w) {
        for (std::size_t k = 0; k < w.size(); ++k) advance();
        n.scalar = v;
        mark(n);
        return n;
      }
    }
    advance();
    return fail("expected value");
  }

  Result<unsigned> hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail("EOF while parsing a string");
      char h = peek();
      advance();
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<unsigned>(h - 'A' + 10);
      else
        return fail("invalid escape");
    }
    return v;
  }

  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  Result<std::string> string() {
    advance();  // the opening quote
    std::string out;
    for (;;) {
      if (eof()) return fail("EOF while parsing a string");
      char c = peek();
      advance();
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20)
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (eof()) return fail("EOF while parsing a string");
      char e = peek();
      advance();
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = TRY(hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return fail("unexpected end of hex escape");
            advance(), advance();
            unsigned lo = TRY(hex4());
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  Result<json> number() {
    std::size_t start = i_;
    bool fractional = false;
    if (peek() == '-') advance();
    if (eof() || peek() < '0' || peek() > '9') return fail("invalid number");
    if (peek() == '0') {
      advance();
    } else {
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!eof() && peek() == '.') {
      fractional = true;
      advance();
      if (eof() || peek() < '0' || peek() > '9') return fail("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      fractional = true;
      advance();
      if (!eof() && (peek() == '+' || peek() == '-')) advance();
      if (eof() || peek() < '0' || peek() > '9') return fail("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string text(s_.substr(start, i_ - start));
    if (!fractional) {
      errno = 0;
      if (text[0] == '-') {
        long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) return json(static_cast<std::int64_t>(v));
      } else {
        unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == 0) return json(static_cast<std::uint64_t>(v));
      }
    }
    return json(std::strtod(text.c_str(), nullptr));
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int line_ = 1, col_ = 0;
};

Result<std::string> text_field(const Node& v) {
  if (!v.scalar.is_string() || v.is_array || v.is_object)
    return Err(v.at("invalid type: " + v.describe() + ", expected a string"));
  return v.scalar.get<std::string>();
}

Result<Service> service_of(const Node& n) {
  if (!n.is_object) return Err(n.at("invalid type: " + n.describe() + ", expected struct Service"));
  Service s;
  bool seen[8] = {};
  static const char* const kKeys[8] = {"id", "name", "dir", "command", "port", "description", "kind", "locks"};
  for (const auto& [key, v] : n.members) {
    int k = -1;
    for (int i = 0; i < 8; ++i)
      if (key == kKeys[i]) k = i;
    if (k < 0) continue;  // keys we do not know are skipped, whatever they hold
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
        if (v.scalar.is_null() && !v.is_array && !v.is_object) break;
        bool whole =
            v.scalar.is_number_unsigned() || (v.scalar.is_number_integer() && v.scalar.get<std::int64_t>() >= 0);
        if (whole && !v.is_array && !v.is_object) {
          auto p = v.scalar.get<std::uint64_t>();
          if (p > 65535) return Err(v.at("invalid value: " + v.describe() + ", expected u16"));
          s.port = static_cast<std::uint16_t>(p);
          break;
        }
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
        for (const auto& e : v.items) s.locks.push_back(TRY(text_field(e)));
        break;
      }
    }
  }
  for (int k : {0, 1, 3})
    if (!seen[k]) return Err(n.at(fmt::format("missing field `{}`", kKeys[k])));
  return s;
}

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

Result<std::vector<Service>> parse_service_file(std::string_view text) {
  Node doc = TRY(Parser(text).document());
  if (!doc.is_object) return Err(doc.at("invalid type: " + doc.describe() + ", expected struct ServiceFile"));
  std::optional<std::vector<Service>> services;
  for (const auto& [key, v] : doc.members) {
    if (key != "services") continue;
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

Result<fs::path> services_path(Store& store, const std::string& project_id) {
  auto root = TRY(project_root_for(store, project_id));
  return root / kDataFolderName / "services.json";
}

Result<std::vector<Service>> load_services(Store& store, const std::string& project_id) {
  auto path = TRY(services_path(store, project_id));
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return std::vector<Service>{};
  auto read = read_whole_file(path);
  if (!read.ok()) return Err("cannot read: " + read.error());
  std::string text = read.release_value();
  if (!is_valid_utf8(text)) return Err("cannot read: stream did not contain valid UTF-8");
  auto parsed = parse_service_file(text);
  if (!parsed.ok()) return Err("services.json is unreadable: " + parsed.error());
  return parsed;
}

Result<std::vector<Service>> declared_services(Store& store, const std::string& project_id) {
  return load_services(store, project_id);
}

Result<void> services_write(Store& store, const std::string& project_id, const std::vector<Service>& services) {
  auto path = TRY(services_path(store, project_id));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Err("cannot create: " + proc::os_error(ec.value()));
  auto text = service_file_text(services);
  if (!text.ok()) return Err("cannot serialise: " + text.error());
  auto w = write_atomic(path, *text);
  if (!w.ok()) return Err("cannot write: " + w.error());
  return {};
}

}  // namespace pm
