#pragma once
// The program's MCP server: a loopback HTTP endpoint with one secret address per conversation,
// answering the agent sessions' JSON-RPC calls, and carrying the preview pages' posts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_server.hpp"

namespace pm {

class CommandTable;

// A question to the user waiting for its answer.
struct PendingAsk {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> answer;  // the rendered answer, once given
  bool cancelled = false;
  std::string token;  // the session that asked, and its JSON-RPC request id
  json request_id;
};

struct McpServer {
  std::uint16_t port = 0;
  std::string preview_pass;

  std::mutex sessions_m;
  std::unordered_map<std::string, std::pair<std::string, std::string>> sessions;  // token -> (project, conversation)

  std::atomic<std::uint64_t> next_ask_id{1};
  std::mutex asks_m;
  std::map<std::uint64_t, std::shared_ptr<PendingAsk>> pending_asks;
  std::chrono::milliseconds ask_limit{1800 * 1000};  // tests shorten it
  std::atomic<bool> closing{false};

  std::shared_ptr<net::HttpServer> http;
};

// The calling agent session, as its token names it.
struct McpSession {
  std::string project_id;
  std::string conversation_id;
  std::string token;
};

// What a held call needs of its request: its id, and whether its client is still there.
struct McpCallContext {
  json request_id;
  std::function<bool()> client_gone = [] { return false; };
};

// Binds 127.0.0.1 on a free port, registers the agent client's link, and starts listening.
Result<std::shared_ptr<McpServer>> start_mcp_server(const AppHandle& app);
// Ends the listener (at exit); held questions give up.
void stop_mcp_server(McpServer& server);
std::string register_agent_session(McpServer& server, const std::string& project_id,
                                   const std::string& conversation_id);
// 16 bytes of the system random generator as 32 lowercase hexadecimal digits.
std::string random_token();
bool content_type_is(const net::HeaderList& headers, const std::vector<std::string>& accepted);
bool fork_enabled(const App& app, const std::string& project_id);

// The body of each request.
net::HttpReply serve_http_request(const AppHandle& app, McpServer& server, net::HttpExchange& request);

// The JSON-RPC method layer: a result value, or the error text of a -32000 error.
Result<json> dispatch_mcp_method(const AppHandle& app, McpServer& server, const McpSession& session,
                                 const std::string& method, const json& params, const McpCallContext& call);
Result<json> call_mcp_tool(const AppHandle& app, McpServer& server, const McpSession& session, const std::string& name,
                           const json& arguments, const McpCallContext& call);
json tool_text_result(std::string text);

// Ends the question `ask_id` with the user's answer; ignored when it is not pending.
void ask_answer(McpServer& server, std::uint64_t ask_id, const std::string& answer,
                std::optional<std::uint64_t> picked);

// The preview routes; `route` is "/annotate" or "/open". The body keeps its members' order;
// without a body, `status` is the refusal's (403, or 503 when memory is short).
struct PreviewPost {
  std::optional<ojson> body;
  int status = 403;
  std::string reason;  // of a refusal
};
// JSON-RPC's codes for what the server refuses before any method runs.
inline constexpr int kParseError = -32700, kInvalidRequest = -32600, kServerBusy = -32000;
// A refusal of the server: its status, and a JSON-RPC error object (null id) that says why.
net::HttpReply refusal(int status, int code, const std::string& reason, bool close = false);
PreviewPost handle_preview_post(McpServer& server, net::HttpExchange& request, const std::string& route);

void register_mcp_commands(CommandTable& table);

// Tests: make the next starts fail to bind, as when the loopback address is not available.
void fail_mcp_bind_for_tests(bool fail);
// Tests: the header and body time-outs of the next starts (0: the normal 30 s).
void set_mcp_timeouts_for_tests(std::chrono::milliseconds timeout);

inline constexpr std::size_t kMcpBodyLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kPreviewBodyLimit = 1024 * 1024;
// The value read from a body may hold this many times the body's size (at least kParseFloor):
// texts hold about their size, small numbers eight times, empty objects the most. Past it the
// body is refused with 413.
inline constexpr std::size_t kParseMultiple = 24;
inline constexpr std::size_t kParseFloor = 64 * 1024;
// What the bodies read and parsed at once may hold: each is charged its size times
// (1 + kParseMultiple) until answered; a body that does not fit now gets 503.
inline constexpr std::size_t kRequestMemoryBudget = std::size_t{512} * 1024 * 1024;

}  // namespace pm
