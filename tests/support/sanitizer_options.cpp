// Linked into the program only in sanitized builds. The runtimes read these
// defaults before any environment variable, so a test that starts the program
// with an environment of its own still gets a run that stops at the first
// report and leaves it in a file.
#ifndef KELVANE_SANITIZER_LOG
#error "KELVANE_SANITIZER_LOG names where reports go"
#endif

extern "C" const char* __asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:log_path=" KELVANE_SANITIZER_LOG;
}

extern "C" const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1:log_path=" KELVANE_SANITIZER_LOG;
}
