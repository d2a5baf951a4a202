/*
 * Pins the exact output of the sanitiser by feeding it literal JSON records and comparing whole
 * strings, so a change in member order, number form or label text fails here just as a wrong
 * refusal does. One large record covers the fields that are copied, a table covers types, labels
 * and refusals, and two smaller tests cover the size bound and the type indices. The helpers at
 * the top build the long field and list inputs, so that input and expected output come from the
 * same names.
 */
#include "companion-e2ee/cspmediaworker/telemetry.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace cspmediaworker {
namespace {

// The numeric fields as the stream receiver's reports name them, in their order.
const char kNumericNames[] =
    "bufferMs, fps, senderFps, rawFps, inputFps, encoderInputFps, cursorFps, windowMs, "
    "videoMbps, frames, rtpDropped, rtpDroppedWindow, nativeFps, nativeGapP95Ms, nativeGapMaxMs, "
    "nativeDroppedWindow, nativeDroppedTotal, gapMaxMs, latencySamples, latencyP50Ms, "
    "latencyP95Ms, latencyP99Ms, worstTotalMs, worstWriteMs, worstTransferMs, worstPlayoutMs, "
    "breakdownSamples, clockRttMs, probeRttLatestMs, probeRttP95Ms, probeRttMaxMs, "
    "probeRttAgeMs, probeRttSamples, clockOffsetMs, decodeSamples, decodeP50Ms, decodeP95Ms, "
    "decodeP99Ms, encoderSamples, encoderP50Ms, encoderP95Ms, preToMacSamples, preToMacP50Ms, "
    "preToMacP95Ms, captureP50Ms, captureP95Ms, captureMaxMs, captureLongGaps, captureFrames, "
    "cursorLatencySamples, cursorLatencyP50Ms, cursorLatencyP95Ms, cursorClockUncertaintyMs, "
    "cursorSeq, cursorTransitMs, cursorLocalMs";

// Splits the list above at its commas; std::ws eats the blank after each comma, so names carry no
// leading space. The last name ends with the stream instead of a comma, and the read after it
// fails, which stops the loop.
std::vector<std::string> NumericNames() {
  std::vector<std::string> names;
  std::stringstream list(kNumericNames);
  for (std::string name; std::getline(list >> std::ws, name, ',');) names.push_back(name);
  return names;
}

// Builds a JSON array of n ones: List(3) is "[1,1,1]" and List(0) is "[]". It takes 2n + 1 bytes
// for n above 0, so List(2048) has 4097 bytes and the entry limit can be tested far below the
// record bound.
std::string List(size_t n) {
  std::string list = "[";
  for (size_t i = 0; i < n; ++i) list += (i ? ",1" : "1");
  return list + "]";
}

// The input offers its fields out of order, with zz, name and error mixed in; for a stats record
// these three vanish without causing a refusal. The expected string is built alongside in the
// fixed order.
TEST(VideoTelemetry, EveryFieldWithinItsBoundIsCopiedAndNothingElse) {
  std::vector<std::string> names = NumericNames();
  // Catches a name lost from or added to the list above. The pairing of values below also relies
  // on the count being even.
  ASSERT_EQ(names.size(), 56u);
  // Numbers of either form keep their form; members appear in the fixed field order.
  std::string in = R"({"zz":1,"name":"free text","type":"stats")";
  std::string out = R"({"type":"stats")";
  for (size_t i = 0; i < names.size(); ++i) {
    // The input walks the names backwards, so name j is written at step 55 - j, whose parity is
    // the opposite of j's. Hence the two conditionals are swapped: bufferMs, name 0, gets 2.5 at
    // step 55 of the input and at step 0 here. The other value is the lowest one accepted; the
    // table below has -1000000000001 refused.
    const std::string value = i % 2 ? "-1000000000000" : "2.5";
    in += ",\"" + names[names.size() - 1 - i] + "\":" + (i % 2 ? "2.5" : "-1000000000000");
    out += ",\"" + names[i] + "\":" + value;
  }
  in += R"(,"cursorSeparateOnly":true,"enabled":false,"hardware":true)";
  // Booleans follow the numbers in an order of their own, and false is written out, not treated as
  // absent.
  out += R"(,"enabled":false,"hardware":true,"cursorSeparateOnly":true)";
  in += R"(,"captureGapValuesMs":[],"decodeValuesMs":)" + List(2048) +
        R"(,"latencyValuesMs":[1.5,-2],"codec":"vp9","error":"x"})";
  // Lists come after the booleans, here in the reverse of their input order. 2048 entries still
  // pass, an empty list stays as [], and the codec closes the record.
  out += R"(,"latencyValuesMs":[1.5,-2],"decodeValuesMs":)" + List(2048) +
         R"(,"captureGapValuesMs":[],"codec":"vp9"})";
  EXPECT_EQ(sanitizeVideoTelemetry(in), out);
}

// Where a row shows a choice: the decoder label ignores case and prefers VP9 when both codec names
// occur. A non-empty clipboard error replaces the name with a fixed error text, while an empty one
// counts as no error. Route, volume and buffer labels must match their pattern to the letter, so
// 075, +75 and a missing blank before the percent sign are refused. A codec of the wrong JSON type
// is merely left out, whereas a number, boolean or list of the wrong type costs the whole record.
TEST(VideoTelemetry, RecordsByTypeAndLabel) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nothing: refused
  } cases[] = {
      // Every type of the list passes; the labels are fixed by type.
      {R"j({"type":"connected","x":1})j", R"j({"type":"connected"})j"},
      {R"j({"type":"latency-stats"})j", R"j({"type":"latency-stats"})j"},
      {R"j({"type":"decode-stats"})j", R"j({"type":"decode-stats"})j"},
      {R"j({"type":"native-enqueue"})j", R"j({"type":"native-enqueue"})j"},
      {R"j({"type":"capture-output-rate"})j", R"j({"type":"capture-output-rate"})j"},
      {R"j({"type":"native-capture-rate"})j", R"j({"type":"native-capture-rate"})j"},
      {R"j({"type":"native-encoder-input-rate"})j", R"j({"type":"native-encoder-input-rate"})j"},
      {R"j({"type":"sender-rate"})j", R"j({"type":"sender-rate"})j"},
      {R"j({"type":"cursor-position-seq","name":"x"})j", R"j({"type":"cursor-position-seq"})j"},
      {R"j({"type":"cursor-applied-seq"})j", R"j({"type":"cursor-applied-seq"})j"},
      {R"j({"type":"cursor-stage"})j", R"j({"type":"cursor-stage"})j"},
      {R"j({"type":"cursor-latency"})j", R"j({"type":"cursor-latency"})j"},
      {R"j({"type":"cursor-capability"})j", R"j({"type":"cursor-capability"})j"},
      {R"j({"type":"cursor-mode"})j", R"j({"type":"cursor-mode"})j"},
      {R"j({"type":"clipboard-capability"})j", R"j({"type":"clipboard-capability"})j"},
      {R"j({"type":"decoder","name":"Hardware VP9 (also vp8)"})j",
       R"j({"type":"decoder","name":"VP9"})j"},
      {R"j({"type":"decoder","name":"libvpx-Vp8"})j", R"j({"type":"decoder","name":"VP8"})j"},
      {R"j({"type":"decoder","name":"AV1"})j", R"j({"type":"decoder","name":"Nativer Decoder"})j"},
      {R"j({"type":"decoder"})j", R"j({"type":"decoder","name":"Nativer Decoder"})j"},
      {R"j({"type":"clipboard","enabled":true})j",
       R"j({"type":"clipboard","enabled":true,"name":"Zwischenablage eingeschaltet"})j"},
      {R"j({"type":"clipboard","error":""})j",
       R"j({"type":"clipboard","name":"Zwischenablage ausgeschaltet"})j"},
      {R"j({"type":"clipboard","enabled":true,"error":"denied: secret path"})j",
       R"j({"type":"clipboard","enabled":true,"error":"Zwischenablage konnte nicht umgestellt werden"})j"},
      {R"j({"type":"ice-route","name":"Direktverbindung"})j",
       R"j({"type":"ice-route","name":"Direktverbindung"})j"},
      {R"j({"type":"ice-route","name":"TURN · TCP"})j",
       R"j({"type":"ice-route","name":"TURN · TCP"})j"},
      {R"j({"type":"ice-route","name":"TURN · TLS"})j",
       R"j({"type":"ice-route","name":"TURN · TLS"})j"},
      {R"j({"type":"ice-route","name":"TURN · UDP"})j",
       R"j({"type":"ice-route","name":"TURN · UDP"})j"},
      {R"j({"type":"ice-route","name":"TURN · Protokoll unbekannt"})j",
       R"j({"type":"ice-route","name":"TURN · Protokoll unbekannt"})j"},
      {R"j({"type":"ice-route","name":"TURN . UDP"})j", std::nullopt},
      {R"j({"type":"ice-route","name":"direktverbindung"})j", std::nullopt},
      {R"j({"type":"ice-route"})j", std::nullopt},
      {R"j({"type":"audio-volume","name":"Stream-Lautstärke: 75 %"})j",
       R"j({"type":"audio-volume","name":"Stream-Lautstärke: 75 %"})j"},
      {R"j({"type":"audio-volume","name":"Stream-Lautstärke: 0 %"})j",
       R"j({"type":"audio-volume","name":"Stream-Lautstärke: 0 %"})j"},
      {R"j({"type":"audio-volume","name":"Stream-Lautstärke: 100 %"})j",
       R"j({"type":"audio-volume","name":"Stream-Lautstärke: 100 %"})j"},
      {R"j({"type":"audio-volume","name":"Stream-Lautstärke: 101 %"})j", std::nullopt},
      {R"j({"type":"audio-volume","name":"Stream-Lautstärke: 075 %"})j", std::nullopt},
      {R"j({"type":"audio-volume","name":"Stream-Lautstärke: +75 %"})j", std::nullopt},
      {R"j({"type":"audio-volume","name":"Stream-Lautstärke: 75%"})j", std::nullopt},
      {R"j({"type":"audio-buffer","name":"A/V Zusatzwartezeit: Bild 200 ms · Ton 0 ms · Synchronpunkt 35 ms (kalibriert)"})j",
       R"j({"type":"audio-buffer","name":"A/V Zusatzwartezeit: Bild 200 ms · Ton 0 ms · Synchronpunkt 35 ms (kalibriert)"})j"},
      {R"j({"type":"audio-buffer","name":"A/V Zusatzwartezeit: Bild 10 ms · Ton 20 ms · Synchronpunkt 30 ms (kalibriert) · unter Synchronpunkt: geringere Bildlatenz, A/V nicht garantiert"})j",
       R"j({"type":"audio-buffer","name":"A/V Zusatzwartezeit: Bild 10 ms · Ton 20 ms · Synchronpunkt 30 ms (kalibriert) · unter Synchronpunkt: geringere Bildlatenz, A/V nicht garantiert"})j"},
      {R"j({"type":"audio-buffer","name":"A/V Zusatzwartezeit: Bild 201 ms · Ton 0 ms · Synchronpunkt 35 ms (kalibriert)"})j",
       std::nullopt},
      {R"j({"type":"audio-buffer","name":"A/V Zusatzwartezeit: Bild 1 ms · Ton 0 ms · Synchronpunkt 35 ms (kalibriert) und mehr"})j",
       std::nullopt},
      {R"j({"type":"audio-decoded","name":"anything at all"})j",
       R"j({"type":"audio-decoded","name":"Opus 48 kHz · erstes Paket dekodiert"})j"},
      // Codecs other than the two known are left out without refusing the record.
      {R"j({"type":"stats","codec":"h264","fps":60})j", R"j({"type":"stats","fps":60})j"},
      {R"j({"type":"stats","codec":"VP8"})j", R"j({"type":"stats"})j"},
      {R"j({"type":"stats","codec":7})j", R"j({"type":"stats"})j"},
      // Refusals drop the whole record.
      {R"j({"type":"stats","fps":1e13})j", std::nullopt},
      {R"j({"type":"stats","fps":-1000000000001})j", std::nullopt},
      {R"j({"type":"stats","fps":"60"})j", std::nullopt},
      {R"j({"type":"stats","fps":null})j", std::nullopt},
      {R"j({"type":"stats","enabled":1})j", std::nullopt},
      {R"j({"type":"stats","latencyValuesMs":[1,"2"]})j", std::nullopt},
      {R"j({"type":"stats","latencyValuesMs":{}})j", std::nullopt},
      {R"j({"type":"stats","captureGapValuesMs":)" + List(2049) + "}", std::nullopt},
      {R"j({"type":"telemetry"})j",
       std::nullopt},
      {R"j({"type":"Stats"})j", std::nullopt},
      {R"j({"kind":"stats"})j", std::nullopt},
      {R"j(["stats"])", std::nullopt},
      {R"j({"type":"stats"} {})j",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the failing row by its input, cut to 120 characters because the row with 2049 list
    // entries runs to more than 4000.
    SCOPED_TRACE(c.in.substr(0, 120));
    EXPECT_EQ(sanitizeVideoTelemetry(c.in), c.out);
  }
}

