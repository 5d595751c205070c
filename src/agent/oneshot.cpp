// The one-shot, read-only agent query: a fresh adapter of its own in a folder, one prompt, the
// streamed text back; then the adapter's tree ends, the run's usage goes to the project's usage
// log and the agent's own log of that session is deleted.

#include "agent/oneshot.hpp"

#include <thread>

#include "agent/acp.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/jobs.hpp"
#include "platform/process.hpp"
#include "usage/sessions.hpp"
#include "usage/usage.hpp"

namespace pm {

using namespace acp;

namespace {

constexpr const char* kTarget = "app_lib::acp";
// The one-shot agent's requests are outside input: capped like a conversation's, names cut.
constexpr const char* kOneshotSource = "agent oneshot";

void refused(const std::string& method) {
  log::warn_from(kOneshotSource, kTarget,
                 "[acp oneshot] refus de `" + lossy_utf8(excerpt(method, 200)) + "` (analyse en lecture seule)");
}

// Shared by the calling thread and the detached reader thread, and held through a shared_ptr so
// that it lives until both are done with it. session_m guards session_id, and the channel's text_m
// guards the answer text.
struct Query {
  explicit Query(FileHandle in) : channel(std::move(in)) {}
  Channel channel;  // its turn text is the answer
  std::mutex session_m;
  std::string session_id;
};

// Runs on its own thread until the adapter's output ends. A message with an id and a method is a
// request of the agent and is answered here; one with an id alone is a reply to a request of ours;
// one with a method alone matters only as a text update. The inner scope ends the reader before
// the pending requests are closed.
void oneshot_reader_loop(fs::path folder, int fd, std::shared_ptr<Query> q) {
  {
    proc::LineReader reader(fd, 8192, 256u << 20);
    Channel& ch = q->channel;
    std::string raw;
    while (reader.next(raw)) {
      // Bytes that are not UTF-8 end the loop instead of being skipped, with the same effect as a
      // dead adapter: the pending requests are closed below.
      if (!is_valid_utf8(raw)) break;
      std::string line = trim(raw);
      auto parsed = parse_lenient(line);
      // A line that is not JSON is passed over, so stray output does not end the run.
      if (!parsed.ok()) continue;
      json message = std::move(*parsed);
      Incoming kind = classify(message);
      // Tested before the reply branch, which looks at the id alone and would take an agent's
      // request for an answer.
      if (kind.id && kind.method) {
        const std::string& method = *kind.method;
        std::int64_t id = *kind.id;
        if (method == "fs/read_text_file") {
          // A missing or non-text path becomes the empty string and still goes through the checks
          // below, so that the agent gets an answer to its request.
          const json* p = nullptr;
          if (auto params = message.find("params"); params != message.end() && params->is_object())
            if (auto it = params->find("path"); it != params->end() && it->is_string()) p = &*it;
          std::string path = p ? p->get<std::string>() : std::string();
          auto target = resolve_in_cwd(folder, path);
          if (!target) {
            log::warn_from(kOneshotSource, kTarget,
                           "[acp oneshot] lecture refusée hors du projet : " + lossy_utf8(excerpt(path, 300)));
            send_error(ch.in, id, -32000, kRefusedPath);
            continue;
          }
          auto bytes = read_whole_file(*target);
          // The content travels inside a JSON string, which must be UTF-8, so a binary file is
          // answered with an error.
          if (bytes.ok() && !is_valid_utf8(*bytes)) bytes = Err("stream did not contain valid UTF-8");
          if (!bytes.ok())
            send_error(ch.in, id, -32000, bytes.error());
          else
            send_result(ch.in, id, json{{"content", *bytes}});
        } else if (method == "session/request_permission") {
          refused(method);
          // A refusal is an ordinary result here, {"outcome": {"outcome": "cancelled"}}, not an
          // error reply.
          send_result(ch.in, id, json{{"outcome", {{"outcome", "cancelled"}}}});
        } else if (method == "fs/write_text_file") {
          // An error, not a result: a result to a write reads as success to the agent.
          refused(method);
          send_error(ch.in, id, -32000, "cannot write: read-only session");
        } else {
          refused(method);
          send_error(ch.in, id, -32601, kNotHandled);
        }
      } else if (kind.id) {
        // Hands the reply to the slot that oneshot_request waits on under the same id.
        ch.pending.complete(*kind.id, reply_of(message));
      } else if (kind.method && *kind.method == "session/update") {
        const json* text = nullptr;
        auto ptr_chunk = json::json_pointer("/params/update/sessionUpdate");
        auto ptr_text = json::json_pointer("/params/update/content/text");
        // Both paths are checked with contains first, because the non-const [] with a JSON pointer
        // would add missing members. Thoughts and tool calls are not part of the answer and are
        // dropped.
        if (message.contains(ptr_chunk) && message[ptr_chunk] == "agent_message_chunk" && message.contains(ptr_text) &&
            message[ptr_text].is_string())
          text = &message[ptr_text];
        if (text) {
          std::lock_guard lock(ch.text_m);
          ch.turn_text += text->get_ref<const std::string&>();
        }
      }
    }
  }
  // A dead adapter fails the waiting request at once.
  q->channel.pending.close();
}

// Sends one request and blocks for at most `wait`. A failed send, a timeout and an error reply all
// come back as an Err, the last one as the error's compact JSON.
Result<json> oneshot_request(Query& q, const std::string& method, const json& params, std::chrono::milliseconds wait) {
  auto started = TRY(start_request(q.channel, method, params));
  auto reply = started.slot->wait(wait);
  if (!reply) {
    // Nobody waits on this slot after a timeout, so its entry is taken out.
    q.channel.pending.remove(started.id);
    return Err("no answer for `" + method + "`");
  }
  if (reply->error) return Err(to_compact(reply->value));
  return std::move(reply->value);
}

// The calls go in this order because each needs the one before: initialize, session/new for the
// id, the model if one is asked for, then the prompt. The first three wait for at most `handshake`
// each, the prompt for the request's own timeout.
Result<std::string> oneshot_exchange(Query& q, const std::string& folder, const OneShotRequest& req,
                                     std::chrono::milliseconds handshake) {
  // Tells the agent that it may ask for reads but not for writes; the reader loop refuses a write
  // that is asked for all the same.
  json caps = {{"fs", {{"readTextFile", true}, {"writeTextFile", false}}}};
  TRY(oneshot_request(q, "initialize", json{{"clientCapabilities", caps}, {"protocolVersion", 1}}, handshake));
  json created =
      TRY(oneshot_request(q, "session/new", json{{"cwd", folder}, {"mcpServers", json::array()}}, handshake));
  if (!created.is_object() || !created.contains("sessionId") || !created["sessionId"].is_string())
    return Err("pas de sessionId");
  std::string session = created["sessionId"].get<std::string>();
  {
    std::lock_guard lock(q.session_m);
    // Kept before the model and the prompt are sent, so that run_oneshot can still record the
    // usage and delete the log when one of those fails.
    q.session_id = session;
  }
  if (!req.model.empty()) {
    auto r = oneshot_request(
        q, "session/set_config_option",
        json{{"configId", "model"}, {"sessionId", session}, {"type", "select"}, {"value", req.model}}, handshake);
    // A refused model is only logged, and the prompt is sent all the same.
    if (!r.ok()) log::warn(kTarget, "[acp oneshot] model `" + req.model + "` refused: " + r.error());
  }
  json prompt = json::array({json{{"text", req.prompt}, {"type", "text"}}});
  TRY(oneshot_request(q, "session/prompt", json{{"prompt", prompt}, {"sessionId", session}},
                      std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout)));
  // The prompt's reply carries no text. The reader handles lines in order, so the chunks that came
  // before that reply are already in turn_text.
  std::lock_guard lock(q.channel.text_m);
  return q.channel.turn_text;
}

// A session id that names one file in the agent's log folder, nothing else.
bool plain_file_name(const std::string& id) {
  // The two dot names hold no separator, so the character test below would let them through.
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the string would stop at the
  // backslash. "ab-1" passes, "a/b" does not.
  return id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace

Result<std::string> run_oneshot(const AppHandle& app, const OneShotRequest& req) {
  AcpSettings settings;
  if (auto state = app->state<AcpState>()) settings = state->settings();
  fs::path folder(req.folder);
  Launched launched = TRY(launch_adapter(*app, settings, Profile::OneShot, folder));
  auto q = std::make_shared<Query>(std::move(launched.in));
  std::thread(oneshot_reader_loop, folder, launched.out.release(), q).detach();

  // Kept as a Result rather than unwrapped with TRY, so that the clean-up below also runs after a
  // failure.
  auto result = oneshot_exchange(*q, req.folder, req, settings.request_wait);

  q->channel.in.close();
  kill_tree(launched.pid);

  std::string session;
  {
    std::lock_guard lock(q->session_m);
    session = q->session_id;
  }
  auto home = home_dir();
  // The id comes from the adapter and becomes part of a path that is deleted, hence the check. It
  // is empty when no session was created, and then there is nothing to record or remove.
  if (plain_file_name(session) && home) {
    fs::path log_file = *home / ".claude" / "projects" / agent_project_key(folder) / (session + ".jsonl");
    fs::path usage_root = req.usage_folder.empty() ? folder : fs::path(req.usage_folder);
    // Must come before the removal, since the usage is recorded from this log.
    record_oneshot_usage(usage_root, req.label, log_file);
    std::error_code ec;
    // With the error code given, a log that cannot be removed neither throws nor changes the
    // answer.
    fs::remove(log_file, ec);
  }
  return result;
}

namespace {

// Holds no state: each run launches an adapter and makes a Query of its own.
class ClientOneShot : public OneShotQuery {
 public:
  Result<std::string> run(const AppHandle& app, const OneShotRequest& request) override {
    return run_oneshot(app, request);
  }
};

}  // namespace

std::shared_ptr<OneShotQuery> make_oneshot_query() { return std::make_shared<ClientOneShot>(); }

}  // namespace pm
