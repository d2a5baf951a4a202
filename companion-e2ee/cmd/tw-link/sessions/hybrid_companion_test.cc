// The Mobile-mediated Companion service over a fake Mobile (it answers "mobile_companion_status"
// as scripted and relays bound Companion calls) and an attach that opens a product session to the
// test Companion after a real login.

#include "companion-e2ee/cmd/tw-link/sessions/hybrid_companion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cmd/tw-link/sessions/fake_canonical_service.h"
#include "companion-e2ee/csplinkruntime/product_connect.h"
#include "companion-e2ee/csplinkruntime/product_session_fixture.h"
#include "companion-e2ee/cspwire/frame.h"

namespace twlink {
namespace {

using namespace std::chrono_literals;
using csplinkruntime::testing::CallPayloads;
using csplinkruntime::testing::Text;

const std::string kBinding = base::Base64UrlEncode(base::Bytes(32, 7));

std::string DirectStatus(std::string binding = kBinding, bool connected = true) {
  return R"({"connection_mode":"direct_id","connected":)" +
         std::string(connected ? "true" : "false") + R"(,"target_binding":")" + binding + R"("})";
}
constexpr std::string_view kProductStatus =
    R"({"Connection_Mode":"mobile_product","connected":true,"extra":1})";

linkapi::Call AgentCall(std::string operation, std::string arguments = "{}",
                        std::string id = "agent-1") {
  linkapi::Call call{.request_id = std::move(id), .operation = std::move(operation)};
  call.arguments.text = std::move(arguments);
  return call;
}

class MobileCompanionServiceTest : public csplinkruntime::testing::ProductSessionFixture {
 protected:
  void SetUp() override {
    ProductSessionFixture::SetUp();
    mobile_->SetAnswer([this](const base::Context&, const linkapi::Call& call) {
      if (call.operation == "mobile_companion_status" && status_gate_)
        status_gate_->arrive_and_wait();
      std::lock_guard lock(mu_);
      if (call.operation == "mobile_companion_status") {
        if (status_failed_) return linkapi::Failed(call.request_id, "X", "no", false, "unknown");
        return FakeCanonicalService::Completed(call, status_);
      }
      if (!call.expected_mobile_companion_binding.empty()) {
        bound_.push_back(call.expected_mobile_companion_binding);
        return relayed_
                   ? *relayed_
                   : FakeCanonicalService::Completed(
                         call,
                         R"({"request_id":"inner","state":"completed","result":{"relayed":true}})");
      }
      return FakeCanonicalService::Completed(call);
    });
  }
  void Status(std::string status, bool failed = false) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
    status_failed_ = failed;
  }
  std::shared_ptr<hybridCompanionService> Make(companionAttach attach = nullptr) {
    auto service = std::make_shared<hybridCompanionService>(
        hybridCompanionService::Setup{.base = mobile_,
                                      .passphrase = base::Bytes(20, 'p'),
                                      .connect = attach ? std::move(attach) : ProductAttach(),
                                      .clock = clock_});
    service->setRouteChange([this] { ++route_changes_; });
    return service;
  }
  // The attach of a product session to the test Companion, counted.
  companionAttach ProductAttach() {
    return [this](const base::Context&, const std::shared_ptr<mobileLink>&,
                  base::ByteSpan passphrase) -> base::Result<attachedCompanion> {
      ++attaches_;
      EXPECT_EQ(passphrase.size(), 20u);
      if (before_attach_) before_attach_();
      OpenSession();
      if (!session_) return base::Fail("test Companion unavailable");
      auto product = session_;
      return attachedCompanion{.service = std::make_shared<productCanonicalService>(product),
                               .close = [product] { return product->Close(); }};
    };
  }
  size_t StatusCalls() {
    size_t n = 0;
    for (const auto& seen : mobile_->Calls()) n += seen.call.operation == "mobile_companion_status";
    return n;
  }

