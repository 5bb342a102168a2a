// The agent's JSON value: nlohmann's ordered flavour, so a payload's keys go out in the order
// they were set, as the server and the logs show them. Every module names it Json through here.
#pragma once

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;
