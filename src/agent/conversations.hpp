#pragma once
// A project's conversations, in display order, kept in `.pellow-marsk/conversations.json`: the
// page's tabs grouped into panes, and the fork children the agent opens. Every operation reads
// the file afresh; one project's changes are serialised from read to write.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "projects/projects.hpp"

namespace pm::acp {
class TurnJournals;
}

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

// The conversation's transcript file (its folder made); nothing for an unknown project.
std::optional<fs::path> transcript_file(Store& store, const std::string& project_id, const std::string& conversation);

// A turn's entries as the page would have stored them: the person's message (none for an empty
// one, the page's own relaunch), what the agent produced, and the failure's error entry for a
// turn whose `ok` is false (`cut` when the agent or the program died in it).
// A compaction (`command` "/compact") ends its marker instead, as the page does.
ojson stored_turn_entries(const std::string& asked, const ojson& produced, const ojson& turn, bool died,
                          const std::string& command = {});

// Sets the last fork marker of `child` in the parent's transcript to "done", or "failed" with
// the reason, as the page does when the child's turn ends. Nothing when there is none.
Result<void> mark_fork_child(Store& store, const std::string& project_id, const std::string& parent,
                             const std::string& child, bool ok, const std::string& reason);

// Folds a turn journal left behind into its transcript, once: an ended turn as it ended, a turn
// still running when the program died as cut off. Nothing for a journal a turn of this program
// is writing. The journal goes once the transcript holds the turn; it stays when that write
// fails, its entries then in `unsaved` when given. Errors: the transcript's write, or a journal
// that cannot be read (set aside).
Result<void> fold_journal(acp::TurnJournals& journals, const fs::path& journal, ojson* unsaved = nullptr);
// Every journal left in the projects' folders, at start.
void fold_all_journals(Store& store, acp::TurnJournals& journals);

}  // namespace pm
