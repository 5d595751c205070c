#pragma once
// Voice transcription: the page's recording goes to the speech-to-text service's hosted Whisper
// model with the project's key; nothing is stored.

#include <string>
#include <string_view>

#include "net/https.hpp"

namespace pm {

class CommandTable;

extern const net::OutsideService kSpeechApi;
extern const char* const kVoiceVocabulary;
extern const char* const kVoiceBoundary;

// "note.<ext>": the text of `mime` before ";", after the last "/", keeping [A-Za-z0-9.+-].
std::string voice_file_name(std::string_view mime);
// `mime` without CR, LF and '"': it goes into a header line of the form.
std::string voice_part_type(std::string_view mime);
// The multipart body, byte for byte as the service expects it.
std::string voice_form(const std::string& prompt, const std::string& language, const std::string& audio,
                       std::string_view mime);

// voice_transcribe (commands.cpp).
void register_voice_commands(CommandTable& table);

}  // namespace pm
