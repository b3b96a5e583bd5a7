#pragma once
// Every command area registers its commands here.

namespace corvane {

class CommandTable;

void register_all_commands(CommandTable& table);

}  // namespace corvane
