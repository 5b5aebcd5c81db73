#include "util/thread_start.hpp"

#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include "util/memory.hpp"

namespace orvik::util {
namespace {

// More modules with thread-local storage than a process loads.
constexpr int kMostBlocks = 64;

struct Blocks {
  std::size_t size[kMostBlocks];
  int count = 0;
};

// The size glibc asks malloc for to make a module's block: its segment, with
// room to align it where malloc's alignment is not enough.
int add_unmade(dl_phdr_info* info, std::size_t, void* data) {
  auto& blocks = *static_cast<Blocks*>(data);
  // No storage, or this thread's is there already (a module loaded with the
  // program has it from the thread's start).
  if (info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_TLS || ph.p_memsz == 0) continue;
    const std::size_t align = ph.p_align;
    const bool malloc_aligns = align <= alignof(std::max_align_t) && (align & (align - 1)) == 0;
    if (blocks.count < kMostBlocks) blocks.size[blocks.count++] = ph.p_memsz + (malloc_aligns ? 0 : align);
  }
  return 0;
}

// Every loaded module's thread-local segment with room to align it: no less
// than the static part a new thread gets.
int add_storage(dl_phdr_info* info, std::size_t, void* data) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_TLS) *static_cast<std::size_t*>(data) += ph.p_memsz + ph.p_align;
  }
  return 0;
}

}  // namespace

bool claim_thread_storage() noexcept {
  Blocks blocks;
  dl_iterate_phdr(add_unmade, &blocks);
  void* held[kMostBlocks];
  int got = 0;
  while (got < blocks.count && (held[got] = std::malloc(blocks.size[got])) != nullptr) ++got;
  // Freed small, they wait in this thread's cache for the same sizes.
  for (int i = got; i-- > 0;) std::free(held[i]);
  if (got < blocks.count) return false;
  prepare_thread_storage();
  return true;
}

bool room_for_a_thread() noexcept {
  std::size_t stack = std::size_t{8} << 20;
  std::size_t guard = 0;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    (void)pthread_attr_getstacksize(&attr, &stack);
    (void)pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
  }
  void* block = std::malloc(1024);
  if (block == nullptr) return false;
  std::free(block);
  // glibc maps the stack and its guard in one; the thread's descriptor and
  // its static thread-local storage go in there too, counted on top so that
  // the check never asks for less than the start did.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto pages = [page](std::size_t n) { return (n + page - 1) / page * page; };
  std::size_t storage = 0;
  dl_iterate_phdr(add_storage, &storage);
  const std::size_t size = pages(stack) + pages(guard) + pages(storage) + page;
  void* region = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) return false;
  ::munmap(region, size);
  return true;
}

}  // namespace orvik::util
