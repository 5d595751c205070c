/*
 * Sends a recording to the speech-to-text service and returns the text it made out. The command
 * gathers the audio, the project's key, a vocabulary prompt and the language into one
 * Transcription, then has transcribe run through blocking. transcribe builds the multipart body
 * with voice_form, posts it and sorts the outcomes into errors or a trimmed text.
 */
#include "voice/voice.hpp"

#include "core/commands.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "processes/services.hpp"
#include "projects/prefs.hpp"
#include "projects/projects.hpp"
#include "vault/vault.hpp"
#include "voice/command_bodies.hpp"

namespace pm {

const net::OutsideService kSpeechApi{"deepinfra", "https://api.deepinfra.com", std::chrono::seconds(90)};

// Sent as the form's initial_prompt, with the project's service names added after it.
const char* const kVoiceVocabulary =
    "hover, padding, margin, wording, layout, primary, secondary, flex, grid, scroll, toggle, sidebar, modal, "
    "dropdown, placeholder, border-radius, background, responsive, breakpoint, viewport, props, state, build, "
    "commit, branch, API, endpoint, backend, frontend";

// The Content-Type header and the body must name the same boundary. In the body two dashes precede
// it, and two more follow it at the very end.
const char* const kVoiceBoundary = "----almfbaJrxiwRejntOyoo8w1t26";

namespace {

const char* const kRoute = "/v1/inference/openai/whisper-large-v3-turbo";
// How the vault begins its error when no keyring service can be reached.
constexpr std::string_view kVaultUnavailable = "coffre indisponible : ";

struct Transcription {
  std::string key, prompt, language, audio, mime;
};

// The value goes in unescaped. The closing line break is needed: the next boundary must start on a
// line of its own.
void add_field(std::string& body, const char* name, const std::string& value) {
  body += "--";
  body += kVoiceBoundary;
  body += "\r\nContent-Disposition: form-data; name=\"";
  body += name;
  body += "\"\r\n\r\n";
  body += value;
  body += "\r\n";
}

Result<std::string> transcribe(const App& app, const Transcription& t) {
  auto settings = net::service_settings(kSpeechApi, [&](const std::string& k) { return read_pref(app, k); });
  auto request = net::service_request(settings, kRoute);
  request.method = "POST";
  request.headers = {{"Authorization", "bearer " + t.key},
                     {"Content-Type", std::string("multipart/form-data; boundary=") + kVoiceBoundary}};
  request.body = voice_form(t.prompt, t.language, t.audio, t.mime);
  auto answer = net::http_fetch(request);
  // Tested before the general failure, which would otherwise report an answer that came but could
  // not be read as a call that failed.
  if (answer.failure == net::HttpFailure::BadBody) return Err("unreadable answer: " + answer.error);
  if (!answer.ok()) return Err("appel impossible : " + answer.error);
  // Comes before the status test because an error answer's body is quoted in the message too.
  if (!is_valid_utf8(answer.body)) return Err("unreadable answer: the answer is not UTF-8 text");
  if (answer.status < 200 || answer.status > 299) {
    std::string body = trim(answer.body);
    std::string text = "DeepInfra answered " + net::status_line(answer.status);
    if (!body.empty()) text += ": " + body;
    return Err(text);
  }
  auto parsed = parse_strict(answer.body);
  if (!parsed.ok()) return Err("unreadable answer: " + parsed.error());
  // An answer that is no object, has no string under "text" or holds only blanks leaves this
  // empty, and all three end in the same error.
  std::string text;
  if (parsed->is_object())
    if (auto it = parsed->find("text"); it != parsed->end() && it->is_string()) text = trim(it->get<std::string>());
  if (text.empty()) return Err("nothing could be made out in this recording");
  return text;
}

}  // namespace

// "audio/webm;codecs=opus" gives "note.webm". Without a semicolon the whole text is taken, and an
// empty type gives "note." with no extension. Dropping other characters keeps quotes and line
// breaks out of the quoted file name.
std::string voice_file_name(std::string_view mime) {
  std::string_view type = mime.substr(0, mime.find(';'));
  if (auto slash = type.rfind('/'); slash != std::string_view::npos) type = type.substr(slash + 1);
  std::string ext;
  for (char c : type)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-')
      ext += c;
  return "note." + ext;
}

std::string voice_part_type(std::string_view mime) {
  std::string out;
  for (char c : mime)
    if (c != '\r' && c != '\n' && c != '"') out += c;
  return out;
}

std::string voice_form(const std::string& prompt, const std::string& language, const std::string& audio,
                       std::string_view mime) {
  std::string body;
  // Room for the recording and about a kilobyte of form text, so that appending large audio seldom
  // has to copy the body again.
  body.reserve(audio.size() + 1024);
  add_field(body, "initial_prompt", prompt);
  // With no language set the field is left out rather than sent empty.
  if (!language.empty()) add_field(body, "language", language);
  body += "--";
  body += kVoiceBoundary;
  body += "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"";
  body += voice_file_name(mime);
  body += "\"\r\nContent-Type: ";
  body += voice_part_type(mime);
  body += "\r\n\r\n";
  body += audio;
  // This line break belongs to the boundary, not to the audio, whose bytes go in unchanged.
  body += "\r\n--";
  body += kVoiceBoundary;
  body += "--\r\n";
  return body;
}

Result<ojson> voice_transcribe_command(Args& a) {
  auto store = TRY(a.state<Store>("store"));
  auto project_id = TRY(a.str("projectId"));
  Transcription job;
  job.audio = TRY(a.bytes("audio"));
  job.mime = TRY(a.str("mime"));
  if (job.audio.empty()) return Err("enregistrement vide");
  auto key = read_secret(project_id, "deepinfra");
  // A locked or unreachable keyring is not a missing key: the key may well be there, and adding
  // one would not help.
  if (!key.ok() && (key.error() == kVaultLocked || key.error().starts_with(kVaultUnavailable))) return Err(key.error());
  // Any other failure to read the key is answered as a key still to be added.
  if (!key.ok())
    return Err(
        "Voice needs a DeepInfra API key for this project. Add it in the top-left menu \u2192 Project settings.");
  job.key = key.release_value();
  job.prompt = kVoiceVocabulary;
  // Service names only help recognition: when they cannot be loaded, dictation goes on with the
  // fixed words. Services "api" and "web" make the prompt end in "frontend, api, web".
  if (auto services = load_services(*store, project_id); services.ok()) {
    std::string names;
    for (const auto& s : *services) {
      if (!names.empty()) names += ", ";
      names += s.name;
    }
    if (!names.empty()) job.prompt += ", " + names;
  }
  job.language = read_setting(*store, project_id, "voiceLanguage");
  auto app = a.app();
  // The lambda holds app and job by reference, so both must outlive the call.
  auto text = TRY(blocking("transcription interrupted: ", [&]() { return transcribe(*app, job); }));
  return ojson(text);
}

}  // namespace pm
