#pragma once
// The desktop shell on GTK 3, WebKitGTK 4.1 and the Ayatana tray library.

#include <memory>

#include "platform/shell.hpp"

namespace corvane {

// Opens the display and builds the shell; throws std::runtime_error when no display can be opened.
// Call on the thread that is to run the event loop.
std::unique_ptr<Shell> make_gtk_shell(AppContext context, ShellHooks hooks, ShellOptions options);

}  // namespace corvane
