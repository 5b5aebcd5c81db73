#include "util/thread_start.hpp"

#include <link.h>
#include <pthread.h>
#include <sys/mman.h>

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
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    (void)pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  void* block = std::malloc(1024);
  if (block == nullptr) return false;
  std::free(block);
  void* region = ::mmap(nullptr, stack, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) return false;
  ::munmap(region, stack);
  return true;
}

}  // namespace orvik::util
