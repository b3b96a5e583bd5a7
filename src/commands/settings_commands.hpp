#pragma once

#include "lib/dispatcher.hpp"

namespace corvane {

// get_settings, save_settings, verify_password, change_password, get_system_fonts.
void register_settings_commands(CommandTable& t);

}  // namespace corvane
