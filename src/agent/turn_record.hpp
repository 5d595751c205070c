#pragma once
// What a running turn has produced, kept by the back end in the entry form the page stores in a
// transcript: the answer's text, thoughts, tool calls with their updates, service lines. A page
// that opens mid-turn takes it up from here, and a turn that ends with no page to store it is
// appended to the transcript from here.

#include <string>

#include "core/json.hpp"

namespace pm::acp {

struct TurnRecord {
  ojson entries = ojson::array();
  std::string last_message;  // the agent message whose chunks came last
  std::string command;       // the slash command the turn runs ("/compact"), "" for a message

  // One `session/update` of the agent, as the page applies it to its entries.
  void take(const json& update);
  void clear() {
    entries = ojson::array();
    last_message.clear();
    command.clear();
  }
  // A new turn of that prompt: a compaction starts with its running marker, as on the page.
  void begin(const std::string& prompt, bool bare);
};

// The slash command a prompt runs: its first word when sent bare and starting with "/".
std::string command_of(const std::string& prompt, bool bare);

// A compaction's marker when it ends as a turn: one still running ends failed, with the
// turn's error or, for a turn that ended well, the words that nothing was compacted.
void end_compaction(ojson& entries, const std::string* error);
inline constexpr const char* kCompactUnrecognised = "rien n'a été compacté — la commande n'a pas été reconnue";

// The page's one-line brief of a tool's input, and the input as indented JSON (cut).
std::string tool_brief(const json& input);
std::string tool_input(const json& input);

// One line for a failed turn's error value, as the page words it.
std::string error_line(const json& error);

// Whether a failed turn's error is the model API refusing the CLI's key: the CLI's "Invalid API key"
// in the turn's text under `authRequired`, or in an internal error's message when the key could
// not even be sent.
bool key_refused(const json& error, const std::string& text);

}  // namespace pm::acp
