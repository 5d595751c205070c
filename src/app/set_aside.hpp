#pragma once
// The stores set aside during this run, for the page: a store that could not be read starts
// empty, and without a word the user would take it for a fresh start.

#include "core/app.hpp"

namespace pm {

// Each copy kept from now on is also sent to every window as "stores://set-aside".
void announce_set_asides(const AppHandle& app);

}  // namespace pm
