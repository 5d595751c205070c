#pragma once
// The agent's requests to start a task, offered to every workshop window and taken by the first
// window that claims one: two windows of one project never run the same request twice.

#include <string>

namespace pm {

// A new offer for the task `id` of the project; the token travels with "tasks://start".
std::string offer_task_start(const std::string& project_id, const std::string& id);
// True for the first claim of a live offer, false for every later one and for a withdrawn offer.
bool claim_task_start(const std::string& token);
// The tool gave up waiting: a late window can no longer claim the offer.
void withdraw_task_start(const std::string& token);

}  // namespace pm
