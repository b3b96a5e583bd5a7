#pragma once

#include "lib/dispatcher.hpp"

namespace corvane {

// get_backup_config, save_backup_config, set_scheduled_backup_password, create_local_backup,
// list_local_backups, delete_local_backup, restore_local_backup.
void register_backup_commands(CommandTable& t);

}  // namespace corvane
