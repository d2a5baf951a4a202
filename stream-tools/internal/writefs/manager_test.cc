/*
 * Runs the transaction manager mostly against a real root in a temporary tree, so that a test can
 * compare the answers with the files that appear or stay away. Small targets written here supply
 * what a real root does not give on demand: a null stage, a Begin held at a gate, and a clean-up
 * that lasts until its context ends. Calls that block run on a second thread and are steered
 * through the gate, a context or a fake clock, without sleeping.
 */
#include "stream-tools/internal/writefs/manager.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/readonlyfs/test_support.h"
#include "stream-tools/internal/readonlyfs/version_token.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/local.h"
#include "stream-tools/internal/writefs/test_support.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/sharefs/matchers.h"
#include "testing/sharefs/temp_tree.h"

namespace writefs {
namespace {

using readonlyfs::kBackground;
using readonlyfs::Sha256Hex;
using sharefs::FailsWith;
using sharefs::Succeeds;

base::ByteSpan Bytes(std::string_view text) { return base::AsBytes(text); }

// A target that hands out nothing: neither a stage nor an error.
class EmptyTarget : public Target {
 public:
  base::Result<std::shared_ptr<Stage>> Begin(const base::Context&, std::string_view,
                                             const Conditions&) override {
    // The result is a success holding a null pointer, a case the manager has to tell from an
    // error.
    return std::shared_ptr<Stage>();
  }
};

// A target whose Begin waits until the test lets it go on, so the test can act while a Begin is
// in progress.
class GatedTarget : public Target {
 public:
  explicit GatedTarget(Target& inner) : inner_(inner) {}
  base::Result<std::shared_ptr<Stage>> Begin(const base::Context& ctx, std::string_view path,
                                             const Conditions& conditions) override {
    // Both promises can be used once, so one GatedTarget serves a single Begin; a second would
    // throw here.
    entered_.set_value();
    release_.get_future().wait();
    return inner_.Begin(ctx, path, conditions);
  }
  void WaitEntered() { entered_future_.wait(); }
  void Release() { release_.set_value(); }

 private:
  Target& inner_;
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> release_;
};

class WriteManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = OpenLocal(tree_.root());
    ASSERT_TRUE(root) << root.error().Message();
    root_ = std::move(*root);
  }

  std::string MustBegin(std::string_view path, int64_t expected = -1) {
    auto id = manager_.Begin(kBackground, root_.get(), path, expected, kCreate);
    // EXPECT instead of ASSERT, as gtest's fatal checks need a function that returns void; after a
    // failure the empty ID makes the caller's next step fail too.
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : "";
  }

  sharefs::TempTree tree_;
  std::shared_ptr<Local> root_;
  // Destroyed first, as the last member declared, so stages it still holds are let go while the
  // root and tree exist.
  Manager manager_;
};

