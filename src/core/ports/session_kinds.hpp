#pragma once
// The kinds the program's own conversations gave their agent sessions (`sessions.json`), which
// the session list and the usage summary read. The agent client owns that file and provides the
// reader; the set-up registers it as the shared state of this type:
//   app->manage<SessionKinds>(make_session_kinds());

#include <map>
#include <memory>
#include <string>

#include "core/app.hpp"

namespace pm {

// Agent session id -> kind ("work", "conversation", …).
using SessionKindMap = std::map<std::string, std::string>;

class SessionKinds {
 public:
  virtual ~SessionKinds() = default;
  // The map as recorded now; the empty map when nothing can be read. Never fails.
  virtual SessionKindMap read(const AppHandle& app) = 0;
};

// The registered reader's map; the empty map when no agent client is set up.
inline SessionKindMap read_session_kinds(const AppHandle& app) {
  auto reader = app ? app->state<SessionKinds>() : nullptr;
  return reader ? reader->read(app) : SessionKindMap{};
}

}  // namespace pm