  std::shared_ptr<FakeBoundedService> mobile_ = std::make_shared<FakeBoundedService>();
  std::mutex mu_;
  std::string status_ = std::string(kProductStatus);
  bool status_failed_ = false;
  std::optional<linkapi::Result> relayed_;
  std::vector<std::string> bound_;
  std::function<void()> before_attach_;
  std::latch* status_gate_ = nullptr;
  std::atomic<int> attaches_ = 0;
  std::atomic<int> route_changes_ = 0;
};

TEST_F(MobileCompanionServiceTest, WhatGoesToTheCompanion) {
  const struct {
    std::string operation, arguments;
    bool companion;
  } rows[] = {
      {"companion_system_info", "{}", true},
      {"companion_", "{}", true},
      {"companion", "{}", false},
      {"mobile_camera_frame", "{}", false},
      {"artifact_read", R"({"artifact_ref":"companion:a-1"})", true},
      {"artifact_stat", R"({"ARTIFACT_REF":"companion:"})", true},
      {"artifact_release", R"({"artifact_ref":"mobile:a-1"})", false},
      {"artifact_read", R"(["companion:a-1"])", false},
      {"artifact_write", R"({"artifact_ref":"companion:a-1"})", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(companionCanonicalCall(AgentCall(row.operation, row.arguments)), row.companion)
        << row.operation << " " << row.arguments;
  }
}

TEST_F(MobileCompanionServiceTest, RouteFailuresSpeakToTheUser) {
  const std::string padded = kBinding + "=";
  const std::string short_binding = base::Base64UrlEncode(base::Bytes(31, 7));
  const struct {
    const char* name;
    std::string status;
    bool status_failed = false;
    std::optional<linkapi::Result> relayed;
    std::string code, message;
    bool retryable = true;
    std::string effect = "not_executed";
  } rows[] = {
      {"status failed",
       "{}",
       true,
       {},
       "COMPANION_ROUTE_UNAVAILABLE",
       "Der Mobile-Companion-Status ist nicht verlässlich abrufbar."},
      {"status not a record",
       "[1]",
       false,
       {},
       "COMPANION_ROUTE_UNAVAILABLE",
       "Der Mobile-Companion-Status ist nicht verlässlich abrufbar."},
      {"direct not ready",
       DirectStatus(kBinding, false),
       false,
       {},
       "COMPANION_ROUTE_UNAVAILABLE",
       "Die direkte Mobile-Companion-Verbindung ist noch nicht bereit."},
      {"binding of 31 bytes",
       DirectStatus(short_binding),
       false,
       {},
       "COMPANION_ROUTE_UNAVAILABLE",
       "Die Companion-Zielbindung fehlt."},
      {"padded binding",
       DirectStatus(padded),
       false,
       {},
       "COMPANION_ROUTE_UNAVAILABLE",
       "Die Companion-Zielbindung fehlt."},
      {"product not ready",
       R"({"connection_mode":"mobile_product","connected":false})",
       false,
       {},
       "COMPANION_ROUTE_UNAVAILABLE",
       "Mobile hat noch keinen bereiten Companion."},
      {"unknown mode",
       R"({"connection_mode":"lan","connected":true})",
       false,
       {},
       "COMPANION_ROUTE_UNAVAILABLE",
       "Der Mobile-Companion-Weg ist nicht eindeutig."},
      {"relayed result not canonical", DirectStatus(), false,
       FakeCanonicalService::Completed(AgentCall("x"), R"({"ok":true})"),
       "COMPANION_RESULT_INVALID", "Die Mobile-Companion-Antwort ist ungültig.", false, "unknown"},
      {"relayed result without request ID", DirectStatus(), false,
       FakeCanonicalService::Completed(AgentCall("x"), R"({"request_id":"","state":"completed"})"),
       "COMPANION_RESULT_INVALID", "Die Mobile-Companion-Antwort ist ungültig.", false, "unknown"},
      {"relayed failure passes unchanged", DirectStatus(), false,
       linkapi::Failed("agent-1", "ENDPOINT_FAILED", "busy", true, "not_executed"),
       "ENDPOINT_FAILED", "busy"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Status(row.status, row.status_failed);
    relayed_ = row.relayed;
    auto service = Make();
    linkapi::Result r = service->Call(base::Context(), AgentCall("companion_system_info"));
    EXPECT_EQ(r.request_id, "agent-1");
    EXPECT_EQ(r.state, "failed");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, row.code);
    EXPECT_EQ(r.error->message, row.message);
    EXPECT_EQ(r.error->retryable, row.retryable);
    EXPECT_EQ(r.error->effect, row.effect);
  }
  EXPECT_EQ(attaches_, 0);
}

TEST_F(MobileCompanionServiceTest, AttachFailuresInTheUsersWords) {
  const std::string kept = " Die Smartphone-Verbindung bleibt bestehen.";
  const struct {
    const char* name;
    std::optional<base::Error> err;
    std::string message;
  } rows[] = {
      {"none", std::nullopt, ""},
      {"prepared recovery",
       base::Wrap("Companion product: %w", csplinkruntime::ErrPreparedReconciliationCompleted),
       "Die unterbrochene Companion-Anmeldung wurde sicher bereinigt. Bitte erneut verbinden "
       "beziehungsweise die Übergabe erneut starten." +
           kept},
      {"no frame header", base::Wrap("stream: %w", cspwire::ErrFrameHeaderUnavailable),
       "Die Companion-Verbindung endete vor der Anmeldung. Bitte die Freigabe am Ziel prüfen und "
       "erneut versuchen; auch ein Transportabbruch ist möglich." +
           kept},
      // The rows are tried in order: the frame header wins over the package text.
      {"frame header before package",
       base::Wrap("portable package root: %w", cspwire::ErrFrameHeaderTruncated),
       "Die Companion-Verbindung endete vor der Anmeldung. Bitte die Freigabe am Ziel prüfen und "
       "erneut versuchen; auch ein Transportabbruch ist möglich." +
           kept},
      {"package root", base::Error("portable package root unavailable"),
       "Lokales TW-Link-Paket nicht nutzbar: Programm- oder Datenverzeichnis prüfen."},
      {"package private directory", base::Error("open portable package private directory"),
       "Lokales TW-Link-Paket nicht nutzbar: Programm- oder Datenverzeichnis prüfen."},
      {"other", base::Error("relay refused"),
       "Companion-Verbindung über das Smartphone fehlgeschlagen: relay refused"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(companionRouteFailure(row.err), row.message) << row.name;
  }
}

// A first Companion call that learns of the Mobile's own direct Companion only after another
// call has chosen the product route is refused; the product route stays.
TEST_F(MobileCompanionServiceTest, ARouteChosenMeanwhileRefusesTheOther) {
  std::latch slow_asked(1), product_chosen(1);
  const std::string slow_status =
      "route-" + base::HexEncode(primitives::Sha256(base::AsBytes("agent-slow")));
  mobile_->SetAnswer([&](const base::Context&, const linkapi::Call& call) {
    if (call.request_id == slow_status) {
      slow_asked.count_down();
      product_chosen.wait();
      return FakeCanonicalService::Completed(call, DirectStatus());
    }
    return FakeCanonicalService::Completed(call, std::string(kProductStatus));
  });
  auto service = Make([&](const base::Context&, const std::shared_ptr<mobileLink>&,
                          base::ByteSpan) -> base::Result<attachedCompanion> {
    product_chosen.count_down();
    return attachedCompanion{.service = std::make_shared<FakeBoundedService>()};
  });
  linkapi::Result slow;
  std::thread asking([&] {
    slow = service->Call(base::Context(), AgentCall("companion_system_info", "{}", "agent-slow"));
  });
  slow_asked.wait();
  EXPECT_EQ(service->Call(base::Context(), AgentCall("companion_system_info")).state, "completed");
  asking.join();
  ASSERT_TRUE(slow.error) << linkapi::WriteResult(slow);
  EXPECT_EQ(slow.request_id, "agent-slow");
  EXPECT_EQ(slow.error->code, "COMPANION_ROUTE_UNAVAILABLE");
  EXPECT_EQ(slow.error->message,
            "Für diese TW-Link-Sitzung wurde bereits ein anderer Companion-Weg gewählt.");
  EXPECT_TRUE(slow.error->retryable);
  EXPECT_EQ(service->routeStatus().first, "connected");
  EXPECT_EQ(service->productCalls(), 0);
}

TEST_F(MobileCompanionServiceTest, AChosenMobileDirectRouteStaysChosen) {
  auto service = Make();
  EXPECT_EQ(service->Call(base::Context(), AgentCall("mobile_camera_frame")).state, "completed");
  EXPECT_EQ(StatusCalls(), 0u);  // a Mobile call never asks
  Status(DirectStatus());
  linkapi::Result first = service->Call(base::Context(), AgentCall("companion_system_info"));
  ASSERT_EQ(first.state, "completed");
  EXPECT_EQ(first.request_id, "agent-1");
  EXPECT_EQ(first.result.text, R"({"relayed":true})");
  EXPECT_EQ(service->routeStatus(), (std::pair<std::string, std::string>{"mobile_direct", ""}));
  EXPECT_EQ(route_changes_, 1);
  EXPECT_EQ(service->Call(base::Context(), AgentCall("companion_system_info")).state, "completed");
  EXPECT_EQ(route_changes_, 1);
  EXPECT_EQ(bound_, (std::vector<std::string>{kBinding, kBinding}));
  // The status request is named after the caller's request.
  EXPECT_EQ(mobile_->Calls()[1].call.request_id,
            "route-" + base::HexEncode(primitives::Sha256(base::AsBytes("agent-1"))));

  Status(DirectStatus(base::Base64UrlEncode(base::Bytes(32, 8))));
  linkapi::Result changed = service->Call(base::Context(), AgentCall("companion_system_info"));
  EXPECT_EQ(changed.error->code, "COMPANION_TARGET_CHANGED");
  EXPECT_EQ(changed.error->message, "Mobile ist jetzt mit einem anderen Companion verbunden.");
  EXPECT_FALSE(changed.error->retryable);
  Status(std::string(kProductStatus));
  linkapi::Result product = service->Call(base::Context(), AgentCall("companion_system_info"));
  EXPECT_EQ(product.error->message,
            "Die gebundene Mobile-Companion-Verbindung ist nicht erreichbar.");
  EXPECT_EQ(attaches_, 0);
  EXPECT_EQ(service->productCalls(), 0);
}

TEST_F(MobileCompanionServiceTest, TenFirstCallsShareOneAttach) {
  auto service = Make();
  EXPECT_EQ(service->routeStatus(), (std::pair<std::string, std::string>{"not_checked", ""}));
  // The Mobile answers once all ten have asked, so all ten are first calls.
  std::latch all_asked(10);
  status_gate_ = &all_asked;
  std::vector<linkapi::Result> results(10);
  std::vector<std::thread> callers;
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&, i] {
      results[i] = service->Call(
          base::Context(), AgentCall("companion_system_info", "{}", "agent-" + std::to_string(i)));
    });
  }
  for (auto& caller : callers) caller.join();
  status_gate_ = nullptr;
  EXPECT_EQ(attaches_, 1);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(results[i].state, "completed") << linkapi::WriteResult(results[i]);
    EXPECT_EQ(results[i].request_id, "agent-" + std::to_string(i));
  }
  EXPECT_EQ(CallPayloads(*primary_).size(), 10u);
  EXPECT_EQ(service->productCalls(), 0);
  EXPECT_EQ(service->routeStatus().first, "connected");
  // Attached: later calls ask the Mobile no more.
  EXPECT_EQ(
      service->Call(base::Context(), AgentCall("companion_system_info", "{}", "agent-10")).state,
      "completed");
  EXPECT_EQ(StatusCalls(), 10u);
  EXPECT_TRUE(service->Close());
  EXPECT_EQ(Text(session_->Info()), "portable Link product session unavailable");
}

