#include "lib/command_registry.hpp"

#include "commands/settings_commands.hpp"
#include "commands/sync_commands.hpp"
#include "lib/dispatcher.hpp"

namespace corvane {

void register_all_commands(CommandTable& table) {
  register_settings_commands(table);
  register_sync_commands(table);
}

}  // namespace corvane
