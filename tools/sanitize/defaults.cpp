// Run-time settings of the sanitizer builds (CORVANE_SANITIZE), linked into every program of such a
// build: the tests, the program they start, the tools and the fake peers behave alike whether ctest or
// a developer runs them. Settings in the environment (ASAN_OPTIONS, ...) are read after these and win.

#define CORVANE_SANITIZER_FILE(name) CORVANE_SANITIZER_DIR "/" name

extern "C" {

// The first report ends the program with a failure, so no fault passes as a passed test. Allocation
// stacks are taken with the full unwinder: the system libraries keep no frame pointers, and a leak
// suppression can only recognise a library in a stack that reaches it.
const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:check_initialization_order=1:fast_unwind_on_malloc=0:"
         "malloc_context_size=30";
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
