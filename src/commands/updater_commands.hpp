#pragma once
// Front-end commands of the self-updater: `manual_check_update`, `get_pending_update`,
// `install_pending_update`. They fail with plain texts.

namespace corvane {

class CommandTable;

void register_updater_commands(CommandTable& t);

}  // namespace corvane
