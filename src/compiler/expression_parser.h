// The cursor over a token list and the precedence-climbing expression parser.
// Private to the compiler: the declaration parser builds on it, everyone else
// goes through parser.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "compiler/program.h"

namespace kestu::compiler {

class ExpressionParser {
 public:
  // Nodes go to `nodes`, stage use to `stages`; both outlive the parser.
  ExpressionParser(std::u16string_view source, const TokenList& tokens,
                   std::vector<std::unique_ptr<Node>>& nodes, StageUse& stages);

  // expression := operand { infix-operator operand | "|>" stage }
  // Binary operators below `minimum` end the expression; `depth` counts
  // nesting (prefix operands, parentheses, literal members, arguments, right
  // operands, stage arguments).
  const Node* parseExpression(int minimum = 1, std::size_t depth = 1);

  // Cursor operations.
  const Token& peek() const { return tokens_[pos_]; }
  const Token& previous() const { return tokens_[pos_ - 1]; }
  bool atEnd() const { return peek().kind == TokenKind::Eof; }
  std::u16string_view text(const Token& t) const { return list_.text(t); }
  // The current token's value equals `word`, and it is an identifier when
  // `word` starts with a letter or "_", a symbol otherwise.
  bool at(std::u16string_view word) const {
    const Token& t = tokens_[pos_];
    // Identifier and symbol values are source slices; texts never match.
    if (t.valueLength != word.size() || word.empty()) return false;
    const char16_t c = word[0];
    const bool wordLike = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
    if (t.kind != (wordLike ? TokenKind::Identifier : TokenKind::Symbol)) return false;
    return source_.substr(t.valueStart, t.valueLength) == word;
  }
  bool accept(std::u16string_view word) {
    if (!at(word)) return false;
    ++pos_;
    return true;
  }
  // accept, or "SYNTAX" "Expected <word>, received <value>".
  void expect(std::u16string_view word) {
    if (!accept(word)) expectFailed(word);
  }
  // A non-reserved identifier, else "IDENTIFIER".
  const Token& identifier() {
    const Token& t = tokens_[pos_];
    if (t.kind != TokenKind::Identifier || isReservedWord(list_.text(t))) identifierFailed(t);
    ++pos_;
    return t;
  }
  void advance() { ++pos_; }

  [[noreturn]] void fail(std::size_t offset, std::string_view code, std::string message) const;
  [[noreturn]] void failAtToken(const Token& t, std::string_view code, std::string message) const {
    fail(t.offset, code, std::move(message));
  }

  std::u16string_view source() const { return source_; }

 protected:
  std::u16string_view source_;
  const TokenList& list_;
  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;

 private:
  [[noreturn]] void expectFailed(std::u16string_view word) const;
  [[noreturn]] void identifierFailed(const Token& t) const;
  const Node* operand(std::size_t depth);
  const Node* recordLiteral(std::size_t depth);
  const Node* listLiteral(std::size_t depth);
  const Node* nameOrCall(std::size_t depth);
  const Node* stage(const Node* input, const Token& pipe, std::size_t depth);
  const Node* numericLiteral();
  const Token& staticReference();
  // A new node of `kind`, counted against the module's node limit, located
  // at `location`, spanning from `start` to the end of the last token read.
  Node* make(NodeKind kind, std::uint32_t location, std::uint32_t start);

  std::vector<std::unique_ptr<Node>>& nodes_;
  StageUse& stages_;
  std::size_t nodeCount_ = 0;
};

}  // namespace kestu::compiler
