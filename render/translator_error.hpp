// The one error of the markup-to-Typst translator, its math converter and its
// passthrough and picture checks: a fixed machine code per kind and the
// Chinese text shown to users. It carries no position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace lorvix::translator {

struct TranslationError {
  enum class Kind : std::uint8_t {
    MissingQuestion,
    MissingChoices,
    InvalidChoices,
    MissingArgument,        // command name
    UnterminatedMath,
    UnsupportedMacro,       // command, environment, one character, or empty
    MalformedEnvironment,   // environment name
    DisallowedTypstBlock,   // reason word
    InvalidAssetReference,  // reason word
  };

  Kind kind = Kind::MissingQuestion;
  std::string payload;  // empty for the kinds without one

  static TranslationError of(Kind kind, std::string payload = {}) { return {kind, std::move(payload)}; }
  static TranslationError missing_argument(std::string_view name) { return of(Kind::MissingArgument, std::string(name)); }
  static TranslationError unsupported(std::string_view what) { return of(Kind::UnsupportedMacro, std::string(what)); }
  static TranslationError malformed(std::string_view env) { return of(Kind::MalformedEnvironment, std::string(env)); }
  static TranslationError disallowed(std::string_view reason) { return of(Kind::DisallowedTypstBlock, std::string(reason)); }
  static TranslationError invalid_asset(std::string_view reason) { return of(Kind::InvalidAssetReference, std::string(reason)); }

  std::string_view code() const;
  // The payload goes in unchanged; an empty one leaves the text ending in its colon.
  std::string display() const;

  bool operator==(const TranslationError&) const = default;
};

}  // namespace lorvix::translator
