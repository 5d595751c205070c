#pragma once
// A project's conversations, in display order, kept in `.pellow-marsk/conversations.json`: the
// page's tabs grouped into panes, and the fork children the agent opens. Every operation reads
// the file afresh; one project's changes are serialised from read to write.

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "projects/projects.hpp"

namespace pm {

struct Conversation {
  std::string id;
  std::string title;
  std::string pane;  // empty: the pane keyed by its own id
  bool pending = false;
  std::string color;
  std::string kind;    // "" (agent), "notes", "doc"
  std::string doc;     // a document tab's path relative to the project root
  std::string parent;  // the conversation a fork child came from
};

ojson conversation_json(const Conversation& c);
// The strict reader: one array of objects with `id` and `title`; the other keys optional.
Result<std::vector<Conversation>> decode_conversations(std::string_view text);
Result<std::string> encode_conversations(const std::vector<Conversation>& list);

Result<fs::path> conversations_path(Store& store, const std::string& project_id);
// Never fails: an unknown project or an unreadable file lists as empty.
std::vector<Conversation> load_conversations(Store& store, const std::string& project_id);

// The child conversation of a fork, placed right after its source, in the source's pane.
// Errors: "unknown conversation: <source>" (nothing written), or the save's.
Result<Conversation> create_fork_conversation(Store& store, const std::string& project_id, const std::string& source_id,
                                              const std::string& title);
// The `parent` of the first conversation with that id; "" when none or not listed.
std::string find_conversation(Store& store, const std::string& project_id, const std::string& conversation_id);

// Adds a turn's entries to the end of a conversation's transcript (the page's entry form), kept
// to the last entries a page keeps, under the lock of the page's own writes. An unreadable
// transcript is set aside first and the entries start a new one. Errors: an unknown project,
// "cannot write: …".
Result<void> append_transcript(Store& store, const std::string& project_id, const std::string& conversation,
                               const ojson& entries);

}  // namespace pm
