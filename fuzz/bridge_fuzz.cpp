// The bridge pump against a broker that sends arbitrary bytes in arbitrary
// pieces over real non-blocking pipes. After every pump the bridge's state
// must be what the frame rules say for the bytes delivered so far.
//
// Input: a flags byte (bit 0: start an exchange first; bit 1: close the
// broker's end of descriptor 3 after the last piece; bit 2: close the
// reading end of descriptor 4 before the first pump), two bytes of request
// body length - 1, then pieces: a length byte and that many bytes, each
// piece written to descriptor 3 and followed by one pump.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/loop.h"
#include "base/text.h"
#include "driver/host_services.h"
#include "fuzz_support.h"
#include "host/bridge.h"

namespace {

constexpr const char* TARGET = "fuzz_bridge";

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) kestu::fuzz::fault(TARGET, "pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// What the frame rules say about the bytes delivered so far.
struct Expected {
  std::string_view error;            // "" while sound
  std::optional<std::string> reply;  // the completed reply body
  bool late = false;                 // the error is found by the probe of a later pump
};

Expected expect(bool started, std::string_view stream, bool closed) {
  using kestu::host::BRIDGE_FRAME;
  using kestu::host::BRIDGE_LIMIT;
  if (!started) return {stream.empty() && !closed ? "" : BRIDGE_FRAME, std::nullopt};
  if (stream.size() < 4) return {closed ? BRIDGE_FRAME : "", std::nullopt};
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(stream[i]));
  };
  const std::uint32_t n = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  if (n == 0 || n > kestu::host::FRAME_BODY_LIMIT) return {BRIDGE_LIMIT, std::nullopt};
  if (stream.size() < 4 + n) return {closed ? BRIDGE_FRAME : "", std::nullopt};
  std::string_view body = stream.substr(4, n);
  if (!kestu::base::isStrictUtf8(body)) return {BRIDGE_FRAME, std::nullopt};
  // The reply completes; anything after it, or the end of input, is a fault
  // caught by the idle probe.
  Expected e{"", std::string(body)};
  if (stream.size() > 4 + n || closed) {
    e.error = BRIDGE_FRAME;
    e.late = true;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool start = data[0] & 1;
  const bool closeAfter = data[0] & 2;
  const bool closeOut = data[0] & 4;
  const std::size_t bodySize = ((std::size_t{data[1]} << 8) | data[2]) + 1;

  Pipe toRunner, fromRunner;
  kestu::host::Bridge bridge(toRunner.read, fromRunner.write);
  if (closeOut) fromRunner.closeRead();

  std::optional<kestu::base::Future<std::string>> exchange;
  const std::string body(bodySize, 'x');
  if (start) {
    exchange = bridge.toolExchange(body);
    if (bridge.calls() != 1 || !bridge.pending() || bridge.outSize() != bodySize + 4)
      kestu::fuzz::fault(TARGET, "exchange did not start");
    try {
      (void)bridge.toolExchange(body);
      kestu::fuzz::fault(TARGET, "a second exchange was accepted");
    } catch (const kestu::driver::ServiceTypeError&) {
    }
  }

  std::string delivered;
  std::string sent;  // what the runner wrote on descriptor 4
  std::size_t at = 3;
  auto check = [&](bool closed, bool final) {
    if (closeOut && start) {
      // The write to a closed descriptor 4 fails in the first pump, before
      // anything is read.
      if (bridge.error() != kestu::host::BRIDGE_FRAME || !exchange->rejected())
        kestu::fuzz::fault(TARGET, "a closed descriptor 4 did not fail the exchange");
      return;
    }
    Expected e = expect(start, delivered, closed);
    if (e.late && !final && bridge.error().empty()) e.error = "";
    if (bridge.error() != e.error)
      kestu::fuzz::fault(TARGET, "sticky error differs from the frame rules");
    if (e.reply) {
      if (!exchange || !exchange->fulfilled() || exchange->get() != *e.reply)
        kestu::fuzz::fault(TARGET, "reply did not complete with the frame body");
      if (bridge.pending()) kestu::fuzz::fault(TARGET, "exchange still pending after its reply");
    } else if (exchange && e.error.empty()) {
      if (exchange->settled() || !bridge.pending())
        kestu::fuzz::fault(TARGET, "exchange settled early");
    }
    if (exchange && !e.error.empty() && !e.reply && !exchange->rejected())
      kestu::fuzz::fault(TARGET, "failed exchange was not rejected");
    if (final && start && !closeOut && e.error.empty() && bridge.outSent() != bridge.outSize())
      kestu::fuzz::fault(TARGET, "request frame not written");
  };
  auto drainOut = [&] {
    char buf[4096];
    while (fromRunner.read >= 0) {
      ssize_t n = ::read(fromRunner.read, buf, sizeof buf);
      if (n <= 0) break;
      sent.append(buf, static_cast<std::size_t>(n));
    }
  };

  while (at < size) {
    std::size_t n = data[at++];
    std::string_view piece(reinterpret_cast<const char*>(data) + at, std::min(n, size - at));
    at += piece.size();
    // The pipe holds 64 KiB; what does not fit is simply not delivered.
    if (!piece.empty()) {
      ssize_t w = ::write(toRunner.write, piece.data(), piece.size());
      if (w > 0) delivered.append(piece.substr(0, static_cast<std::size_t>(w)));
    }
    std::string_view before = bridge.error();
    bridge.pump();
    if (!before.empty() && bridge.error() != before)
      kestu::fuzz::fault(TARGET, "sticky error changed");
    drainOut();
    if (!before.empty()) continue;
    // Bytes the pump has not read yet are still in flight; only a whole
    // frame, or a fault, is decided before they are read.
    check(false, false);
  }
  if (closeAfter) toRunner.closeWrite();
  for (int i = 0; i < 40; ++i) {
    bridge.pump();
    drainOut();
  }
  check(closeAfter, true);
  if (start && !closeOut && bridge.outSent() == bridge.outSize() && bridge.error().empty()) {
    std::string frame = {static_cast<char>(bodySize >> 24), static_cast<char>(bodySize >> 16),
                         static_cast<char>(bodySize >> 8), static_cast<char>(bodySize)};
    if (sent != frame + body) kestu::fuzz::fault(TARGET, "request frame bytes differ");
  }
  if (bridge.pending()) bridge.release();
  kestu::base::loop().runUntil([] { return false; });
  return 0;
}
