// The commands of the projects folder: preferences and settings, the project registry, documents,
// bookmarks, environment files, notes and attachments, the project icon and the avatar.

#include "core/commands.hpp"

#include "projects/command_bodies.hpp"
#include "projects/projects.hpp"

namespace pm {

void register_projects_commands(CommandTable& t) {
  // Preferences and project settings (prefs.cpp).
  t.sync("prefs_read", prefs_read_command);
  t.sync("prefs_write", prefs_write_command);
  t.sync("settings_read", settings_read_command);
  t.sync("settings_write", settings_write_command);
  // The project registry, the file manager and the browser (projects.cpp).
  t.sync("list_projects", list_projects_command);
  t.sync("get_project", get_project_command);
  t.sync("set_project_status", set_project_status_command);
  t.sync("rename_project", rename_project_command);
  t.sync("set_project_group", set_project_group_command);
  t.sync("rename_project_group", rename_project_group_command);
  t.sync("forget_project", forget_project_command);
  t.sync("reveal_in_explorer", reveal_in_explorer_command);
  t.sync("open_external", open_external_command);
  t.async("pick_project", pick_project_command);
  // Documents and domains (documents.cpp).
  t.sync("document_read", document_read_command);
  t.sync("domains_read", domains_read_command);
  // Bookmarks (bookmarks.cpp).
  t.sync("bookmarks_list", bookmarks_list_command);
  t.sync("bookmark_add", bookmark_add_command);
  t.sync("bookmark_rename", bookmark_rename_command);
  t.sync("bookmark_remove", bookmark_remove_command);
  // Environment files (envfiles.cpp).
  t.sync("env_files", env_files_command);
  t.sync("env_read", env_read_command);
  t.sync("env_write", env_write_command);
  // Notes, attachments and thumbnails (attachments.cpp).
  t.sync("read_notes", read_notes_command);
  t.sync("write_notes", write_notes_command);
  t.sync("attachment_write", attachment_write_command);
  t.async("pick_files", pick_files_command);
  t.async("file_thumb", file_thumb_command);
  // The project icon (icon.cpp).
  t.async("project_icon", project_icon_command);
  t.async("project_pick_icon", project_pick_icon_command);
  t.async("project_clear_icon", project_clear_icon_command);
  // The avatar (avatar.cpp).
  t.sync("avatar_read", avatar_read_command);
  t.sync("avatar_clear", avatar_clear_command);
  t.async("avatar_pick", avatar_pick_command);
}

}  // namespace pm
