#pragma once
// printf-like formatting with the verbs the product's messages use:
//   %s text, %d decimal integer, %q quoted form (see quote.h), %v plain form of
//   a value or an error's text, %w an error's text (Errorf keeps it as the
//   cause), %x lowercase hex of a text's bytes or of an integer, %% a percent.
// A width such as %-20s pads on the right (%20s on the left), counted in code
// points. A verb without a matching argument prints "%!v(MISSING)".

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/error.h"

namespace vesk::util {

class FmtArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kError, kBool };
  FmtArg(std::string_view s) : kind_(Kind::kText), text_(s) {}    // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  FmtArg(const char* s) : kind_(Kind::kText), text_(s) {}         // NOLINT
  FmtArg(const Error& e) : kind_(Kind::kError), err_(&e) {}       // NOLINT
  FmtArg(bool b) : kind_(Kind::kBool), u_(b) {}                   // NOLINT
  template <typename I,
            typename = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
  FmtArg(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::kSigned;
      s_ = i;
    } else {
      kind_ = Kind::kUnsigned;
      u_ = i;
    }
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t as_signed() const { return s_; }
  std::uint64_t as_unsigned() const { return u_; }
  const Error* error() const { return err_; }

 private:
  Kind kind_ = Kind::kText;
  std::string_view text_;
  std::int64_t s_ = 0;
  std::uint64_t u_ = 0;
  const Error* err_ = nullptr;
};

std::string FormatArgs(std::string_view fmt, std::initializer_list<FmtArg> args);
Error ErrorfArgs(std::string_view fmt, std::initializer_list<FmtArg> args);

template <typename... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return FormatArgs(fmt, {FmtArg(args)...});
}

// An error with the formatted message; the first %w argument becomes its
// cause, so Is/IsKind still find it.
template <typename... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return ErrorfArgs(fmt, {FmtArg(args)...});
}

}  // namespace vesk::util
