#pragma once

namespace corvane {

class CommandTable;

// combo_compute, combo_auto (asynchronous, their work on the blocking pool), combo_auto_load,
// combo_coverage, combo_strategies (synchronous).
void register_combo_commands(CommandTable& t);

}  // namespace corvane
