#include "util/format.h"

#include <cstdio>

#include "util/codec.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace vesk::util {
namespace {

std::string plainForm(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kText: return std::string(a.text());
    case FmtArg::Kind::kSigned: return std::to_string(a.as_signed());
    case FmtArg::Kind::kUnsigned: return std::to_string(a.as_unsigned());
    case FmtArg::Kind::kBool: return a.as_unsigned() ? "true" : "false";
    case FmtArg::Kind::kError: return a.error()->empty() ? "<nil>" : a.error()->message();
  }
  return {};
}

std::string hexForm(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kText: return HexEncode(a.text());
    case FmtArg::Kind::kSigned: {
      char buf[32];
      std::int64_t v = a.as_signed();
      if (v < 0) {
        std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(-(v + 1)) + 1ULL);
      } else {
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
      }
      return buf;
    }
    case FmtArg::Kind::kUnsigned: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(a.as_unsigned()));
      return buf;
    }
    default: return plainForm(a);
  }
}

void appendPadded(std::string& out, const std::string& s, std::size_t width, bool left) {
  std::size_t n = RuneCount(s);
  if (n >= width) {
    out += s;
    return;
  }
  if (left) {
    out += s;
    out.append(width - n, ' ');
  } else {
    out.append(width - n, ' ');
    out += s;
  }
}

// Formats and reports the first %w argument through *cause.
std::string formatImpl(std::string_view fmt, std::initializer_list<FmtArg> args,
                       const Error** cause) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto next = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    ++i;
    if (fmt[i] == '%') {
      out += '%';
      continue;
    }
    bool left = false;
    if (fmt[i] == '-') {
      left = true;
      ++i;
    }
    std::size_t width = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      width = width * 10 + static_cast<std::size_t>(fmt[i] - '0');
      ++i;
    }
    if (i == fmt.size()) break;
    char verb = fmt[i];
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *next++;
    std::string s;
    switch (verb) {
      case 'q':
        s = Quote(a.kind() == FmtArg::Kind::kText ? std::string(a.text()) : plainForm(a));
        break;
      case 'x': s = hexForm(a); break;
      case 'w':
        if (cause != nullptr && *cause == nullptr && a.kind() == FmtArg::Kind::kError) {
          *cause = a.error();
        }
        s = plainForm(a);
        break;
      default:  // s, d, v
        s = plainForm(a);
        break;
    }
    appendPadded(out, s, width, left);
  }
  return out;
}

}  // namespace

std::string FormatArgs(std::string_view fmt, std::initializer_list<FmtArg> args) {
  return formatImpl(fmt, args, nullptr);
}

Error ErrorfArgs(std::string_view fmt, std::initializer_list<FmtArg> args) {
  const Error* cause = nullptr;
  std::string msg = formatImpl(fmt, args, &cause);
  if (cause != nullptr && !cause->empty()) return Error::Wrapping(std::move(msg), *cause);
  return Error::New(std::move(msg));
}

}  // namespace vesk::util
