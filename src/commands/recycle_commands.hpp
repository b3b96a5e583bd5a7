#pragma once

#include "lib/dispatcher.hpp"

namespace corvane {

// list_recycle_items, permanent_delete, cleanup_expired, restore_item, move_to_recycle,
// batch_move_to_recycle.
void register_recycle_commands(CommandTable& t);

}  // namespace corvane
