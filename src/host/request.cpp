#include "host/request.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

#include "base/text.h"

namespace kestu::host {
namespace {

// Anonymous and not reserved against swap: only the pages a request actually
// touches count towards the process's memory.
class Reservation {
 public:
  explicit Reservation(std::size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("request buffer");
    data_ = static_cast<char*>(p);
  }
  ~Reservation() { ::munmap(data_, size_); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  char* data() const { return data_; }

 private:
  char* data_;
  std::size_t size_;
};

}  // namespace

Request readRequest(int fd) {
  Reservation buffer(REQUEST_BUFFER_SIZE);
  std::size_t held = 0;
  while (held <= REQUEST_LIMIT) {
    ssize_t n = ::read(fd, buffer.data() + held, REQUEST_LIMIT + 1 - held);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("request read");
    }
    held += static_cast<std::size_t>(n);
  }
  buffer.data()[held] = '\0';

  Request request;
  if (held > REQUEST_LIMIT) {
    request.error = "NATIVE_TRANSPORT_LIMIT";
  } else {
    std::string_view bytes(buffer.data(), held);
    if (!base::isStrictUtf8(bytes))
      request.error = "NATIVE_REQUEST";
    else
      request.text.assign(bytes);
  }
  return request;
}

}  // namespace kestu::host
