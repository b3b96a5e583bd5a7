#pragma once
// Front-end commands of the local data queries.

namespace corvane {

class CommandTable;

void register_query_commands(CommandTable& t);

}  // namespace corvane