TEST_F(MobileCompanionServiceTest, AnAttachThatEndsBeforeTheLoginIsTriedAgain) {
  auto product_attach = ProductAttach();
  int tries = 0;
  auto service = Make([&](const base::Context& ctx, const std::shared_ptr<mobileLink>& mobile,
                          base::ByteSpan passphrase) -> base::Result<attachedCompanion> {
    if (tries++ == 0) {
      return base::Fail(
          base::Wrap("Companion product stream: %w", cspwire::ErrFrameHeaderTruncated));
    }
    return product_attach(ctx, mobile, passphrase);
  });
  linkapi::Result failed = service->Call(base::Context(), AgentCall("companion_system_info"));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, "COMPANION_ROUTE_UNAVAILABLE");
  EXPECT_TRUE(
      failed.error->message.starts_with("Die Companion-Verbindung endete vor der Anmeldung."))
      << failed.error->message;
  EXPECT_TRUE(failed.error->retryable);
  auto [state, message] = service->routeStatus();
  EXPECT_EQ(state, "failed");
  EXPECT_EQ(message, failed.error->message);
  EXPECT_EQ(service->productCalls(), 0);

  EXPECT_EQ(service->Call(base::Context(), AgentCall("companion_system_info")).state, "completed");
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(attaches_, 1);
  EXPECT_EQ(StatusCalls(), 2u);  // the choice was given up, so the Mobile was asked again
  EXPECT_EQ(service->routeStatus().first, "connected");
}

