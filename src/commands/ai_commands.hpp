#pragma once

#include "lib/dispatcher.hpp"

namespace corvane {

// send_ai_message, fetch_ai_models.
void register_ai_commands(CommandTable& t);

}  // namespace corvane
