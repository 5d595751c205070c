#pragma once
// The bodies of the conversations' and the transcripts' commands, kept beside the work they do
// (conversations.cpp, agent.cpp); commands.cpp names them in the folder's table.

#include "core/commands.hpp"

namespace pm {

// conversations.cpp
Result<ojson> conversations_list_command(Args& a);
Result<ojson> conversation_create_command(Args& a);
Result<ojson> conversation_move_command(Args& a);
Result<ojson> conversation_regroup_command(Args& a);
Result<ojson> conversation_ready_command(Args& a);
Result<ojson> conversation_color_command(Args& a);
Result<ojson> conversation_rename_command(Args& a);
Result<ojson> conversation_delete_command(Args& a);

// agent.cpp
Result<ojson> conversation_suggest_title_command(Args& a);
Result<ojson> transcript_read_command(Args& a);
Result<ojson> transcript_write_command(Args& a);

}  // namespace pm