TEST_F(MobileCompanionServiceTest, CloseDuringAnAttachEndsTheArrivingSession) {
  std::latch in_attach(1), closed(1);
  before_attach_ = [&] {
    in_attach.count_down();
    closed.wait();
  };
  auto service = Make();
  base::Result<std::shared_ptr<canonicalService>> got = base::Fail("not run");
  std::thread caller([&] { got = service->companionService(base::Context()); });
  in_attach.wait();
  EXPECT_TRUE(service->Close());
  closed.count_down();
  caller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Mobile-owned Companion routing closed");
  ASSERT_TRUE(session_);
  EXPECT_EQ(Text(session_->Info()), "portable Link product session unavailable");
  EXPECT_EQ(Text(service->companionService(base::Context())),
            "Mobile-owned Companion routing closed");
}

TEST_F(MobileCompanionServiceTest, AnOwnedAttachOutlivesTheCallThatStartedIt) {
  auto [caller, end_caller] = base::Context::WithCancel(base::Context());
  const base::Context tokened = base::Context::WithValue(
      caller, handoverAttemptContextKey, std::make_shared<const std::string>("attempt-1"));
  base::Context own;
  int closes = 0;
  auto attached = connectOwnedCompanionProduct(tokened, [&](const base::Context& ctx) {
    own = ctx;
    auto token = ctx.Value(handoverAttemptContextKey);
    EXPECT_TRUE(token && *token == "attempt-1");
    return base::Result<attachedCompanion>(
        attachedCompanion{.service = std::make_shared<FakeBoundedService>(), .close = [&] {
                            ++closes;
                            return base::Status(base::Ok());
                          }});
  });
  ASSERT_TRUE(attached);
  end_caller();
  EXPECT_FALSE(own.Done());  // the product session stays when its first caller goes
  EXPECT_TRUE(attached->close());
  EXPECT_TRUE(own.Done());
  EXPECT_EQ(closes, 1);

  // A caller that ends while the attempt runs gets its own error; what came back is closed.
  auto [second, end_second] = base::Context::WithCancel(base::Context());
  auto late = connectOwnedCompanionProduct(second, [&](const base::Context& ctx) {
    end_second();
    EXPECT_TRUE(ctx.Done());
    return base::Result<attachedCompanion>(
        attachedCompanion{.service = std::make_shared<FakeBoundedService>(), .close = [&] {
                            ++closes;
                            return base::Status(base::Ok());
                          }});
  });
  EXPECT_EQ(Text(late), "context canceled");
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(Text(connectOwnedCompanionProduct(second, nullptr)),
            "Companion connection context unavailable");
}

