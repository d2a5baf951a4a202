#include "tw_file_explorer/transfer_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tw_file_explorer/headless_ui.h"

namespace tw_file_explorer {
namespace {

using Json = nlohmann::json;

// A job row as its document reads.
TransferRow Row(const Json& document) {
  TransferRow row;
  EXPECT_TRUE(jsonrecord::ReadStrict(document.dump(), row)) << document;
  return row;
}

TEST(TransferTableTest, SummaryProgressAndDirectionByCase) {
  struct Case {
    Json job;
    std::string summary;
    std::optional<double> progress;
    std::string direction;
  } cases[] = {
      {{{"side", "local"},
        {"state", "transferring"},
        {"bytes", 13107200},
        {"speed", 3145727.6},
        {"total", 0}},
       "12.5 MB · 3.0 MB/s",
       std::nullopt,
       "Remote → Lokal"},
      {{{"side", "remote"}, {"state", "transferring"}, {"bytes", 50}, {"total", 200}},
       "50 B · 0 B/s",
       0.25,
       "Lokal → Remote"},
      {{{"side", "remote"}, {"state", "transferring"}, {"bytes", 900}, {"total", 300}},
       "900 B · 0 B/s",
       1.0,
       "Lokal → Remote"},
      {{{"side", "local"}, {"state", "completed"}, {"bytes", 1}, {"total", 9}},
       "Abgeschlossen",
       1.0,
       "Remote → Lokal"},
      {{{"state", "completed"}, {"report", {{"skipped", {"a", "b"}}, {"warnings", Json::array()}}}},
       "Abgeschlossen · 2 übersprungen",
       1.0,
       "Remote → Lokal"},
      {{{"state", "completed"}, {"report", {{"skipped", {"a"}}, {"warnings", {"w1", "w2", "w3"}}}}},
       "Abgeschlossen · 1 übersprungen · 3 Hinweise",
       1.0,
       "Remote → Lokal"},
      {{{"state", "failed"}, {"error", "Dateidienst-Verbindung unterbrochen"}},
       "Dateidienst-Verbindung unterbrochen",
       std::nullopt,
       "Remote → Lokal"},
      {{{"side", "remote"},
        {"transport", "wormhole"},
        {"direction", "send"},
        {"state", "waiting"},
        {"code", "7-guitar-revenge"}},
       "Code: 7-guitar-revenge",
       std::nullopt,
       "Wormhole · Remote ↑"},
      {{{"side", "local"},
        {"transport", "wormhole"},
        {"direction", "receive"},
        {"state", "transferring"},
        {"code", "7-guitar-revenge"},
        {"bytes", 1024},
        {"speed", 512}},
       "1.0 KB · 512 B/s",
       std::nullopt,
       "Wormhole · Lokal ↓"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(Row(c.job)), c.summary) << c.job;
    EXPECT_EQ(progressValue(Row(c.job)), c.progress) << c.job;
    EXPECT_EQ(directionText(Row(c.job)), c.direction) << c.job;
  }
  EXPECT_EQ(jobName(Row(Json::object())), "Dateiauswahl");
  EXPECT_EQ(jobName(Row({{"name", "3 Elemente"}})), "3 Elemente");
}

TEST(TransferTableTest, DrawsRowsHintAndButtons) {
  TransferTableInputs in;
  std::vector<TransferRow> cancelled, details;
  int cleared = 0;
  in.onCancel = [&](TransferRow j) { cancelled.push_back(j); };
  in.onClearFinished = [&] { ++cleared; };
  in.onShowWormholeDetails = [&](TransferRow j) { details.push_back(j); };
  in.bodyHeight = 55;
  HeadlessUi ui([&] { drawTransferTable(in); });
  ui.frames(2);
  EXPECT_TRUE(ui.log().hasText("Übertragungen"));
  EXPECT_TRUE(ui.log().hasText("0 Vorgänge"));
  EXPECT_TRUE(
      ui.log().hasText("Dateien oder Ordner auswählen und in die gewünschte Richtung übertragen."));
  ui.click("clear-finished");
  EXPECT_EQ(cleared, 1);

  in.jobs = {Row({{"job", "a"}, {"side", "local"}, {"state", "failed"}, {"error", "kaputt"}}),
             Row({{"job", "b"},
                  {"side", "remote"},
                  {"transport", "wormhole"},
                  {"direction", "send"},
                  {"state", "waiting"},
                  {"code", "4-a-b"}}),
             Row({{"job", "c"},
                  {"name", "1 Elemente"},
                  {"state", "completed"},
                  {"report", {{"warnings", {"eins", "zwei"}}}}})};
  in.bodyHeight = 126;
  ui.frames(2);
  EXPECT_TRUE(ui.log().hasText("3 Vorgänge"));
  EXPECT_FALSE(
      ui.log().hasText("Dateien oder Ordner auswählen und in die gewünschte Richtung übertragen."));
  EXPECT_TRUE(ui.log().hasText("Dateiauswahl"));
  EXPECT_TRUE(ui.log().hasText("Wormhole · Remote ↑"));
  // A failed job: error colour, and no cancelling what has ended.
  EXPECT_EQ(ui.item("transfer-status-a").label, "kaputt");
  EXPECT_EQ(ui.item("transfer-status-a").checked, std::optional<bool>(true));
  EXPECT_FALSE(ui.item("transfer-cancel-a").enabled);
  EXPECT_FALSE(ui.item("transfer-cancel-c").enabled);
  EXPECT_EQ(ui.item("transfer-status-c").tooltip, "eins\nzwei");
  EXPECT_EQ(ui.item("transfer-status-c").checked, std::optional<bool>(false));
  EXPECT_EQ(ui.item("transfer-progress-c").label, std::to_string(1.0));
  // Only the Wormhole job has the key button.
  EXPECT_FALSE(ui.has("transfer-details-a"));
  ASSERT_TRUE(ui.has("transfer-details-b"));
  EXPECT_EQ(ui.item("transfer-details-b").tooltip, "Wormhole-Code und Sicherheitsprüfung anzeigen");
  EXPECT_EQ(ui.item("transfer-cancel-b").tooltip, "Übertragung abbrechen");
  ui.click("transfer-details-b");
  ui.click("transfer-cancel-b");
  ui.click("transfer-cancel-a");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].job, "b");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].job, "b");
}

TEST(TransferTableTest, TransferButtonPressesOnlyWhenEnabled) {
  int pressed = 0;
  TransferButtonInputs in{"to-local", "Nach Lokal", Icon::arrowRight,
                          true,       false,        [&] { ++pressed; }};
  HeadlessUi ui([&] { drawTransferButton(in, ImVec2(96, 90)); });
  ui.frames(2);
  EXPECT_EQ(ui.item("to-local").label, "Nach Lokal");
  EXPECT_TRUE(ui.log().hasText("Übertragen"));
  ui.click("to-local");
  EXPECT_EQ(pressed, 0);
  in.enabled = true;
  ui.frame();
  ui.click("to-local");
  EXPECT_EQ(pressed, 1);
}

}  // namespace
}  // namespace tw_file_explorer
