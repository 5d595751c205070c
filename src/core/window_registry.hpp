#pragma once
// Which window shows which project: a project window holds its own, and a launcher holds the
// project it shows until it goes back to the list. The window commands keep it; the agent
// client reads it to know whether any page of a project is there to store its conversations.

#include <map>
#include <mutex>
#include <string>

namespace pm {

struct WindowRegistry {
  std::mutex m;
  std::map<std::string, std::string> held;  // window label → project id
};

}  // namespace pm