// The padding sits in an unknown field, so the record is huge on the way in and tiny on the way
// out; this isolates the input bound from the output bound.
TEST(VideoTelemetry, RecordsAreBoundedOnTheWayInAndOut) {
  const std::string pad = R"({"type":"stats","junk":")";
  // The 2 stands for the closing quote and brace: 24 bytes of prefix, 32742 of filler and 2 of
  // ending give 32768.
  std::string at_bound = pad + std::string(kMaxTelemetryRecord - pad.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_bound.size(), kMaxTelemetryRecord);
  EXPECT_EQ(sanitizeVideoTelemetry(at_bound), R"({"type":"stats"})");
  // insert changes at_bound itself, so the check at the exact bound has to come first. One more x
  // makes 32769 bytes.
  EXPECT_EQ(sanitizeVideoTelemetry(at_bound.insert(pad.size(), "x")), std::nullopt);
  // A number may grow when written out: the bound holds for the output too.
  auto wide = [](int n) {
    // Each entry costs 5 bytes with its comma or bracket, which makes the whole record 5n + 36
    // bytes: 10276 for 2048 entries, 5156 for 1024.
    std::string list = "[1e12";
    for (int i = 1; i < n; ++i) list += ",1e12";
    return R"({"type":"stats","latencyValuesMs":)" + list + "]}";
  };
  // Rules out the input bound as the cause of the refusal that follows. The entry count and the
  // value are within their limits too, which leaves the size of the output.
  ASSERT_LT(wide(2048).size(), kMaxTelemetryRecord / 2);
  EXPECT_EQ(sanitizeVideoTelemetry(wide(2048)), std::nullopt);
  auto narrower = sanitizeVideoTelemetry(wide(1024));
  ASSERT_TRUE(narrower.has_value());
  // Shows that the numbers really grow when written. To pass 32768 bytes, 2048 entries need about
  // 16 bytes each where the input spends 5; half as many entries still fit.
  EXPECT_GT(narrower->size(), wide(1024).size());
}

// First, middle and last index are pinned, so inserting or moving a type in the list shows up
// here.
TEST(VideoTelemetry, TypesAreTheClosedListInSnapshotOrder) {
  EXPECT_EQ(videoTelemetryTypeIndex("connected"), 0u);
  EXPECT_EQ(videoTelemetryTypeIndex("audio-buffer"), 9u);
  EXPECT_EQ(videoTelemetryTypeIndex("clipboard"), 21u);
  EXPECT_EQ(videoTelemetryTypeIndex("telemetry"), std::nullopt);
}

}  // namespace
}  // namespace cspmediaworker
