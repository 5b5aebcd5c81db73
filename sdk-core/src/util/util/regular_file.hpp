#pragma once
// Opening a file that must be a regular one: a FIFO nobody writes, a device
// or a directory under that name must neither block the caller nor be read.
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvik::util {

// Owns a file descriptor; closes it at the end.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct RegularFile {
  enum class Status { Opened, OpenFailed, NotRegular };
  Status status = Status::OpenFailed;
  UniqueFd fd;             // open, blocking mode, when Opened
  std::uint64_t size = 0;  // its size when opened
  int error = 0;           // errno when OpenFailed
};

// Opens `path` with `flags` (O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, ...;
// close-on-exec and no controlling terminal added) and `mode` for a created
// file. The open itself never waits (a FIFO with no peer would), the kind is
// taken from the opened descriptor, not the name, and only a regular file is
// kept, switched back to blocking reads and writes. The path is used up to
// its first NUL byte: callers that take it from outside refuse those first.
RegularFile open_regular_file(const std::string& path, int flags, unsigned mode = 0666);

// The whole of a regular file, read by `read_regular_file`.
struct FileText {
  enum class Status { Read, OpenFailed, NotRegular, TooLarge, ReadFailed };
  Status status = Status::OpenFailed;
  std::string text;  // when Read
  int error = 0;     // errno when OpenFailed or ReadFailed
};

// Opens `path` as `open_regular_file` does and reads it whole, refusing one
// that is, or grows while read, larger than `max_size` bytes.
FileText read_regular_file(const std::string& path, std::size_t max_size);

}  // namespace orvik::util
