#include "util/error.h"

#include <gtest/gtest.h>

#include "util/format.h"

namespace vesk::util {
namespace {

const Error kErrClosed = Error::Sentinel("use of closed connection");
const ErrorKind kNotConfigured{"not configured"};

TEST(Error, SentinelIsFoundThroughWrapsButNotByText) {
  Error wrapped = Wrap(Wrap(kErrClosed, "read"), "serve");
  EXPECT_EQ("serve: read: use of closed connection", wrapped.message());
  EXPECT_TRUE(Is(wrapped, kErrClosed));
  EXPECT_FALSE(Is(Error::New("use of closed connection"), kErrClosed));
  EXPECT_FALSE(Is(Error(), kErrClosed));
}

TEST(Error, ErrorfKeepsTheWrappedCause) {
  Error kind = Error::OfKind(&kNotConfigured, "not configured yet");
  Error e = Errorf("could not read %s: %w", "/x/console.json", kind);
  EXPECT_EQ("could not read /x/console.json: not configured yet", e.message());
  EXPECT_TRUE(IsKind(e, &kNotConfigured));
  EXPECT_TRUE(SameError(e.cause(), kind));
  EXPECT_TRUE(Errorf("plain %v", kind).cause().empty());  // %v does not wrap
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(7, *good);
  Result<std::string> bad = Error::New("boom");
  ASSERT_FALSE(bad);
  EXPECT_EQ("boom", bad.error().message());
  Status ok = Ok();
  EXPECT_TRUE(ok.ok());
  Status failed = kErrClosed;
  EXPECT_TRUE(Is(failed.error(), kErrClosed));
}

}  // namespace
}  // namespace vesk::util
