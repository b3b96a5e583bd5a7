// Linked into every benchmark program: the HTTP client talks to loopback addresses only, so no
// benchmark can send a request off the machine (a variable set by hand is kept).
#include <cstdlib>

namespace {
const int loopback_only = [] { return ::setenv("CORVANE_LOOPBACK_ONLY", "1", 0); }();
}  // namespace
