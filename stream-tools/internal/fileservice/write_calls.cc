/*
 * Turns the JSON arguments of a write method into a WriteCall: the share's name and a closure to
 * run later on a WriteRoot. FindWriteCall picks the reader for a method name, and the reader
 * parses the arguments before any root is involved. Bad arguments therefore come back as the
 * reader's error, while a failed operation becomes a CallAnswer. Transactions go to the root's
 * manager, plain path changes to its target and collection stages to the root itself. No state is
 * kept here between calls.
 */
#include "stream-tools/internal/fileservice/write_calls.h"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "stream-tools/internal/fileapi/share.h"
#include "stream-tools/internal/fileservice/diagnostics.h"
#include "stream-tools/internal/fileservice/internal_trace.h"
#include "stream-tools/internal/fileservice/share_args.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/local.h"
#include "streaming-worker/continuous/clock.h"

namespace fileservice {
namespace {

// The answer of an action that reports only whether it succeeded.
CallAnswer WriteOutcome(const base::Status& done) {
  // Built before the branch, so a failed answer carries the WriteDone record with false next to
  // its error.
  Json out = ToJson(fileapi::WriteDone{static_cast<bool>(done)});
  if (!done) return Failed(done.error(), std::move(out));
  return CallAnswer{std::move(out)};
}

// A call whose record is `Args`, acting through `act(root, ctx, args, trace)`.
template <jsonrecord::Record Args, typename Act>
base::Result<WriteCall> Bind(const Json& tree, Act act) {
  TW_ASSIGN_OR_RETURN(Args args, ReadWriteArgs<Args>(tree));
  // Copied and not moved, because `args` goes into the closure whole and keeps its own share name.
  std::string share = args.share;
  // The closure owns the arguments, so the call can run after `tree` is gone. It is not mutable,
  // so `act` sees them as const and a run cannot alter them for the next.
  return WriteCall{std::move(share), [args = std::move(args), act](
                                         WriteRoot& root, const base::Context& ctx, bool trace) {
                     return act(root, ctx, args, trace);
                   }};
}

base::Result<WriteCall> ReadBegin(const Json& tree) {
  return Bind<WriteBeginArgs>(
      tree, [](WriteRoot& root, const base::Context& ctx, const WriteBeginArgs& a, bool) {
        const writefs::Conditions conditions{.CreateOnly = a.create_only, .Version = a.version};
        base::Result<std::string> id =
            root.manager().Begin(ctx, &root.target(), a.path, a.expected, conditions);
        // The answer has the same record either way; on failure its id is empty and the error goes
        // along with it.
        Json out = ToJson(fileapi::WriteBegun{id ? *id : std::string()});
        if (!id) return Failed(id.error(), std::move(out));
        return CallAnswer{std::move(out)};
      });
}

// Does not go through Bind because the data needs a second step that can fail. Decoding it here
// reports malformed data as an error of the reader, before a root is touched, and the closure then
// holds the finished bytes.
base::Result<WriteCall> ReadAppend(const Json& tree) {
  TW_ASSIGN_OR_RETURN(WriteAppendArgs args, ReadWriteArgs<WriteAppendArgs>(tree));
  TW_ASSIGN_OR_RETURN(base::Bytes data, DecodeWriteData(args.data));
  std::string share = args.share;
  return WriteCall{
      std::move(share), [args = std::move(args), data = std::move(data)](
                            WriteRoot& root, const base::Context& ctx, bool) {
        return WriteOutcome(root.manager().Append(ctx, args.transaction, args.offset, data));
      }};
}

base::Result<WriteCall> ReadCommit(const Json& tree) {
  return Bind<WriteCommitArgs>(
      tree, [](WriteRoot& root, const base::Context& ctx, const WriteCommitArgs& a, bool) {
        return WriteOutcome(root.manager().Commit(ctx, a.transaction, a.digest));
      });
}

base::Result<WriteCall> ReadAbort(const Json& tree) {
  return Bind<WriteTransactionArgs>(
      tree, [](WriteRoot& root, const base::Context& ctx, const WriteTransactionArgs& a, bool) {
        return WriteOutcome(root.manager().Abort(ctx, a.transaction));
      });
}

// Acts on the target directly: the change is a single step and needs no transaction id.
base::Result<WriteCall> ReadMkdir(const Json& tree) {
  return Bind<WritePathArgs>(
      tree, [](WriteRoot& root, const base::Context& ctx, const WritePathArgs& a, bool) {
        return WriteOutcome(root.target().Mkdir(ctx, a.path));
      });
}

// A move, with the development trace lines of its steps and its time when `trace` asks for them.
CallAnswer Move(WriteRoot& root, const base::Context& ctx, const WriteMoveArgs& a, bool trace) {
  // These conditions concern the destination. `a.version` is a separate argument of the target's
  // Move below, and the two versions must not be swapped.
  const writefs::Conditions conditions{.CreateOnly = a.create_only,
                                       .Version = a.destination_version};
  // A copy, so the trace callback added below reaches this move and leaves the caller's context as
  // it was.
  base::Context move_ctx = ctx;
  if (trace) {
    detail::TraceLine("WebDAV development writeMove: backend begin");
    // The callback captures nothing from this function, so it stays valid for as long as the
    // shared pointer is held.
    auto step = std::make_shared<const writefs::MoveTrace>([](std::string_view name) {
      detail::TraceLine("WebDAV development writeMove: step=" + std::string(name));
    });
    move_ctx = base::Context::WithValue(ctx, writefs::kDevelopmentMoveTraceKey, step);
  }
  continuous::Clock& clock = *continuous::SystemClock();
  const auto started = clock.Now();
  base::Status done = root.target().Move(move_ctx, a.path, a.destination, a.version, conditions);
  if (trace) {
    const auto ended = clock.Now();
    // A failed clock reading on either side gives 0 instead of failing the move. The cast cuts off
    // fractions: 1,999,999 ns is logged as 1 ms.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(started && ended ? *ended - *started : 0));
    // Stays empty on success. The classified error is used for the trace line alone; the answer
    // below carries the error as Move returned it.
    std::optional<base::Error> classified;
    if (!done) classified = writefs::ClassifyError(done.error());
    detail::TraceLine(
        "WebDAV development writeMove: backend end elapsedMs=" + std::to_string(elapsed.count()) +
        " outcome=" + diagnosticOutcome(classified));
  }
  return WriteOutcome(done);
}

// Move already has the signature that Bind calls, and it is the one action here that reads
// `trace`.
base::Result<WriteCall> ReadMove(const Json& tree) { return Bind<WriteMoveArgs>(tree, &Move); }

base::Result<WriteCall> ReadRemove(const Json& tree) {
  return Bind<WriteRemoveArgs>(
      tree, [](WriteRoot& root, const base::Context& ctx, const WriteRemoveArgs& a, bool) {
        return WriteOutcome(root.target().Remove(ctx, a.path, a.version));
      });
}

base::Result<WriteCall> ReadStageBegin(const Json& tree) {
  return Bind<WritePathArgs>(
      tree,
      [](WriteRoot& root, const base::Context& ctx, const WritePathArgs& a, bool) -> CallAnswer {
        base::Result<webdavgateway::CollectionStage> stage = root.BeginCollectionStage(ctx, a.path);
        // Unlike writeBegin, a failure here carries no record with an empty id, just the error.
        if (!stage) return Failed(stage.error());
        return CallAnswer{ToJson(fileapi::StageBegun{stage->id, stage->path})};
      });
}

base::Result<WriteCall> ReadStagePublish(const Json& tree) {
  return Bind<WritePublishArgs>(
      tree, [](WriteRoot& root, const base::Context& ctx, const WritePublishArgs& a, bool) {
        return WriteOutcome(root.PublishCollectionStage(ctx, a.stage, a.destination, a.version));
      });
}

base::Result<WriteCall> ReadStageAbort(const Json& tree) {
  return Bind<WriteStageArgs>(
      tree, [](WriteRoot& root, const base::Context& ctx, const WriteStageArgs& a, bool) {
        return WriteOutcome(root.AbortCollectionStage(ctx, a.stage));
      });
}

struct WriteMethod {
  std::string_view name;
  WriteCallReader read;
};

// The names are matched exactly, including case. A new method needs its reader and a row here, and
// the array size has to grow with it, since surplus rows do not compile.
constexpr std::array<WriteMethod, 10> kWriteCalls = {{
    {"writeBegin", &ReadBegin},
    {"writeAppend", &ReadAppend},
    {"writeCommit", &ReadCommit},
    {"writeAbort", &ReadAbort},
    {"writeMkdir", &ReadMkdir},
    {"writeMove", &ReadMove},
    {"writeRemove", &ReadRemove},
    {"writeStageBegin", &ReadStageBegin},
    {"writeStagePublish", &ReadStagePublish},
    {"writeStageAbort", &ReadStageAbort},
}};

}  // namespace

// Returns null for an unknown method, so the result has to be tested before it is called. The
// readers are plain functions, so the pointer stays valid for the whole run of the program.
WriteCallReader FindWriteCall(std::string_view method) {
  for (const WriteMethod& call : kWriteCalls) {
    if (call.name == method) return call.read;
  }
  return nullptr;
}

}  // namespace fileservice
