// The settings file of a login for direct market access. The reader takes a
// path: the input is a memory file reached through /proc/self/fd.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvik/orvik_sdk/dma_auth.hpp"

namespace {

struct MemoryFile {
  int fd = ::memfd_create("dma_setting.json", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const MemoryFile file;
  if (file.fd < 0 || ::ftruncate(file.fd, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(file.fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  auto read = orvik::read_json_file(file.path);
  if (!read) (void)read.error().display();
  return 0;
}
