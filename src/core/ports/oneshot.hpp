#pragma once
// The one-shot agent query other modules put their read-only questions through. The agent
// client provides it, and the set-up registers it as the shared state of this type:
//   app->manage<OneShotQuery>(make_oneshot_query());

#include <chrono>
#include <string>

#include "core/app.hpp"
#include "core/result.hpp"

namespace pm {

struct OneShotRequest {
  std::string folder;  // the agent's working folder
  std::string label;   // usage label in the project's usage log
  std::string prompt;
  std::string model;  // "haiku" or "sonnet"
  std::chrono::seconds timeout{0};
  // The project whose usage log receives the run's usage; empty: the folder itself. The agent's
  // own log is still found under the folder's key.
  std::string usage_folder{};
};

class OneShotQuery {
 public:
  virtual ~OneShotQuery() = default;
  // The agent's raw answer, or the query's own error text (passed on unchanged).
  virtual Result<std::string> run(const AppHandle& app, const OneShotRequest& request) = 0;
};

// What a caller answers when no agent client has registered a query.
inline constexpr const char* kNoOneShotQuery = "one-shot agent query unavailable: no agent client is set up";

}  // namespace pm
