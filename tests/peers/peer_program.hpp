#pragma once
// What the fake peers' programs (tests/peers/*_main.cpp) share: their "--flag value" command lines and
// serving until a signal or a time limit.

#include <functional>
#include <string>

namespace corvane::peers {

// Reads "--flag value" pairs in order, handing each to `take`, which returns false for a flag it does
// not know. False when a flag has no value, `take` refuses one or throws (a value that is no number).
bool read_flags(int argc, char** argv,
                const std::function<bool(const std::string& flag, const std::string& value)>& take);

// Returns on SIGINT or SIGTERM, or after `seconds`.
void serve_until_stopped(long seconds);

}  // namespace corvane::peers
