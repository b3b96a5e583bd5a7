#include "lib/command_registry.hpp"

#include "commands/settings_commands.hpp"
#include "lib/dispatcher.hpp"

namespace corvane {

void register_all_commands(CommandTable& table) {
  register_settings_commands(table);
}

}  // namespace corvane
