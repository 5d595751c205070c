#pragma once
// The agent client: one ACP adapter (Node running claude-agent-acp) per conversation, its
// JSON-RPC channel and output reader, prompt turns streamed to the page as events, the session
// controls, and the shutdown of every adapter's tree. Lock order: a channel's turn-end lock
// first, then `AcpState`; under it a connection's pending table, turn text, permission set and
// input writer, one at a time. The output reader never takes `AcpState`; a turn waiter takes it
// only while it holds no lock of the channel but the turn-end one.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/channel.hpp"
#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "processes/services.hpp"

namespace pm {

class CommandTable;
class ForkPeer;
class SessionKinds;

namespace acp {

// The long waits, settings that tests shorten.
struct AcpSettings {
  std::chrono::milliseconds request_wait{120'000};  // initialize, session requests, steer, config
  std::chrono::milliseconds turn_wait{1'800'000};   // a prompt turn
  // The running turn's journal: how often at most it is written (a tool call writes it at once),
  // and whether it is kept at all (the bench's floor).
  std::chrono::milliseconds journal_every{500};
  bool journal = true;
  // The folder fixed at build time under which development and test builds also look for
  // `vendor/node_modules/…`; nothing in a packaged build.
  std::optional<fs::path> dev_adapter_base;
};

struct AgentConnection {
  proc::Pid pid = -1;
  bool reaped = false;  // the exit was collected: the number may belong to someone else now
  std::string session_id;
  fs::path cwd;
  std::string project_id;
  json start_report;
  std::shared_ptr<Channel> channel;
};

// Counts the threads that may still emit (readers, turn waiters), so that the exit can let them
// finish before the shell goes.
class ThreadCount {
 public:
  void enter();
  void leave();
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// The page that stores a conversation's turns: the window whose page last started, prompted or
// took up the conversation, and which page that window showed then.
struct PageClaim {
  std::string label;
  std::uint64_t page = 0;
};

class AcpState {
 public:
  AcpState();
  std::mutex m;
  std::map<std::string, std::shared_ptr<AgentConnection>> connections;  // "<projectId>/<conversation>"
  std::map<std::string, PageClaim> claims;                              // the same keys
  // Turns stored here that their transcript could not take (a full disk), by the same keys: read
  // with the transcript and tried again until a write holds them.
  std::mutex unstored_m;
  std::map<std::string, ojson> unstored;
  // The last turn of each conversation whose text was too long for its end event, when a page
  // holds the conversation, by the same keys, until the conversation's next turn ends or its
  // agent stops: the page reads the whole text from here, and its transcript write names the
  // turn's long entries rather than sending their text back.
  struct HeldTurn {
    std::string turn;  // the turn's id
    std::shared_ptr<const std::string> text;
    // The turn's entry texts of kHeldEntry bytes or more, with their entry's kind: the answer's
    // one entry shares `text`.
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> texts;
  };
  std::mutex held_m;
  std::map<std::string, HeldTurn> held;

  AcpSettings settings() const;
  void set_settings(AcpSettings s);
  std::shared_ptr<ThreadCount> threads = std::make_shared<ThreadCount>();

 private:
  mutable std::mutex settings_m_;
  AcpSettings settings_;
};

std::string conversation_key(const std::string& project_id, const std::string& conversation);

// Discovery (nothing cached: a piece installed meanwhile is found at the next start).
std::optional<fs::path> find_adapter_script(const App& app, const AcpSettings& settings);

enum class Profile { Interactive, OneShot };
struct Launched {
  proc::Pid pid = -1;
  FileHandle in, out, err;
};
// Finds the adapter, the agent program and Node, in that order, and starts the adapter in
// `cwd` with the profile's environment and pipes, attached to the job. The first missing piece
// gives its message.
Result<Launched> launch_adapter(const App& app, const AcpSettings& settings, Profile profile, const fs::path& cwd);

inline constexpr const char* kAdapterMissing =
    "The ACP adapter is missing from this installation. Reinstall pellow-marsk; if it happens again, report it.";
inline constexpr const char* kAdapterNotFound = "ACP adapter not found";
std::string agent_missing_message();
std::string node_missing_message();
inline constexpr const char* kNoSession = "aucune session ouverte pour cette conversation";

// A turn's text past this many bytes goes in its end event cut there (between characters), with
// `textBytes`, its whole length: the page read a 100 MB end event for a second.
inline constexpr std::size_t kEventText = 1u << 20;
// The entry texts a held turn keeps: the page names those of 256 Ki UTF-16 units or more.
inline constexpr std::size_t kHeldEntry = 256u << 10;
// Fills each entry that names a long text of the conversation's held turn (`held`: the turn,
// the text's length in UTF-16 units and its tail, the entry's own text its head) with that
// text. An entry that names a turn no longer held, or a text it does not hold, fails it all.
Result<void> fill_held_texts(AcpState& state, const std::string& key, json& entries);

// Opens (or hands back) a conversation's connection; runs on the blocking pool.
Result<json> connect_agent(const AppHandle& app, const std::string& project_id, const std::string& conversation,
                           const std::string& kind, const fs::path& folder);
// Records the fork entry of a child conversation; the source's session id.
Result<std::string> prepare_fork_session(const AppHandle& app, const std::string& project_id, const std::string& source,
                                         const std::string& child);

// The words of a shell command joined by single spaces.
std::string normalize_command(std::string_view text);
// The declared service that an (already normalised) shell command would start, if any.
std::optional<Service> find_started_service(const std::string& command, const std::vector<Service>& services);

// Ends a discarded connection's tree on a thread of its own.
void stop_agent_async(const AgentConnection& connection);
// Empties the map and ends every adapter's tree, then lets the readers finish their last events.
void shutdown_all_agents(AcpState& state);

}  // namespace acp

// Registers the agent client's state, `AcpState`.
void setup_agent(const AppHandle& app);
// The ports the agent client answers (with `make_oneshot_query`): the session kinds and forks.
std::shared_ptr<SessionKinds> make_session_kinds();
std::shared_ptr<ForkPeer> make_fork_peer();
void register_agent_commands(CommandTable& table);

}  // namespace pm
