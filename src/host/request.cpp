#include "host/request.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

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
  intake.data_ = static_cast<char*>(p);
  std::size_t& held = intake.held_;
  while (held <= REQUEST_LIMIT) {
    ssize_t n = ::read(fd, intake.data_ + held, REQUEST_LIMIT + 1 - held);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR && !base::interruptRequested()) continue;
      throw std::runtime_error("request read");
    }
    held += static_cast<std::size_t>(n);
  }
  intake.data_[held] = '\0';
  return intake;
}

Request Intake::check() const {
  Request request;
  if (held_ > REQUEST_LIMIT) {
    request.error = "NATIVE_TRANSPORT_LIMIT";
  } else {
    std::string_view bytes(data_, held_);
    if (!base::isStrictUtf8(bytes))
      request.error = "NATIVE_REQUEST";
    else
      request.text.assign(bytes);
  }
  return request;
}

Intake::Intake(Intake&& other) noexcept : data_(other.data_), held_(other.held_) {
  other.data_ = nullptr;
}

Intake::~Intake() {
  if (data_) ::munmap(data_, REQUEST_BUFFER_SIZE);
}

}  // namespace kestu::host
