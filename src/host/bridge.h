// The tool-exchange bridge: one request frame out on descriptor 4, one reply
// frame in on descriptor 3, moved by pump() between jobs of the main loop.
//
// A frame is a 4-byte big-endian body length (1..65536) and that many bytes
// of strict UTF-8. Both frame buffers are fixed and allocated once; a pump
// never allocates and never reads past the end of the current frame, so a
// byte the broker sends beyond it is left in the descriptor and caught by the
// one-byte probe of a later pump. Any transport fault becomes the sticky
// error, which never changes once set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/limits.h"
#include "base/loop.h"

namespace kestu::host {

inline constexpr std::size_t FRAME_BODY_LIMIT = base::FRAME_LIMIT;
inline constexpr std::string_view BRIDGE_FRAME = "NATIVE_BRIDGE_FRAME";
inline constexpr std::string_view BRIDGE_LIMIT = "NATIVE_BRIDGE_LIMIT";

class Bridge {
 public:
  // The descriptors must already be non-blocking; the bridge does not own them.
  Bridge(int inFd, int outFd);

  // Starts the one exchange of the process (see HostServices::toolExchange).
  base::Future<std::string> toolExchange(std::string_view body);

  // Writes what is pending, reads what is available, completes the exchange
  // when its reply is whole. Never blocks. Both halves, as pump() does them:
  // pumpOut() makes no call while nothing is pending; pumpIn() reads
  // descriptor 3 until it would block.
  void pump() {
    pumpOut();
    pumpIn();
  }
  void pumpOut();
  void pumpIn();

  // Waits at most `timeoutMs` for the bridge to have work: a byte (or a
  // fault) on the reading side, or room for the pending frame. This is the
  // loop's idle wait, so a reply is taken up as soon as it arrives. True
  // when the reading side has something for pumpIn().
  bool wait(int timeoutMs) const;

  // Teardown only: forgets an outstanding exchange without settling it.
  void release();

  // The sticky error: empty while the bridge is sound.
  std::string_view error() const { return error_; }
  bool pending() const { return completion_.has_value(); }
  std::size_t outSize() const { return outSize_; }
  std::size_t outSent() const { return outSent_; }
  int calls() const { return calls_; }

 private:
  void fail(std::string_view code);
  void complete();

  struct Buffers {
    std::array<std::uint8_t, 4 + FRAME_BODY_LIMIT> out;
    std::array<std::uint8_t, 4> prefix;
    std::array<std::uint8_t, FRAME_BODY_LIMIT> in;
  };

  int inFd_;
  int outFd_;
  std::unique_ptr<Buffers> buffers_;
  std::size_t outSize_ = 0;
  std::size_t outSent_ = 0;
  std::size_t prefixSize_ = 0;
  std::size_t inSize_ = 0;
  std::size_t inRead_ = 0;
  int calls_ = 0;
  std::string_view error_;  // always one of the constants above
  std::optional<base::Promise<std::string>> completion_;
};

}  // namespace kestu::host