TEST_F(WriteManagerTest, AppendsInOrderAndCommitsOnce) {
  const std::string id = MustBegin("file.txt", 10);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(),
                          [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  ASSERT_THAT(manager_.Append(kBackground, id, 0, Bytes("01234")), Succeeds());
  // Five bytes are held, so the next offset is 5: offset 0 repeats a piece, 6 leaves a gap, 6
  // bytes at 5 would make 11 of the announced 10, and an empty piece is refused as well.
  EXPECT_THAT(manager_.Append(kBackground, id, 0, Bytes("01234")), FailsWith(ErrIncomplete));
  EXPECT_THAT(manager_.Append(kBackground, id, 6, Bytes("x")), FailsWith(ErrIncomplete));
  EXPECT_THAT(manager_.Append(kBackground, id, 5, Bytes("567890")), FailsWith(ErrIncomplete));
  EXPECT_THAT(manager_.Append(kBackground, id, 5, {}), FailsWith(ErrIncomplete));
  // The digest fits the five bytes held, so the checksum passes and the size, 5 of 10, is what
  // refuses the commit.
  EXPECT_THAT(manager_.Commit(kBackground, id, Sha256Hex("01234")), FailsWith(ErrIncomplete));
  ASSERT_THAT(manager_.Append(kBackground, id, 5, Bytes("56789")), Succeeds());

  // The digest is compared byte for byte with lowercase hex, so the right value in capitals does
  // not pass.
  std::string upper = Sha256Hex("0123456789");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_THAT(manager_.Commit(kBackground, id, upper), FailsWith(ErrChecksum));
  EXPECT_THAT(manager_.Commit(kBackground, id, upper.substr(1)), FailsWith(ErrChecksum));
  EXPECT_FALSE(tree_.Exists("file.txt"));
  // The refusals above left the transaction open, so the right digest can still commit it.
  EXPECT_THAT(manager_.Commit(kBackground, id, Sha256Hex("0123456789")), Succeeds());
  EXPECT_EQ(tree_.Read("file.txt"), "0123456789");

  // A peer that lost the answer commits again.
  EXPECT_THAT(manager_.Commit(kBackground, id, Sha256Hex("0123456789")), Succeeds());
  EXPECT_THAT(manager_.Commit(kBackground, id, Sha256Hex("other")), FailsWith(ErrConflict));
  EXPECT_THAT(manager_.Abort(kBackground, id), FailsWith(ErrConflict));
  EXPECT_THAT(manager_.Append(kBackground, id, 10, Bytes("x")), FailsWith(ErrWriteClosed));
  EXPECT_THAT(manager_.Append(kBackground, std::string(64, 'f'), 0, Bytes("x")),
              FailsWith(ErrUnknownWrite));
}

TEST_F(WriteManagerTest, OpenAndEmptyExpectedSizes) {
  const std::string open = MustBegin("open.bin", -1);
  std::string all;
  for (int i = 0; i < 3; ++i) {
    // 32768 bytes is the largest piece taken; three of them make 98304, and one byte more in a
    // single piece is refused below.
    std::string piece(32768, static_cast<char>('a' + i));
    ASSERT_THAT(manager_.Append(kBackground, open, static_cast<int64_t>(all.size()), Bytes(piece)),
                Succeeds());
    all += piece;
  }
  EXPECT_THAT(manager_.Append(kBackground, open, static_cast<int64_t>(all.size()),
                              Bytes(std::string(32769, 'z'))),
              FailsWith(ErrIncomplete));
  EXPECT_THAT(manager_.Commit(kBackground, open, Sha256Hex(all)), Succeeds());
  EXPECT_EQ(tree_.Read("open.bin"), all);

  const std::string empty = MustBegin("empty", 0);
  // An announced size of 0 is not the same as -1: one byte already exceeds it, while a commit
  // without an append makes an empty file.
  EXPECT_THAT(manager_.Append(kBackground, empty, 0, Bytes("x")), FailsWith(ErrIncomplete));
  EXPECT_THAT(manager_.Commit(kBackground, empty, Sha256Hex("")), Succeeds());
  EXPECT_TRUE(tree_.Exists("empty"));
  EXPECT_EQ(tree_.Read("empty"), "");
}

TEST_F(WriteManagerTest, BeginRefusals) {
  // The largest size that may be announced is 1 TiB, 1099511627776 bytes; the last check shows
  // that exactly this is accepted.
  const int64_t tib = int64_t{1} << 40;
  EXPECT_THAT(manager_.Begin(kBackground, root_.get(), "f", -1,
                             Conditions{.CreateOnly = true, .Version = "v"}),
              FailsWith(ErrLimit));
  EXPECT_THAT(manager_.Begin(kBackground, root_.get(), "f", -1, Conditions{}), FailsWith(ErrLimit));
  EXPECT_THAT(manager_.Begin(kBackground, root_.get(), "f", tib + 1, kCreate), FailsWith(ErrLimit));
  EXPECT_THAT(manager_.Begin(kBackground, root_.get(), "f", -2, kCreate), FailsWith(ErrLimit));
  EXPECT_THAT(manager_.Begin(kBackground, nullptr, "f", -1, kCreate), FailsWith(ErrLimit));
  EXPECT_THAT(manager_.Begin(kBackground, root_.get(), "../f", -1, kCreate),
              FailsWith(ErrUnsafePath));
  EXPECT_THAT(manager_.Begin(kBackground, root_.get(), ".", -1, kCreate), FailsWith(ErrUnsafePath));
  EmptyTarget empty;
  // This Begin and the next fail in the target, after a slot was taken; the ones above are refused
  // before that.
  EXPECT_THAT(manager_.Begin(kBackground, &empty, "f", -1, kCreate), FailsWith(ErrUnsupported));
  tree_.Write("exists", "x");
  EXPECT_THAT(manager_.Begin(kBackground, root_.get(), "exists", -1, kCreate),
              FailsWith(ErrConflict));
  // The refused begins hold no slot.
  EXPECT_THAT(manager_.Begin(kBackground, root_.get(), "f", tib, kCreate), Succeeds());
}

TEST_F(WriteManagerTest, EightActiveTransactions) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(MustBegin("f" + std::to_string(i)));
  EXPECT_THAT(manager_.Begin(kBackground, root_.get(), "f8", -1, kCreate), FailsWith(ErrLimit));
  ASSERT_THAT(manager_.Append(kBackground, ids[0], 0, Bytes("x")), Succeeds());
  ASSERT_THAT(manager_.Commit(kBackground, ids[0], Sha256Hex("x")), Succeeds());
  EXPECT_THAT(manager_.Begin(kBackground, root_.get(), "f8", -1, kCreate), Succeeds());
}

