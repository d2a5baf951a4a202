#include "companion-e2ee/agentapi/schema_validator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "companion-e2ee/agentapi/decimal.h"
#include "companion-e2ee/agentapi/registry.h"

namespace agentapi {
namespace {

using Json = nlohmann::ordered_json;

// The value of a row: its text, or one built from a repeat, so that rows at the reader's bounds
// stay short. testdata/cross_check.py builds the same.
std::string ValueText(const Json& row) {
  if (row.contains("members")) {
    std::string text = "{";
    for (int i = 0; i < row["members"].get<int>(); ++i) {
      if (i != 0) text += ',';
      text += "\"m" + std::to_string(i) + "\":0";
    }
    return text + "}";
  }
  if (row.contains("expand")) {
    const Json& e = row["expand"];
    std::string text = e["prefix"].get<std::string>();
    for (int i = 0; i < e["times"].get<int>(); ++i) text += e["repeat"].get<std::string>();
    return text + e["suffix"].get<std::string>();
  }
  return row["value"].get<std::string>();
}

base::Status RunRow(const Registry& registry, const Json& row) {
  const std::string entry = row["entry"];
  const std::string value = ValueText(row);
  if (entry == "arguments")
    return registry.ValidateArguments(row["target"].get<std::string>(), value);
  if (entry == "response") {
    return registry.ValidateCompletedResponse(row["target"].get<std::string>(), value);
  }
  if (entry == "contract") return ValidateContract(row["target"].get<std::string>(), value);
  Definitions definitions = registry.definitions;
  if (row.contains("definitions")) {
    for (const auto& [name, schema] : row["definitions"].items()) {
      definitions[name] = jsonrecord::Verbatim{schema.dump()};
    }
  }
  TW_ASSIGN_OR_RETURN(const JsonValue decoded, decodeSchemaJSON(value));
  TW_ASSIGN_OR_RETURN(const JsonValue node, decodeSchemaJSON(row["target"].dump()));
  return validateSchemaValue(decoded, node, definitions, 0);
}

// One table for the reader, the validator and the three entry points, each row with the text
// of the entry point it goes through; the same rows run through JSON Schema in the cross-check.
TEST(AgentSchemaValidator, EachEdgeCaseGivesItsEntryPointsText) {
  std::ifstream file(AGENTAPI_TESTDATA "/validator_cases.json");
  std::stringstream text;
  text << file.rdbuf();
  const Json rows = Json::parse(text.str());
  ASSERT_GT(rows.size(), 90u);
  auto registry = Load();
  ASSERT_TRUE(registry);
  for (const Json& row : rows) {
    SCOPED_TRACE(row["name"].get<std::string>());
    const base::Status status = RunRow(*registry, row);
    const std::string want = row["want"];
    if (want.empty()) {
      EXPECT_TRUE(status) << status.error().Message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().Message(), want);
    }
  }
}

TEST(AgentSchemaValidator, TheReaderRefusesInvalidUtf8AndKeepsNumbersAsWritten) {
  EXPECT_EQ(decodeSchemaJSON("\"\xff\"").error().Message(), "bounded I-JSON required");
  EXPECT_EQ(decodeSchemaJSON("\"\xed\xa0\x80\"").error().Message(), "bounded I-JSON required");
  auto value = decodeSchemaJSON(R"({"n":[1.50e+3,-0,"\u00e4\ud83d\ude00\n"]})");
  ASSERT_TRUE(value);
  const JsonValue& list = *value->Find("n");
  EXPECT_EQ(list.items[0].text, "1.50e+3");
  EXPECT_EQ(list.items[1].text, "-0");
  EXPECT_EQ(list.items[2].text, "\xc3\xa4\xf0\x9f\x98\x80\n");
}

TEST(AgentSchemaValidator, DecimalsCompareExactly) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a - b
  } cases[] = {
      {"1", "1.0", 0},
      {"1e0", "10e-1", 0},
      {"-0", "0", 0},
      {"0.1", "0.10000000000000001", -1},
      {"9007199254740993", "9007199254740992", 1},
      {"-2", "-10", 1},
      {"1e-400", "0", 1},
      {"-1e-400", "0", -1},
      {"123.45", "1.2345e2", 0},
      {"5e1", "49.999", 1},
  };
  for (const Case& c : cases) {
    const auto a = Decimal::Parse(c.a), b = Decimal::Parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ((*a <=> *b) < 0 ? -1 : (*a <=> *b) > 0 ? 1 : 0, c.order) << c.a << " " << c.b;
  }
  for (const char* bad : {"", "-", "01", "1.", ".5", "1e", "+1", "1e+", "0x1", "1 "}) {
    EXPECT_FALSE(Decimal::Parse(bad)) << bad;
  }
  EXPECT_TRUE(Decimal::Parse("1.7976931348623157e308")->FitsDouble());
  EXPECT_FALSE(Decimal::Parse("1.7976931348623158e308")->FitsDouble());
  EXPECT_TRUE(Decimal::Parse("5.000e0")->IsWhole());
  EXPECT_FALSE(Decimal::Parse("5.001")->IsWhole());
  EXPECT_TRUE(Decimal::Parse("-9007199254740991")->FitsSafeInteger());
  EXPECT_FALSE(Decimal::Parse("-9007199254740992")->FitsSafeInteger());
}

}  // namespace
}  // namespace agentapi
