/*
 * Starts the application, passing the GTK shell factory in CORVANE_GUI builds and nullptr
 * otherwise.
 */
#include "lib/app.hpp"

#ifdef CORVANE_GUI
#include "platform/gui/gtk_shell.hpp"
#endif

int main(int argc, char** argv) {
#ifdef CORVANE_GUI
  return corvane::run(argc, argv, corvane::make_gtk_shell);
#else
  return corvane::run(argc, argv, nullptr);
#endif
}
