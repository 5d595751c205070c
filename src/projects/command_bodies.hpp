/*
 * Declares the command functions that commands.cpp puts in its table under the names the page
 * calls. They share one shape: the arguments come in as Args, and the answer goes out as JSON or
 * an error. A new command needs its definition, a declaration here and a line in that table.
 */
#pragma once
// The bodies of the projects folder's commands, each beside the work it does; commands.cpp names
// them in the folder's table.

#include "core/commands.hpp"

namespace pm {

// prefs.cpp
Result<ojson> prefs_read_command(Args& a);
Result<ojson> prefs_write_command(Args& a);
Result<ojson> settings_read_command(Args& a);
Result<ojson> settings_write_command(Args& a);

// projects.cpp
Result<ojson> list_projects_command(Args& a);
Result<ojson> get_project_command(Args& a);
Result<ojson> set_project_status_command(Args& a);
Result<ojson> rename_project_command(Args& a);
Result<ojson> set_project_group_command(Args& a);
Result<ojson> rename_project_group_command(Args& a);
Result<ojson> forget_project_command(Args& a);
Result<ojson> reveal_in_explorer_command(Args& a);
Result<ojson> open_external_command(Args& a);
// Registered as async, unlike the other registry commands above.
Result<ojson> pick_project_command(Args& a);

// documents.cpp
Result<ojson> document_read_command(Args& a);
Result<ojson> domains_read_command(Args& a);

// bookmarks.cpp
Result<ojson> bookmarks_list_command(Args& a);
Result<ojson> bookmark_add_command(Args& a);
// Adds the bookmark when the address is not in the list yet.
Result<ojson> bookmark_rename_command(Args& a);
Result<ojson> bookmark_remove_command(Args& a);

// envfiles.cpp
Result<ojson> env_files_command(Args& a);
// A missing file answers an empty text, not an error.
Result<ojson> env_read_command(Args& a);
Result<ojson> env_write_command(Args& a);

// attachments.cpp
Result<ojson> read_notes_command(Args& a);
Result<ojson> write_notes_command(Args& a);
Result<ojson> attachment_write_command(Args& a);
Result<ojson> pick_files_command(Args& a);
// Async, like pick_files_command; the notes and attachment writes are sync.
Result<ojson> file_thumb_command(Args& a);

// icon.cpp
Result<ojson> project_icon_command(Args& a);
Result<ojson> project_pick_icon_command(Args& a);
Result<ojson> project_clear_icon_command(Args& a);

// avatar.cpp
Result<ojson> avatar_read_command(Args& a);
Result<ojson> avatar_clear_command(Args& a);
// The one avatar command registered as async, since it waits for a dialog.
Result<ojson> avatar_pick_command(Args& a);

}  // namespace pm
