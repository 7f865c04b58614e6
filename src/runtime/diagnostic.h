// The runtime's one error class. Codes are the system's upper-case words;
// messages are kept in UTF-8 exactly as the system writes them.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace kestu::runtime {

class RuntimeDiagnostic : public std::exception {
 public:
  RuntimeDiagnostic(std::string code, std::string message)
      : code_(std::move(code)), message_(std::move(message)) {}

  static constexpr std::string_view name = "RuntimeDiagnostic";
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string code_;
  std::string message_;
};

[[noreturn]] inline void fail(std::string_view code, std::string_view message) {
  throw RuntimeDiagnostic(std::string(code), std::string(message));
}

}  // namespace kestu::runtime
