#include "app/set_aside.hpp"

#include "app/command_bodies.hpp"
#include "core/commands.hpp"
#include "core/log.hpp"
#include "platform/json_store.hpp"

namespace pm {
namespace {

ojson entry_json(const SetAside& a) {
  ojson o = ojson::object();
  o["file"] = a.file.string();
  o["copy"] = a.copy.string();
  o["problem"] = a.problem;
  return o;
}

}  // namespace

Result<ojson> set_aside_files_command(Args&) {
  ojson list = ojson::array();
  for (const auto& a : set_aside_copies()) list.push_back(entry_json(a));
  return list;
}

// Only a copy this run kept: the page cannot point the file manager anywhere else.
Result<ojson> reveal_set_aside_file_command(Args& a) {
  auto copy = TRY(a.str("copy"));
  bool known = false;
  for (const auto& s : set_aside_copies()) known = known || s.copy.string() == copy;
  if (!known) return Err("not a kept copy: " + copy);
  Opener* opener = a.app()->opener();
  TRY(opener ? opener->reveal(copy) : Result<void>(Err("no file manager available")));
  return ojson(nullptr);
}

void announce_set_asides(const AppHandle& app) {
  std::weak_ptr<App> weak = app;
  on_set_aside([weak](const SetAside& a) {
    if (auto app = weak.lock()) (void)app->emit("stores://set-aside", entry_json(a));
  });
}

}  // namespace pm
