/*
 * Checks which errors ClassifyError maps and which it hands back as the same object, and what
 * JoinErrors keeps of its inputs.
 */
#include "stream-tools/internal/writefs/errors.h"

#include <cerrno>

#include "gtest/gtest.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/writefs/partial_remove_error.h"

namespace writefs {
namespace {

using readonlyfs::SystemFailure;

// Wrapped and joined inputs are included because the kind must be found through the chain of
// causes. Joining ENOSPC with ErrConflict gives ErrNoSpace, as the first error is the cause.
TEST(WriteErrorsTest, ClassifiesIntoStableKinds) {
  struct Case {
    base::Error in;
    const base::Error* kind;  // null: returned unchanged
  } cases[] = {
      {SystemFailure(ENOSPC), &ErrNoSpace},
      {SystemFailure("write", "write-data", EDQUOT), &ErrNoSpace},
      {SystemFailure(EBUSY), &ErrBusy},
      {SystemFailure(ETXTBSY), &ErrBusy},
      {SystemFailure(EACCES), &ErrWriteDenied},
      {SystemFailure(EPERM), &ErrWriteDenied},
      {SystemFailure(EROFS), &ErrWriteDenied},
      {base::Wrap("staging: %w", ErrBusy), &ErrBusy},
      {base::Wrap("outer: %w", SystemFailure(ENOSPC)), &ErrNoSpace},
      {JoinErrors(SystemFailure(ENOSPC), ErrConflict), &ErrNoSpace},
      {SystemFailure(ELOOP), nullptr},
      {ErrConflict, nullptr},
  };
  for (const auto& c : cases) {
    base::Error out = ClassifyError(c.in);
    if (c.kind) {
      EXPECT_TRUE(out.SameAs(*c.kind)) << c.in.Message() << " -> " << out.Message();
    } else {
      EXPECT_TRUE(out.SameAs(c.in)) << c.in.Message() << " -> " << out.Message();
    }
  }
  // A successful status passes through without its error being read.
  EXPECT_TRUE(ClassifyError(base::Status{}));
}

TEST(WriteErrorsTest, PartialRemovalStaysAsItIs) {
  // The cause is EACCES on purpose: if errno were looked at first, this would turn into
  // ErrWriteDenied.
  base::Error partial = PartialRemoveError(3, "a/b", SystemFailure(EACCES)).ToError();
  base::Error out = ClassifyError(partial);
  EXPECT_TRUE(out.SameAs(partial));
  // Joining hides the partial removal one level down, and it must still be found there; the joined
  // error then comes back whole, with both texts.
  base::Error joined = JoinErrors(partial, SystemFailure(ENOSPC));
  EXPECT_TRUE(ClassifyError(joined).SameAs(joined));
}

TEST(WriteErrorsTest, JoinKeepsEveryTextAndTheFirstError) {
  EXPECT_TRUE(JoinErrors(std::vector<base::Error>{}));
  auto one = JoinErrors(std::vector<base::Error>{ErrLimit});
  ASSERT_FALSE(one);
  // Identity is tested, not just the text, so wrapping a single error would fail here.
  EXPECT_TRUE(one.error().SameAs(ErrLimit));
  base::Error both = JoinErrors(ErrChecksum, base::Error("abort failed"));
  EXPECT_EQ(both.Message(), ErrChecksum.Message() + "\nabort failed");
  EXPECT_TRUE(base::Is(both, ErrChecksum));
}

}  // namespace
}  // namespace writefs
