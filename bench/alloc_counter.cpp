// Preloaded into the program by reply_path_bench: counts the heap
// allocations of kLargeBytes or more in a shared file that the benchmark
// reads between calls. Each function hands on to glibc's own allocator.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

extern "C" {
// These glibc entry points bypass the replaced names below; calling malloc from the malloc defined
// here would recurse without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

constexpr std::size_t kLargeBytes = 256 * 1024;

// The first large allocation sets up the mapping and later calls reuse the result. Null, from an
// unset variable or a failed open or mmap, turns counting off for good.
std::atomic<unsigned long>* counter() {
  static std::atomic<unsigned long>* shared = [] {
    const char* path = std::getenv("KELVANE_BENCH_ALLOC_FILE");
    if (path == nullptr) return static_cast<std::atomic<unsigned long>*>(nullptr);
    const int fd = ::open(path, O_RDWR);
    if (fd < 0) return static_cast<std::atomic<unsigned long>*>(nullptr);
    // MAP_SHARED lets the process reading the same file see each increment, and the mapping stays
    // valid after the descriptor is closed.
    void* mapped = ::mmap(nullptr, sizeof(unsigned long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return mapped == MAP_FAILED ? nullptr : static_cast<std::atomic<unsigned long>*>(mapped);
  }();
  return shared;
}

void note(std::size_t size) {
  // A request of 262143 bytes returns here without touching the counter; 262144 is counted, even
  // if the allocation then fails.
  if (size < kLargeBytes) return;
  if (std::atomic<unsigned long>* count = counter()) count->fetch_add(1);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  note(size);
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  note(count * size);
  return __libc_calloc(count, size);
}

void* realloc(void* old, std::size_t size) {
  // Counts the new total size, even when the block shrinks or grows in place.
  note(size);
  return __libc_realloc(old, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  note(size);
  return __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  note(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  note(size);
  void* p = __libc_memalign(alignment, size);
  // The error is the return value, and *out stays untouched.
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}

}  // extern "C"
