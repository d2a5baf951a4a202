#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "companion-e2ee/linkapi/caller.h"
#include "companion-e2ee/linkapi/service.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace {

using Clock = std::chrono::steady_clock;

// An endpoint in the same process: it parses the inner request and answers a completed result of
// about 1 KiB, the shape of a short command's output.
class InProcessEndpoint final : public linkapi::Caller {
 public:
  std::string Handle(std::string_view request) {
    const nlohmann::json inner = nlohmann::json::parse(request, nullptr, false);
    if (inner.is_discarded() || !inner.contains("companion_message")) return {};
    const std::string operation = inner["companion_message"]["payload"].value("operation", "");
    return R"({"version":1,"type":"result","request_id":")" +
           inner.value("request_id", std::string()) +
           R"(","companion_message":{"type":"result","payload":{"ok":true,"result":{"operation":")" +
           operation + R"(","exit_code":0,"stdout":")" + output_ + R"("}}}})";
  }

  base::Result<std::string> Call(const base::Context&, std::string_view, std::string_view,
                                 linkapi::WallTime, std::string_view request) override {
    last_request_.assign(request);  // into the buffer it has, so that recording costs no allocation
    return Handle(request);
  }

  const std::string& last_request() const { return last_request_; }

 private:
  const std::string output_ = std::string(960, 'o');
  std::string last_request_;
};

// Service.Call of companion_exec_run with a stdout policy (check, translate, dispatch, finalise)
// beside a bare dispatch of the same endpoint on the same request bytes, in the same loop;
// `ratio` is calls per second over bare calls per second.
void BM_LinkApiCallPath(benchmark::State& state) {
  auto endpoint = std::make_shared<InProcessEndpoint>();
  const linkapi::SessionClock now = [] { return continuous::SystemWallClock().Now(); };
  base::Result<std::shared_ptr<linkapi::Service>> service =
      linkapi::NewServiceWithClock("companion", "bench-endpoint", "bench-session",
                                   now() + std::chrono::hours(24), 1, 0, {"exec"}, endpoint, now);
  if (!service) {
    state.SkipWithError(("make the service: " + service.error().Message()).c_str());
    return;
  }
  linkapi::Call call{.request_id = "bench-1", .operation = "companion_exec_run"};
  call.arguments.text =
      R"({"argv":["/bin/true"],"timeout_ms":1500,"stdout":{"overflow":"truncate",)"
      R"("inline_max_bytes":4096}})";
  const base::Context ctx;

  Clock::duration call_time{};
  Clock::duration bare_time{};
  for (auto _ : state) {
    auto start = Clock::now();
    const linkapi::Result result = (*service)->Call(ctx, call);
    if (result.state != "completed") {
      state.SkipWithError(("call: " + linkapi::WriteResult(result)).c_str());
      break;
    }
    benchmark::DoNotOptimize(result.result.text.data());
    call_time += Clock::now() - start;

    const std::string request = endpoint->last_request();
    start = Clock::now();
    const std::string response = endpoint->Handle(request);
    benchmark::DoNotOptimize(response.data());
    bare_time += Clock::now() - start;
  }
  if (state.error_occurred()) return;
  using us = std::chrono::duration<double, std::micro>;
  const double iterations = static_cast<double>(state.iterations());
  state.counters["call_us"] = us(call_time).count() / iterations;
  state.counters["bare_us"] = us(bare_time).count() / iterations;
  state.counters["ratio"] = us(bare_time).count() / us(call_time).count();
}
BENCHMARK(BM_LinkApiCallPath)->Unit(benchmark::kMicrosecond);

}  // namespace
