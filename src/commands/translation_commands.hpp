#pragma once

#include "lib/dispatcher.hpp"

namespace corvane {

// get_translation_status, clear_translation_cache, fetch_translation_models.
void register_translation_commands(CommandTable& t);

}  // namespace corvane