TEST_F(WriteManagerTest, AbortsAreRepeatableAndFinishedOutcomesAreForgottenAfter64) {
  const std::string id = MustBegin("aborted");
  ASSERT_THAT(manager_.Append(kBackground, id, 0, Bytes("x")), Succeeds());
  EXPECT_THAT(manager_.Abort(kBackground, id), Succeeds());
  // The second abort finds the slot already given back, so the count of active writes does not
  // drop twice.
  EXPECT_THAT(manager_.Abort(kBackground, id), Succeeds());
  EXPECT_THAT(manager_.Commit(kBackground, id, Sha256Hex("x")), FailsWith(ErrConflict));
  EXPECT_FALSE(tree_.Exists("aborted"));

  const std::string first = MustBegin("first");
  ASSERT_THAT(manager_.Commit(kBackground, first, Sha256Hex("")), Succeeds());
  // The aborted write, first and these 63 make 65 finished ones, so only the oldest, the aborted
  // one, is forgotten and first is still known.
  for (int i = 0; i < 63; ++i) {
    const std::string other = MustBegin("n" + std::to_string(i));
    ASSERT_THAT(manager_.Abort(kBackground, other), Succeeds());
  }
  EXPECT_THAT(manager_.Commit(kBackground, first, Sha256Hex("")), Succeeds());
  // The 66th finished write pushes out first; its repeated commit above had not moved it back in
  // the queue.
  const std::string last = MustBegin("last");
  ASSERT_THAT(manager_.Abort(kBackground, last), Succeeds());
  EXPECT_THAT(manager_.Commit(kBackground, first, Sha256Hex("")), FailsWith(ErrUnknownWrite));
}

TEST_F(WriteManagerTest, StageFailureEndsTheTransaction) {
  tree_.Mkdir("dir");
  auto id = manager_.Begin(kBackground, root_.get(), "dir/f", -1, kCreate);
  ASSERT_THAT(id, Succeeds());
  ASSERT_THAT(manager_.Append(kBackground, *id, 0, Bytes("x")), Succeeds());
  // The name dir now leads to another directory than the one the stage was begun in, and the stage
  // notices at the next append.
  tree_.Rename("dir", "moved");
  tree_.Mkdir("dir");
  EXPECT_THAT(manager_.Append(kBackground, *id, 1, Bytes("y")), FailsWith(ErrUnsafePath));
  EXPECT_THAT(manager_.Append(kBackground, *id, 1, Bytes("y")), FailsWith(ErrWriteClosed));
  EXPECT_THAT(manager_.Commit(kBackground, *id, Sha256Hex("x")), FailsWith(ErrUnsafePath));
  EXPECT_THAT(manager_.Abort(kBackground, *id), Succeeds());
  EXPECT_FALSE(tree_.Exists("moved/f"));
  EXPECT_FALSE(tree_.Exists("dir/f"));

  auto refused = manager_.Begin(kBackground, root_.get(), "new", -1, kCreate);
  ASSERT_THAT(refused, Succeeds());
  // The name was free at Begin and is taken by commit time; create-only must then leave the new
  // file alone.
  tree_.Write("new", "someone else");
  EXPECT_THAT(manager_.Commit(kBackground, *refused, Sha256Hex("")), FailsWith(ErrConflict));
  EXPECT_THAT(manager_.Commit(kBackground, *refused, Sha256Hex("")), FailsWith(ErrConflict));
  EXPECT_EQ(tree_.Read("new"), "someone else");
}

TEST_F(WriteManagerTest, CloseDiscardsOpenTransactions) {
  const std::string open = MustBegin("open");
  ASSERT_THAT(manager_.Append(kBackground, open, 0, Bytes("x")), Succeeds());
  const std::string done = MustBegin("done");
  ASSERT_THAT(manager_.Commit(kBackground, done, Sha256Hex("")), Succeeds());
  EXPECT_THAT(manager_.Close(kBackground), Succeeds());
  EXPECT_THAT(manager_.Append(kBackground, open, 1, Bytes("y")), FailsWith(ErrWriteClosed));
  EXPECT_THAT(manager_.Begin(kBackground, root_.get(), "later", -1, kCreate),
              FailsWith(ErrWriteClosed));
  EXPECT_TRUE(tree_.Exists("done"));
  EXPECT_FALSE(tree_.Exists("open"));
  EXPECT_TRUE(root_->CleanupWarnings().empty());
}

