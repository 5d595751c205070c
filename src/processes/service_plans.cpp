// Install plans: the package manager's install a Node folder needs before its service can run.

#include <fstream>

#include "core/text.hpp"
#include "processes/command_bodies.hpp"
#include "processes/services.hpp"
#include "projects/projects.hpp"

namespace pm {

namespace {

// Whether a package.json leaves something for the package manager to install. A manifest that
// cannot be read as JSON says nothing either way: the plan stands and the install tells.
bool declares_dependencies(const fs::path& manifest) {
  // 4 << 20 is 4194304 bytes, or 4 MiB. The buffer holds one byte more, so a read that fills it
  // means the manifest is over the cap. Such a manifest is not parsed and keeps the plan.
  constexpr std::size_t kCap = 4 << 20;
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return true;
  std::string text(kCap + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kCap) return true;
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return true;
  if (v.contains("workspaces")) return true;
  for (const char* key : {"dependencies", "devDependencies", "optionalDependencies", "peerDependencies"}) {
    auto it = v.find(key);
    // An empty object leaves nothing to install. A null, an array or a string under one of these
    // keys is not an empty object, so it keeps the plan.
    if (it != v.end() && !(it->is_object() && it->empty())) return true;
  }
  return false;
}

}  // namespace

// Gives a plan only for a folder with a package.json, no node_modules folder and something
// declared to install. The file checks use an error code, so a path that cannot be examined does
// not throw.
std::optional<Service> install_plan_for(const fs::path& root, const Service& service) {
  std::string d = trim(service.dir);
  fs::path folder = d.empty() ? root : root / d;
  std::error_code ec;
  if (!fs::is_regular_file(folder / "package.json", ec)) return std::nullopt;
  if (fs::is_directory(folder / "node_modules", ec)) return std::nullopt;
  if (!declares_dependencies(folder / "package.json")) return std::nullopt;
  std::string command = "npm install";
  // The first lock file found wins: with both pnpm-lock.yaml and yarn.lock the command is pnpm
  // install. With none of them, npm install stays.
  for (auto [file, cmd] : {std::pair{"pnpm-lock.yaml", "pnpm install"},
                           {"yarn.lock", "yarn install"},
                           {"bun.lockb", "bun install"},
                           {"bun.lock", "bun install"}}) {
    std::error_code e2;
    if (fs::exists(folder / file, e2)) {
      command = cmd;
      break;
    }
  }
  std::string_view t(d);
  while (!t.empty() && (t.front() == '/' || t.front() == '\\')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
  std::string slug = t.empty() ? "root" : dash_key(t);
  std::string label = t.empty() ? "root" : std::string(t);
  Service plan;
  plan.id = "install--" + slug;
  plan.name = "Dependencies \xC2\xB7 " + label;
  plan.dir = std::string(t);
  plan.command = command;
  plan.kind = Kind::Build;
  // Plans with the same slug in one project exclude each other through check_locks. An empty dir
  // gives the id install--root and the lock node_modules:root.
  plan.locks = {"node_modules:" + slug};
  return plan;
}

Result<ojson> service_install_plan_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto id = TRY(a.str("projectId"));
  auto service = TRY(a.record<Service>("service", service_from_json));
  auto root = TRY(project_root_for(*store, id));
  auto plan = install_plan_for(root, service);
  return plan ? service_to_json(*plan) : ojson(nullptr);
}

}  // namespace pm
