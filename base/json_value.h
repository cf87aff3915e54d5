// The complete `json::Value`, for code that builds, inspects or holds one by
// value. Code that only describes records and calls Read, Decode and Write
// includes "base/json.h" alone and does not compile the JSON library.
#pragma once

#include <nlohmann/json.hpp>

#include "base/json.h"
