#pragma once
// Front-end commands of the data sync: `sync_now` and `sync_get_status`.

namespace corvane {

class CommandTable;

void register_sync_commands(CommandTable& t);

}  // namespace corvane