TEST_F(WriteManagerTest, CloseWhoseContextEndsWhileABeginIsCreatingItsStage) {
  GatedTarget gated(*root_);
  auto begun = std::async(std::launch::async,
                          [&] { return manager_.Begin(kBackground, &gated, "slow", -1, kCreate); });
  // From here on the manager has one pending Begin, since the count goes up before the target is
  // called.
  gated.WaitEntered();
  auto [ctx, cancel] = base::Context::WithCancel(kBackground);
  auto closing = std::async(std::launch::async, [&, ctx = ctx] { return manager_.Close(ctx); });
  // It does not matter whether Close is already waiting: it sets closed_ before it looks at the
  // context, so the manager is shut either way.
  cancel();
  EXPECT_THAT(closing.get(), FailsWith(base::ErrCanceled));
  gated.Release();
  // Let go, Begin finds the manager closed, aborts the stage it has just got and reports that.
  EXPECT_THAT(begun.get(), FailsWith(ErrWriteClosed));
  EXPECT_THAT(manager_.Begin(kBackground, root_.get(), "x", -1, kCreate),
              FailsWith(ErrWriteClosed));
  EXPECT_THAT(manager_.Commit(kBackground, std::string(64, '0'), Sha256Hex("")),
              FailsWith(ErrWriteClosed));
  EXPECT_FALSE(tree_.Exists("slow"));
  EXPECT_THAT(manager_.Close(kBackground), Succeeds());
}

TEST_F(WriteManagerTest, ConcurrentTransactionsOnOneRoot) {
  std::vector<std::thread> threads;
  // Sized before the threads start and written one element per thread, so it needs no lock; eight
  // threads can also fill all the slots.
  std::vector<std::string> failures(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = "c" + std::to_string(t);
      auto id = manager_.Begin(kBackground, root_.get(), name, -1, kCreate);
      if (!id) {
        failures[t] = id.error().Message();
        return;
      }
      std::string content;
      for (int i = 0; i < 20; ++i) {
        // 20 pieces of 1000 bytes, a letter per thread, so bytes mixed between files would show in
        // the final comparison with 20000 equal letters.
        std::string piece(1000, static_cast<char>('a' + t));
        if (auto s = manager_.Append(kBackground, *id, static_cast<int64_t>(content.size()),
                                     Bytes(piece));
            !s) {
          failures[t] = s.error().Message();
          return;
        }
        content += piece;
      }
      if (auto s = manager_.Commit(kBackground, *id, Sha256Hex(content)); !s) {
        failures[t] = s.error().Message();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(failures[t], "") << t;
    EXPECT_EQ(tree_.Read("c" + std::to_string(t)), std::string(20000, static_cast<char>('a' + t)));
  }
}

// A stage whose appends fail and whose clean-up runs until its context ends.
class StuckCleanupStage : public Stage {
 public:
  base::Status Abort(const base::Context& ctx) override {
    // Blocks until the context ends, so the abort lasts as long as the bound the manager sets.
    ctx.Wait();
    return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  }
  base::Status Append(const base::Context&, base::ByteSpan) override {
    return base::Fail(ErrUnsafePath);
  }
  base::Status Commit(const base::Context&, int64_t, std::string_view) override {
    return base::Ok();
  }
};

class StuckCleanupTarget : public Target {
 public:
  base::Result<std::shared_ptr<Stage>> Begin(const base::Context&, std::string_view,
                                             const Conditions&) override {
    return std::shared_ptr<Stage>(std::make_shared<StuckCleanupStage>());
  }
};

// The clean-up after a failed append has a bound of its own, kept on the clock handed in: a
// step to it ends the clean-up, and the failure tells both the append's and the clean-up's end.
TEST(WriteManagerClockTest, TheCleanUpBoundEndsOnTheClockHandedIn) {
  auto clock = std::make_shared<continuous::FakeClock>();
  Manager manager(clock);
  StuckCleanupTarget target;
  auto id = manager.Begin(kBackground, &target, "f", -1, kCreate);
  ASSERT_THAT(id, Succeeds());
  std::future<base::Status> appended = std::async(
      std::launch::async, [&] { return manager.Append(kBackground, *id, 0, Bytes("x")); });
  // Waits until the clean-up has its timer on the clock; advancing earlier would leave the bound
  // to be measured from the later time.
  ASSERT_TRUE(clock->WaitForPending({kCleanupTimeout}));
  // One nanosecond short of the bound the timer must still be pending, which pins the length of
  // the bound exactly.
  clock->Advance(kCleanupTimeout - std::chrono::nanoseconds(1));
  EXPECT_EQ(clock->Pending(), std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(1)});
  clock->Advance(std::chrono::nanoseconds(1));
  base::Status status = appended.get();
  ASSERT_FALSE(status);
  // The joined error still counts as the append's, with the deadline told in its message.
  EXPECT_TRUE(base::Is(status.error(), ErrUnsafePath));
  EXPECT_THAT(status.error().Message(), ::testing::HasSubstr(base::ErrDeadlineExceeded.Message()));
}

}  // namespace
}  // namespace writefs
