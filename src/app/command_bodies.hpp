#pragma once
// The bodies of the app folder's commands, each beside the work it does; commands.cpp names them
// in the folder's table.

#include "core/commands.hpp"

namespace pm {

// windows.cpp
Result<ojson> open_project_command(Args& a);
Result<ojson> open_project_in_new_window_command(Args& a);
Result<ojson> release_project_command(Args& a);
Result<ojson> new_window_command(Args& a);
Result<ojson> report_boot_error_command(Args& a);

// about.cpp
Result<ojson> about_command(Args& a);

// set_aside.cpp: `set_aside_files` (the kept copies) and `reveal_set_aside_file` (one of them in
// the file manager).
Result<ojson> set_aside_files_command(Args& a);
Result<ojson> reveal_set_aside_file_command(Args& a);

// updater.cpp: the page's updater commands, under the updater plugin's names
// ("plugin:updater|check", …): the shell lets them through its access rules, and progress goes to
// the calling window as "updater://progress", tagged with the offer's `rid`; a refused package
// sends every window "updater://refused" {version, error}.
Result<ojson> updater_check_command(Args& a);
Result<ojson> updater_download_and_install_command(Args& a);
Result<ojson> updater_unsupported_command(Args& a);

}  // namespace pm
