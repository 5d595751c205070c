// The command of dictation: a recording transcribed with the project's key.

#include "core/commands.hpp"

#include "voice/command_bodies.hpp"
#include "voice/voice.hpp"

namespace pm {

void register_voice_commands(CommandTable& t) { t.async("voice_transcribe", voice_transcribe_command); }

}  // namespace pm
