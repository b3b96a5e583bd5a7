// Linked into the programs of a sanitizer build that load GTK, WebKitGTK or libsecret
// (corvane_sanitizer_full_unwind() in CMakeLists.txt): defaults.cpp then has AddressSanitizer take
// every allocation's stack with the full unwinder.

extern "C" {
extern const bool corvane_sanitizer_full_unwind = true;
}
