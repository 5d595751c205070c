#pragma once
// What the MCP tools ask of the folders above them that do the work: the agent client (forks)
// and the preview windows. Each folder provides its port; the set-up registers each one as the
// shared state of its type:
//   app->manage<ForkPeer>(make_fork_peer());
// and a tool that finds none answers kPeerUnavailable.

#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace pm {

inline constexpr const char* kPeerUnavailable = "fonction indisponible dans cette version du programme";

// The child conversation a fork recorded.
struct ForkChild {
  std::string id;
  std::string title;  // trimmed
};

// The agent client's conversations, for the fork tool.
class ForkPeer {
 public:
  virtual ~ForkPeer() = default;
  // The `parent` of the conversation, or "" when it has none or is not listed; never fails.
  virtual std::string parent_of(const AppHandle& app, const std::string& project_id,
                                const std::string& conversation_id) = 0;
  virtual Result<ForkChild> create_child(const AppHandle& app, const std::string& project_id,
                                         const std::string& source_id, const std::string& title) = 0;
  // Hands the child the source's context (its agent session, forked).
  virtual Result<void> prepare_session(const AppHandle& app, const std::string& project_id,
                                       const std::string& source_id, const std::string& child_id) = 0;
};

// The preview windows, for the pages' posts.
class PreviewPeer {
 public:
  virtual ~PreviewPeer() = default;
  // Adds a tab for `url` to the window `label`. Called from a request thread; the implementation
  // moves the work to the main thread, checks that the window shows exactly `project_id`, and
  // returns without waiting.
  virtual void open_tab(const AppHandle& app, const std::string& label, const std::string& url,
                        const std::string& project_id, const std::optional<std::string>& tab, bool focus) = 0;
  // Sets the title of the tab `tab` of the window `label` (a missing tab changes nothing).
  virtual void set_tab_title(const AppHandle& app, const std::string& label, const std::string& tab,
                             const std::string& title) = 0;
};

}  // namespace pm
