#pragma once
// Starting programs that outlive the call: the opener's xdg-open and the updater's installer.

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

// Starts `program` with `args` (argv[1...]) without a shell, in a session of its own, with its
// standard streams on /dev/null, no other descriptor of this process (listening sockets, databases,
// files) and no signal blocked, and returns as soon as it has started: 0, or
// the errno of the failure to start it (not found, not executable). `search_path`: look the name up in
// PATH. The started process is never waited for; a detached thread reaps it when it ends, so no zombie
// stays behind.
int spawn_detached(const std::string& program, const std::vector<std::string>& args, bool search_path);

// Raises the soft limit of open descriptors to the hard limit (made once at start: the loopback servers
// keep a descriptor per connection). Returns the soft limit now in force.
uint64_t raise_descriptor_limit();

}  // namespace corvane
