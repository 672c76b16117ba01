// Linked into the program only in sanitized builds. The runtimes read these
// defaults before any environment variable, so a test that starts the program
// with an environment of its own still gets a run that stops at the first
// report and leaves that report in a file, where make check looks for it.
#include <dlfcn.h>
#include <sanitizer/common_interface_defs.h>

#ifndef KELVANE_SANITIZER_LOG
#error "KELVANE_SANITIZER_LOG names where reports go"
#endif

extern "C" const char* __asan_default_options() { return "halt_on_error=1:detect_leaks=1"; }

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

using SetReportPath = void (*)(const char*);

// A log_path option does not reach UBSan when g++ links it as a runtime of
// its own beside AddressSanitizer's: the two keep separate report files, and
// the exported setter resolves to AddressSanitizer's. So each runtime's own
// setter is called. Constructors run after the runtimes are set up.
[[gnu::constructor]] void sendReportsToTheLog() {
  __sanitizer_set_report_path(KELVANE_SANITIZER_LOG);
  if (void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD)) {
    if (auto set = reinterpret_cast<SetReportPath>(dlsym(ubsan, "__sanitizer_set_report_path"))) {
      set(KELVANE_SANITIZER_LOG);
    }
    dlclose(ubsan);
  }
}

}  // namespace
