#pragma once
// The client's one-shot query, registered as the `OneShotQuery` state so that every caller
// (titles, breakdown, captures, services, commits) goes through it.

#include <memory>
#include <string>
#include <string_view>

#include "core/ports/oneshot.hpp"

namespace pm {

// The agent's raw answer in the request's folder, or the query's error text. Blocks for the
// whole run; callers run it on the blocking pool.
Result<std::string> run_oneshot(const AppHandle& app, const OneShotRequest& request);
std::shared_ptr<OneShotQuery> make_oneshot_query();
// A title from the agent's answer: first line, quotes off both ends, 1 to 60 characters;
// "titre inexploitable" otherwise.
Result<std::string> clean_title(std::string_view answer);

}  // namespace pm
