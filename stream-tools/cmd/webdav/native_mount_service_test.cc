// The file service's native mounts with the real controller and the mount stand-in beside the
// pair host.
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/cmd/webdav/mount_test_support.h"

namespace webdav {
namespace {

// Speaks only to the APIs of the pair: A grants the folders, B mounts them, and the service behind
// B starts and ends the controllers itself.
class NativeMountServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMount(tmp_)) GTEST_SKIP() << "this machine does not allow mounting";
  }
  // The ID at index i belongs to the folder "share" plus i, so callers can pick a share by its
  // number.
  std::vector<std::string> Grant(Pair& pair, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      const std::string dir = "share" + std::to_string(i);
      tmp_.MkdirAll(dir);
      ids.push_back(
          pair.a.Call("readOnlyGrant", R"({"path":")" + tmp_.Path(dir) + R"("})")["result"]["id"]);
    }
    return ids;
  }
  static Json Mount(const Pair& pair, const std::string& share, const std::string& name,
                    const std::string& extra = "") {
    // The name goes through the JSON encoder, so that a line break in it arrives as part of the
    // name and does not break the request.
    Json args = Json::object();
    args["share"] = share;
    args["name"] = name;
    // Position 1 is just behind the opening brace, so `extra` must end with a comma: "mode":"rw",
    // turns {"share":...} into {"mode":"rw","share":...}.
    return pair.b.Call("webdavNativeMount", fileservice::EncodeJson(args).insert(1, extra));
  }
  static std::map<std::string, std::string> States(const Pair& pair) {
    std::map<std::string, std::string> out;
    // Kept in a variable because a range-for directly over a part of the returned value could
    // outlive that value.
    const Json status = pair.b.Call("webdavNativeStatus", "null");
    for (const Json& m : status["result"]["mounts"]) {
      out[m["id"]] = m["state"];
    }
    return out;
  }
  // Nothing of any mount is left on the machine.
  void ExpectNothingLeft() {
    EXPECT_TRUE(Named(tmp_.root(), "tw-webdav-mount-").empty());
    for (const MountEntry& e : ParseMountInfo(ReadAll("/proc/self/mountinfo"))) {
      EXPECT_EQ(e.mount_point.find(tmp_.root()), std::string::npos) << e.mount_point;
    }
  }
  sharefs::TempTree tmp_;
};

