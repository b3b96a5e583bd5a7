#pragma once
// Front-end commands of paper trading.

namespace corvane {

class CommandTable;

void register_paper_commands(CommandTable& t);

}  // namespace corvane
