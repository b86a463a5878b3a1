#pragma once
#include <string>
#include <string_view>

namespace vesk::util {

// The quoted form printed by %q: the text in double quotes; '"' and '\' get a
// backslash; printable characters stay; BEL BS FF LF CR TAB VT become \a \b
// \f \n \r \t \v; other characters below U+0020, U+007F and bytes that are not
// valid UTF-8 become \x and two lowercase hex digits; any other non-printable
// character becomes \u and four hex digits, or \U and eight beyond U+FFFF.
std::string Quote(std::string_view s);

}  // namespace vesk::util