TEST_F(NativeMountServiceTest, MountsTheirLimitsAndShutdown) {
  Pair pair(tmp_);
  // One share more than the limit of four mounts, so the fifth request can fail on the limit alone
  // and not on a share already in use.
  const std::vector<std::string> shares = Grant(pair, 5);
  EXPECT_EQ(pair.b.Call("info", "null")["result"]["nativeMountSupported"], true);
  Json info = pair.b.Call("webdavNativeInfo", "null");
  EXPECT_EQ(info["result"]["supported"], true);
  EXPECT_EQ(info["result"]["shares"].size(), 5u);
  EXPECT_EQ(info["result"]["mounts"].size(), 0u);

  // 181 characters is one too many; the first successful mount below uses exactly 180.
  for (const std::string& bad : {std::string(181, 'n'), std::string("a\nb"), std::string()}) {
    Json refused = Mount(pair, shares[0], bad);
    EXPECT_EQ(refused["error"], "ungültige Laufwerksauswahl oder Anzeigename");
    // Even a refusal carries a result, with an empty ID.
    EXPECT_EQ(refused["result"]["id"], "");
  }
  // A colon passes here but not as the gateway's volume name: the controller ends first.
  EXPECT_EQ(Mount(pair, shares[0], "a:b")["error"],
            "native Einbindung wurde nicht bestätigt; Freigabe und Betriebssystem-Komponenten "
            "prüfen");
  EXPECT_EQ(Mount(pair, shares[0], "n", R"("mode":"rw",)")["error"],
            "Keine ausdrückliche Schreibfreigabe für diesen Remote-Bereich");
  // Confirming does not help: the shares were granted read-only, and a request to write cannot
  // widen that.
  EXPECT_EQ(Mount(pair, shares[0], "n", R"("mode":"rw","confirmed":true,)")["error"],
            "Keine ausdrückliche Schreibfreigabe für diesen Remote-Bereich");

  Json first = Mount(pair, shares[0], std::string(180, 'n'));
  ASSERT_EQ(first["result"]["state"], "mounted") << first;
  EXPECT_EQ(first["result"]["mode"], "ro");
  EXPECT_EQ(first["result"]["id"].get<std::string>().size(), 32u);
  // A share can be mounted once at a time, whatever name is asked for.
  EXPECT_EQ(Mount(pair, shares[0], "again")["error"],
            "diese Freigabe ist bereits eingebunden oder wird gerade bearbeitet");
  // Shares 1 to 3 join the first one, which makes four.
  for (int i = 1; i < 4; ++i) {
    ASSERT_EQ(Mount(pair, shares[i], "TW " + std::to_string(i))["result"]["state"], "mounted");
  }
  EXPECT_EQ(Mount(pair, shares[4], "fifth")["error"],
            "höchstens vier native Einbindungen gleichzeitig");
  // The refused fifth request has left no entry behind.
  EXPECT_EQ(States(pair).size(), 4u);

  const std::string id = first["result"]["id"];
  Json unmounted = pair.b.Call("webdavNativeUnmount", R"({"id":")" + id + R"("})");
  EXPECT_EQ(unmounted["result"]["unmounted"], true) << unmounted;
  // States returns a copy, and an unknown ID would read as an empty string, so this also proves
  // that the closed mount is still listed.
  EXPECT_EQ(States(pair)[id], "closed");
  // A closed mount counts no more, and leaves the list with the next request.
  ASSERT_EQ(Mount(pair, shares[4], "fifth")["result"]["state"], "mounted");
  EXPECT_FALSE(States(pair).contains(id));
  // Once its entry is gone, the old ID is treated like one that never existed.
  EXPECT_EQ(pair.b.Call("webdavNativeUnmount", R"({"id":")" + id + R"("})")["error"],
            "Einbindung nicht gefunden");

  // Shutdown takes every mount down while the gateways still serve.
  EXPECT_EQ(pair.Stop(), 0);
  ExpectNothingLeft();
}

// The scenario is set for the pair host and reaches the helper through the processes it starts.
// The helper then answers busy once and gives way at the next request.
TEST_F(NativeMountServiceTest, BusyDriveStaysMountedUntilTheNextEject) {
  Pair pair(tmp_, {"TW_WEBDAV_MOUNT_SCENARIO=busy"});
  const std::vector<std::string> shares = Grant(pair, 1);
  Json mounted = Mount(pair, shares[0], "TW");
  ASSERT_EQ(mounted["result"]["state"], "mounted") << mounted;
  const std::string id = mounted["result"]["id"];
  // A busy drive yields both a result with unmounted false and an error text. The mount goes back
  // to "mounted" under the same ID, so the owner can simply ask again.
  Json busy = pair.b.Call("webdavNativeUnmount", R"({"id":")" + id + R"("})");
  EXPECT_EQ(busy["result"]["unmounted"], false);
  EXPECT_EQ(busy["error"],
            "Laufwerk noch belegt oder Auswerfen abgelehnt; offene Dateien schließen und erneut "
            "auswerfen. Verbindung bleibt erhalten");
  EXPECT_EQ(States(pair)[id], "mounted");
  EXPECT_EQ(pair.b.Call("webdavNativeUnmount", R"({"id":")" + id + R"("})")["result"]["unmounted"],
            true);
  EXPECT_EQ(States(pair)[id], "closed");
  // Checked before the pair stops, so that the unmount request gets the credit for the cleanup and
  // not the shutdown.
  ExpectNothingLeft();
  EXPECT_EQ(pair.Stop(), 0);
}

TEST_F(NativeMountServiceTest, ShutdownEndsBusyMountsThroughTheEndOfTheirInput) {
  Pair pair(tmp_, {"TW_WEBDAV_MOUNT_SCENARIO=busy"});
  const std::vector<std::string> shares = Grant(pair, 2);
  for (const std::string& share : shares) {
    // Both mounts carry the same display name, which is allowed; only the share has to differ.
    ASSERT_EQ(Mount(pair, share, "TW")["result"]["state"], "mounted");
  }
  // Each helper refuses the owner's "unmount"; the end of the controller's input still ends it.
  EXPECT_EQ(pair.Stop(), 0);
  ExpectNothingLeft();
}

}  // namespace
}  // namespace webdav
