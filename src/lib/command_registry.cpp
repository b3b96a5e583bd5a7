#include "lib/command_registry.hpp"

#include "lib/dispatcher.hpp"

namespace corvane {

void register_all_commands(CommandTable& table) {
  (void)table;
  // Each area adds one line: register_<area>_commands(table);
}

}  // namespace corvane
