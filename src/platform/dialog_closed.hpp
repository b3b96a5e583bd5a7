#pragma once
// The failure of a native dialog that can give no answer any more.

#include <stdexcept>

namespace corvane {

// Thrown by a Dialogs implementation when a dialog request ends without an answer (the shell dropped
// it, say because its event loop has ended). A cancelled dialog is no such failure: it answers nothing.
struct DialogChannelClosed : std::runtime_error {
  DialogChannelClosed() : std::runtime_error("the dialog ended without an answer") {}
};

}  // namespace corvane
