/*
 * Opens a path without blocking and keeps the descriptor only when fstat says it is a regular
 * file, then clears O_NONBLOCK. read_regular_file reads through that open in 8 KiB chunks under a
 * byte cap. UniqueFd owns each descriptor, so every early return closes it.
 */
#include "util/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvik::util {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // On a self-move the descriptor would otherwise be closed and then taken back as an
  // already-closed number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

RegularFile open_regular_file(const std::string& path, int flags, unsigned mode) {
  RegularFile out;
  int raw = -1;
  do {
    // O_NONBLOCK keeps a FIFO with no writer from blocking the open; an open cut short by a signal
    // (EINTR) is tried again.
    raw = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    out.error = errno;
    return out;
  }
  UniqueFd fd(raw);
  struct stat st {};
  // A failed fstat also counts as NotRegular, with error left at 0.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.status = RegularFile::Status::NotRegular;
    return out;
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) < 0) {
    out.error = errno;
    return out;
  }
  out.status = RegularFile::Status::Opened;
  out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.fd = std::move(fd);
  return out;
}

FileText read_regular_file(const std::string& path, std::size_t max_size) {
  FileText out;
  const RegularFile file = open_regular_file(path, O_RDONLY);
  if (file.status != RegularFile::Status::Opened) {
    out.status = file.status == RegularFile::Status::NotRegular ? FileText::Status::NotRegular
                                                                 : FileText::Status::OpenFailed;
    out.error = file.error;
    return out;
  }
  if (file.size > max_size) {
    out.status = FileText::Status::TooLarge;
    return out;
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(file.size));
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.status = FileText::Status::ReadFailed;
      out.error = errno;
      return out;
    }
    if (n == 0) break;
    // The cap is checked as the room that is left, not as size plus n, which cannot underflow
    // because text.size() never exceeds max_size. For example, with max 10 and 8 bytes held, a
    // read of 4 exceeds the 2 left and gives TooLarge.
    if (static_cast<std::size_t>(n) > max_size - text.size()) {
      out.status = FileText::Status::TooLarge;
      return out;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  out.status = FileText::Status::Read;
  out.text = std::move(text);
  return out;
}

}  // namespace orvik::util
