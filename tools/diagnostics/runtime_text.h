// Runtime failures in English. The runtime's own messages are part of its
// library interface and stay as they are (most are Russian); wherever a
// person or a model reads a failure, the headline is written here from the
// code and the message's figures, and the runtime's message is kept beside
// it for those who match on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestu::tools {

// The English sentence for a runtime message (lower case, no final full
// stop), with the names and figures it carries; nothing for a message this
// table does not know.
std::optional<std::string> englishRuntimeMessage(std::string_view message);

// The English sentence for a failure code alone: runtime and host codes, the
// tool exchange's codes (which reach a response without a message).
std::optional<std::string> englishRuntimeCode(std::string_view code);

// The headline of a failure: the message's sentence, else the code's, else
// "the run failed with CODE".
std::string runtimeHeadline(std::string_view code, std::string_view message);

}  // namespace kestu::tools