TEST_F(MobileCompanionServiceTest, DiscoveryBeforeAHandoverIsTheHybridProjection) {
  auto service = Make();
  auto discovery = service->Discovery();
  ASSERT_TRUE(discovery) << discovery.error().Message();
  EXPECT_EQ(discovery->endpoint.type, "hybrid");
  EXPECT_EQ(discovery->endpoint.id, "fake-endpoint");
  EXPECT_FALSE(discovery->catalogs.empty());
  EXPECT_TRUE(std::any_of(discovery->catalogs.begin(), discovery->catalogs.end(),
                          [](const auto& c) { return c.id.starts_with("companion."); }));
  // A Companion catalog is projected here; any other comes from the Mobile.
  auto companion = service->Catalog("companion.system");
  ASSERT_TRUE(companion) << companion.error().Message();
  EXPECT_EQ(companion->catalog.endpoint, "companion");
  EXPECT_FALSE(companion->operations.empty());
  auto mobile = service->Catalog("mobile.status");
  ASSERT_TRUE(mobile);
  EXPECT_EQ(mobile->catalog.id, "mobile.status");
  EXPECT_TRUE(mobile->operations.empty());  // the fake Mobile's document
  EXPECT_EQ(attaches_, 0);
}

}  // namespace
}  // namespace twlink
