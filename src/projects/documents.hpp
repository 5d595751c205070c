#pragma once
// Documents (any text file of a project, shown read-only) and the declared domains of
// `.pellow-marsk/domains.json`, which the program reads and never writes.

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "projects/projects.hpp"

namespace pm {

struct DomainDecl {
  std::string id;
  std::string name;
  std::string memory;
  std::uint64_t budget = 0;
  std::vector<std::string> paths;
  std::string note;
};

struct DomainsFile {
  std::vector<DomainDecl> domains;
  std::vector<std::string> ignore;
};

inline constexpr std::uint64_t kDefaultDomainBudget = 2000;
inline constexpr std::uintmax_t kDocumentMaxBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kBinaryProbeBytes = 8192;

Result<DomainsFile> parse_domains_file(std::string_view text);
// One view per declaration: the memory file's text (only when it lies inside the project) and its
// size in characters.
ojson domain_views(const std::vector<DomainDecl>& decls, const fs::path& data_dir, const fs::path& root);
// The declared ids in file order; empty for anything unreadable.
std::vector<std::string> read_domains_file(Store& store, const std::string& project_id);

// The `domains_read` command: the views in file order; a missing file gives an empty list.
Result<ojson> domains_read(Store& store, const std::string& project_id);

Result<ojson> document_read(Store& store, const std::string& project_id, const std::string& path);

}  // namespace pm
