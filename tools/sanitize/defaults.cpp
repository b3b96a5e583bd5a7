// Run-time settings of the sanitizer builds (CORVANE_SANITIZE), linked into every program of such a
// build: the tests, the program they start, the tools and the fake peers behave alike whether ctest or
// a developer runs them. Settings in the environment (ASAN_OPTIONS, ...) are read after these and win.

#define CORVANE_SANITIZER_FILE(name) CORVANE_SANITIZER_DIR "/" name

extern "C" {

// Defined (by tools/sanitize/full_unwind.cpp) only in the programs that load GTK, WebKitGTK or libsecret.
[[gnu::weak]] extern const bool corvane_sanitizer_full_unwind;

// The first report ends the program with a failure, so no fault passes as a passed test.
//
// Allocation stacks: the system libraries keep no frame pointers, so the fast unwinder's stack of an
// allocation made inside one ends in its first frame, and a leak suppression (lsan.supp) can only
// recognise a library in a stack that reaches it. The programs whose system libraries leak by design
// (GTK, WebKitGTK, libsecret) therefore take every stack with the full unwinder; it looks each frame
// up in the unwind tables and makes allocation-heavy work ten times slower or more, so the other
// programs, whose own code keeps frame pointers, take the fast one.
const char* __asan_default_options() {
  if (&corvane_sanitizer_full_unwind != nullptr)
    return "halt_on_error=1:detect_leaks=1:check_initialization_order=1:fast_unwind_on_malloc=0:"
           "malloc_context_size=30";
  return "halt_on_error=1:detect_leaks=1:check_initialization_order=1:malloc_context_size=30";
}

const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:suppressions=" CORVANE_SANITIZER_FILE("ubsan.supp");
}

// Leaks of our own fail the run; the one-time allocations of system libraries are listed, each with
// its reason, in the suppression file.
const char* __lsan_default_options() {
  return "suppressions=" CORVANE_SANITIZER_FILE("lsan.supp") ":print_suppressions=0";
}

// The background services' threads live as long as the process and are never joined (it ends with
// them running), so a thread that has ended unjoined is no fault here.
const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0:"
         "suppressions=" CORVANE_SANITIZER_FILE("tsan.supp");
}

}  // extern "C"
