/*
 * Drains a descriptor into one mapping, then judges the bytes in a separate call that hands the
 * same mapping on to the accepted request, so the text outlives the intake.
 */
#include "host/request.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string_view>

#include "base/interrupt.h"
#include "base/text.h"

namespace kestu::host {

Intake Intake::read(int fd) {
  Intake intake;
  // Anonymous and not reserved against swap: only the pages a request
  // actually touches count towards the process's memory.
  void* p = ::mmap(nullptr, REQUEST_BUFFER_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("request buffer");
  try {
    intake.data_ = std::shared_ptr<char>(static_cast<char*>(p),
                                         [](char* q) { ::munmap(q, REQUEST_BUFFER_SIZE); });
  } catch (...) {
    ::munmap(p, REQUEST_BUFFER_SIZE);
    throw;
  }
  char* data = intake.data_.get();
  std::size_t& held = intake.held_;
  // Exactly 16777216 bytes still leave one more read of size 1: end of input there accepts the
  // length, while a byte makes held 16777217 and ends the loop.
  while (held <= REQUEST_LIMIT) {
    ssize_t n = ::read(fd, data + held, REQUEST_LIMIT + 1 - held);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR && !base::interruptRequested()) continue;
      throw std::runtime_error("request read");
    }
    held += static_cast<std::size_t>(n);
  }
  // held is at most REQUEST_LIMIT + 1 here, the buffer's last index.
  data[held] = '\0';
  return intake;
}

Request Intake::check() const {
  Request request;
  // Size is tested first, so an oversized request gets the limit error even when its UTF-8 is also
  // broken.
  if (held_ > REQUEST_LIMIT) {
    request.error = "NATIVE_TRANSPORT_LIMIT";
  } else {
    std::string_view bytes(data_.get(), held_);
    if (!base::isStrictUtf8(bytes)) {
      request.error = "NATIVE_REQUEST";
    } else {
      request.text = bytes;
      request.buffer = data_;
    }
  }
  return request;
}

}  // namespace kestu::host
