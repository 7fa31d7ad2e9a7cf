/*
 * Checks that an Error formatted into another by errorf passes on its kind and code, stays
 * reachable as the cause and has its message rendered in place.
 */
#include "util/error.h"

#include <gtest/gtest.h>

using namespace quarnctl::util;

TEST(Error, WrappingKeepsTheKindAndRendersTheCause) {
  Error notFound("kustomizations \"x\" not found", ErrorKind::NotFound);
  Error wrapped = errorf("failed to get Kustomization {}: {}", "ns/x", notFound);
  EXPECT_EQ(wrapped.message(), "failed to get Kustomization ns/x: kustomizations \"x\" not found");
  EXPECT_TRUE(isNotFound(wrapped));
  EXPECT_FALSE(isConflict(wrapped));
  Error twice = errorf("outer: {}", wrapped);
  EXPECT_TRUE(isNotFound(twice));
  // Two wrappings put the original two steps down the cause chain.
  EXPECT_EQ(twice.cause()->cause()->message(), notFound.message());
  EXPECT_FALSE(isNotFound(errorf("plain {}", 1)));
  EXPECT_EQ(join({Error("a"), Error("b")}).message(), "a\nb");
  EXPECT_EQ(Error("x").withCode(409).code(), 409);
  EXPECT_EQ(errorf("w: {}", Error("x").withCode(404)).code(), 404);
}
