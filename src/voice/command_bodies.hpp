#pragma once
// The body of the dictation command, beside the transcription (voice.cpp); commands.cpp names it
// in the folder's table.

#include "core/commands.hpp"

namespace pm {

// voice.cpp
Result<ojson> voice_transcribe_command(Args& a);

}  // namespace pm
