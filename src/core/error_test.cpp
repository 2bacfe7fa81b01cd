#include "core/error.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

const Error kErrSample = Error::New("sample failure");

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Errorf("odd value {}", v));
  return v / 2;
}

Result<int> Quarter(int v) {
  QM_ASSIGN_OR_RETURN(int h, Half(v));
  QM_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(Error, WrapKeepsIdentityAndRendersChain) {
  Error wrapped = Wrap("failed to commit tx", Wrapf(kErrSample, "step {}", 2));
  EXPECT_EQ(wrapped.Message(), "failed to commit tx: step 2: sample failure");
  EXPECT_TRUE(wrapped.Is(kErrSample));
  // Formatting a cause's text into a fresh message drops its identity.
  Error flattened = Errorf("outer: {}", kErrSample);
  EXPECT_EQ(flattened.Message(), "outer: sample failure");
  EXPECT_FALSE(flattened.Is(kErrSample));
  // Two errors with the same text are different values.
  EXPECT_FALSE(Error::New("sample failure").Is(kErrSample));
}

TEST(Error, PropagationMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd value 3");
}

}  // namespace
}  // namespace quillmar
