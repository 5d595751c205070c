#pragma once
// The plan's rate limits, from the agent vendor's OAuth usage endpoint with the agent's own
// credentials. Every trouble is an outcome code in the report, never an error.

#include <string>

#include "core/app.hpp"
#include "core/json.hpp"
#include "net/https.hpp"

namespace pm {

// Base address "https://api.anthropic.com" (preference "anthropic.base"), 15 s for the whole
// call ("anthropic.timeoutMs").
extern const net::OutsideService kAgentVendorApi;

// The tier label of the credentials' rateLimitTier and subscriptionType.
std::string plan_tier(const json& oauth);
// The PlanReport: {tier, limits, unavailable}.
ojson plan_read(const App& app);

}  // namespace pm
