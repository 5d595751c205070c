/*
 * Serves a project's text files for display and its declared domains with the text of their memory
 * files. A document request is resolved to its real location, checked against the project root,
 * its kind and its size, then read and probed for binary content before it is answered. Domains
 * are parsed strictly into declarations first, and only then turned into views. The two readers of
 * domains.json differ on a bad file: one reports the parse error, the other gives an empty list of
 * ids.
 */
#include "projects/documents.hpp"

#include "core/commands.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "projects/command_bodies.hpp"
#include "projects/project_paths.hpp"

namespace pm {

namespace {

// Missing, not a regular file, unreadable or not UTF-8 all give nullopt; callers cannot tell them
// apart. The limit passed is the largest a string can hold, so size is not restricted here.
std::optional<std::string> read_utf8(const fs::path& p) {
  auto file = open_regular_file(p);
  if (!file.ok()) return std::nullopt;
  auto bytes = read_up_to(*file, std::string().max_size());
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes.release_value();
}

// A declaration's string member; its errors name the declaration first ("domains[2]: missing field `id`").
Result<std::string> text_member(const json& o, const char* key, const std::string& where, bool required) {
  auto text = string_member(o, key, required);
  if (!text.ok()) return Err(where + ": " + text.error());
  return text;
}

Result<std::vector<std::string>> text_list(const json& o, const char* key, const std::string& where) {
  std::vector<std::string> out;
  auto it = o.find(key);
  // A missing key is an empty list; a key that is present must hold an array, so null is refused.
  if (it == o.end()) return out;
  if (!it->is_array())
    return Err(where + ": invalid type for `" + key + "`: " + describe_json(*it) + ", expected a sequence");
  for (const auto& v : *it) {
    if (!v.is_string())
      return Err(where + ": invalid type in `" + key + "`: " + describe_json(v) + ", expected a string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

Result<DomainsFile> parse_domains_file(std::string_view text) {
  json root = TRY(parse_strict(text));
  if (!root.is_object()) return Err("invalid type: " + describe_json(root) + ", expected struct DomainsFile");
  DomainsFile f;
  f.ignore = TRY(text_list(root, "ignore", "ignore"));
  auto it = root.find("domains");
  if (it == root.end()) return f;
  if (!it->is_array()) return Err("invalid type for `domains`: " + describe_json(*it) + ", expected a sequence");
  // Counted by index so that an error can say which declaration is wrong, starting from 0.
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& d = (*it)[i];
    std::string where = "domains[" + std::to_string(i) + "]";
    if (!d.is_object()) return Err(where + ": invalid type: " + describe_json(d) + ", expected struct DomainDecl");
    DomainDecl decl;
    decl.id = TRY(text_member(d, "id", where, true));
    decl.name = TRY(text_member(d, "name", where, true));
    decl.memory = TRY(text_member(d, "memory", where, false));
    decl.note = TRY(text_member(d, "note", where, false));
    decl.paths = TRY(text_list(d, "paths", where));
    if (auto b = d.find("budget"); b != d.end()) {
      // Refuses negative numbers, fractions and text. A missing budget stays 0, which domain_views
      // replaces by the default.
      if (!b->is_number_unsigned())
        return Err(where + ": invalid value for `budget`: " + describe_json(*b) + ", expected u64");
      decl.budget = b->get<std::uint64_t>();
    }
    f.domains.push_back(std::move(decl));
  }
  return f;
}

ojson domain_views(const std::vector<DomainDecl>& decls, const fs::path& data_dir, const fs::path& root) {
  ojson out = ojson::array();
  for (const auto& d : decls) {
    std::string memory;
    if (!d.memory.empty()) {
      // The memory path is relative to the data folder but may lead anywhere in the project:
      // "../docs/a.md" is accepted, while a path that leaves the root gives an empty memory.
      auto inside = resolve_inside(root, data_dir / d.memory);
      if (inside.path) memory = read_utf8(*inside.path).value_or("");
    }
    ojson v = ojson::object();
    v["id"] = d.id;
    v["name"] = d.name;
    v["paths"] = d.paths;
    v["note"] = d.note;
    // A budget written as 0 is treated like a missing one and shown as 2000.
    v["budget"] = d.budget == 0 ? kDefaultDomainBudget : d.budget;
    v["memory"] = memory;
    v["size"] = char_count(memory);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> read_domains_file(Store& store, const std::string& project_id) {
  std::vector<std::string> ids;
  auto data = project_data_dir(store, project_id);
  if (!data) return ids;
  auto text = read_utf8(*data / "domains.json");
  if (!text) return ids;
  auto parsed = parse_domains_file(*text);
  // One faulty declaration empties the whole list of ids, because the parser returns all of them
  // or an error.
  if (!parsed.ok()) return ids;
  for (const auto& d : parsed->domains) ids.push_back(d.id);
  return ids;
}

Result<ojson> document_read(Store& store, const std::string& project_id, const std::string& path) {
  auto project = find_project(store, project_id);
  if (!project) return unknown_project_in_french(project_id);
  std::string trimmed = trim(path);
  if (trimmed.empty()) return Err("chemin vide");
  fs::path root = project->path;
  // An absolute path is taken as it is, a relative one from the project root; both then pass the
  // same checks.
  fs::path asked = starts_with(trimmed, "/") ? fs::path(trimmed) : root / trimmed;
  std::error_code ec;
  // Resolves links and "..", and fails when the file does not exist. The test below thus judges
  // where the file really is, not how the path was written.
  fs::path file = fs::canonical(asked, ec);
  if (ec) return Err("fichier introuvable : " + trimmed);
  // The root is resolved too; otherwise a project reached through a link would have its own files
  // refused.
  if (!lies_under(file, canonical_root(root))) return Err("fichier hors du projet");

  auto info = file_info(file);
  if (!info.ok()) return Err("lecture impossible : " + info.error());
  if (info->kind == FileKind::Folder) return Err("c'est un dossier");
  if (info->kind != FileKind::Regular) return Err("ce n'est pas un fichier ordinaire");
  auto too_big = [](std::uintmax_t size) {
    // Whole kilobytes, rounded down: 3,145,728 bytes shows as 3072.
    return Err("fichier trop gros pour être affiché : " + std::to_string(size / 1024) + " Ko");
  };
  // A file of exactly 2,097,152 bytes is still accepted. This first test refuses a large file
  // before it is opened.
  if (info->size > kDocumentMaxBytes) return too_big(info->size);

  // Read at most one byte past the limit: a file that grew since the metadata is still refused.
  // Opened without waiting and checked again: the name may have been swapped for a FIFO since.
  auto opened = open_regular_file(file);
  if (!opened.ok()) {
    if (opened.error() == kNotRegularFile) return Err("ce n'est pas un fichier ordinaire");
    return Err("lecture impossible : " + opened.error());
  }
  auto read = read_up_to(*opened, kDocumentMaxBytes + 1);
  if (!read.ok()) return Err("lecture impossible : " + read.error());
  std::string bytes = read.release_value();
  // The extra byte is what gives a grown file away. The size reported is then that of the part
  // read, so the message says 2048 whatever the file has grown to.
  if (bytes.size() > kDocumentMaxBytes) return too_big(bytes.size());
  // Looks for a zero byte in the first 8192 bytes, or in the whole text when it is shorter; one
  // further on is not noticed.
  if (std::string_view(bytes).substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos)
    return Err("fichier binaire");

  ojson out = ojson::object();
  out["path"] = relative_to_root(root, file);
  out["name"] = lossy_utf8(file.filename().string());
  // Text in another encoding is still shown, with its invalid bytes replaced, unlike domains.json
  // and memory files, which must be valid UTF-8.
  out["text"] = lossy_utf8(bytes);
  return out;
}

Result<ojson> domains_read(Store& store, const std::string& project_id) {
  auto file = TRY(project_data_file(store, project_id, "domains.json"));
  auto data = file.parent_path();
  auto text = read_utf8(file);
  // An unreadable file gives an empty list just as a missing one does; an error is reported only
  // for text that was read but does not parse.
  if (!text) return ojson::array();
  auto parsed = parse_domains_file(*text);
  if (!parsed.ok()) return Err("domains.json illisible : " + parsed.error());
  // The folder above the data folder serves as the root that memory files must stay in.
  return domain_views(parsed->domains, data, data.parent_path());
}

Result<ojson> document_read_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto path = TRY(a.str("path"));
  return document_read(*store, id, path);
}

Result<ojson> domains_read_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  return domains_read(*store, id);
}

}  // namespace pm
