#include "protocol/audit.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace {

// The text between `open` and `close` in `line`.
std::string between(const std::string& line, const std::string& open, const std::string& close) {
  const std::size_t start = line.find(open);
  if (start == std::string::npos) return "<missing>";
  const std::size_t end = line.find(close, start + open.size());
  return line.substr(start + open.size(), end - start - open.size());
}

TEST(AuditLine, ValuesFromOutsideAreEscapedAndCut) {
  struct Case {
    std::string target;
    std::string text;
    std::string json;
  };
  const std::string a199(199, 'a');
  const Case cases[] = {
      {"shop", "shop", "\"shop\""},
      {"", "-", "null"},
      {"-", "\"-\"", "\"-\""},  // not to be read as none
      {"a b", "\"a b\"", "\"a b\""},
      {"a\"b", "\"a\\\"b\"", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\"", "\"a\\\\b\""},
      {"k=v", "\"k=v\"", "\"k=v\""},  // not to pass for a field of its own
      {"a\nb\x01", "\"a\\x0Ab\\x01\"", "\"a\\nb\\u0001\""},
      {"\x7f", "\"\\x7F\"", "\"\x7f\""},  // JSON takes DEL as it is
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      {std::string(250, 'a'), std::string(200, 'a'), "\"" + std::string(200, 'a') + "\""},
      // 201 bytes whose last character would be split at 200: it goes whole.
      {a199 + "\xc3\xa9", a199, "\"" + a199 + "\""},
  };
  for (const Case& c : cases) {
    AuditRecord record;
    record.target = c.target;
    EXPECT_EQ(between(auditLine(record, LogFormat::Text), " target=", " confirmation="), c.text) << c.target;
    EXPECT_EQ(between(auditLine(record, LogFormat::JSON), "\"target\":", ",\"confirmation\""), c.json) << c.target;
  }
}

TEST(AuditLine, EveryFieldInBothFormats) {
  AuditRecord record;
  record.caller = "alice";
  record.era = "modern";
  record.id = "\"c1\"";
  record.method = "tools/call";
  record.tool = "app_logs";
  record.target = "shop";
  record.confirmation = ConfirmationOutcome::Accepted;
  record.sent("GET", "/api/apps/shop/runtime-logs?tail=5&since=s3cret&timestamps=true");
  record.apiStatus = 502;
  record.outcome = AuditOutcome::Failed;
  record.fault = Status::Fault::Connection;
  record.traceId = "4bf92f3577b34da6a3ce929d0e0e4736";
  record.taken = std::chrono::microseconds(12'340);
  const std::string text = auditLine(record, LogFormat::Text, 200);
  EXPECT_EQ(text.substr(text.find(' ')),
            " client=alice method=tools/call tool=app_logs status=200 ms=12.3 era=modern id=\"\\\"c1\\\"\" target=shop"
            " confirmation=accepted api_method=GET api_path=/api/apps/shop/runtime-logs?tail&since&timestamps"
            " api_status=502 outcome=failed code=- error=connection trace_id=4bf92f3577b34da6a3ce929d0e0e4736\n");
  const std::string json = auditLine(record, LogFormat::JSON);
  EXPECT_EQ(json.substr(json.find(',')),
            R"(,"client":"alice","method":"tools/call","tool":"app_logs","ms":12.3,"era":"modern","id":"c1",)"
            R"("target":"shop","confirmation":"accepted","api_method":"GET",)"
            R"("api_path":"/api/apps/shop/runtime-logs?tail&since&timestamps","api_status":502,"outcome":"failed",)"
            R"("code":null,"error":"connection","trace_id":"4bf92f3577b34da6a3ce929d0e0e4736"})"
            "\n");
}

TEST(AuditLine, OutcomesAndFaultsByName) {
  struct Case {
    AuditOutcome outcome;
    Status::Fault fault;
    bool cut;
    std::string text;  // from outcome= to trace_id=
  };
  const Case cases[] = {
      {AuditOutcome::Ok, Status::Fault::None, false, "outcome=ok code=- error=-"},
      {AuditOutcome::ToolError, Status::Fault::None, false, "outcome=tool_error code=- error=-"},
      {AuditOutcome::Refused, Status::Fault::None, false, "outcome=refused code=-32602 error=-"},
      {AuditOutcome::Cancelled, Status::Fault::None, false, "outcome=cancelled code=- error=-"},
      {AuditOutcome::Failed, Status::Fault::Timeout, false, "outcome=failed code=- error=timeout"},
      {AuditOutcome::Failed, Status::Fault::TLS, false, "outcome=failed code=- error=tls"},
      {AuditOutcome::Failed, Status::Fault::Protocol, false, "outcome=failed code=- error=protocol"},
      {AuditOutcome::Failed, Status::Fault::Redirect, false, "outcome=failed code=- error=redirect"},
      {AuditOutcome::Failed, Status::Fault::URL, false, "outcome=failed code=- error=url"},
      {AuditOutcome::Failed, Status::Fault::Other, true, "outcome=failed code=- error=too_large"},
  };
  for (const Case& c : cases) {
    AuditRecord record;
    record.outcome = c.outcome;
    record.code = -32602;
    record.fault = c.fault;
    record.cut = c.cut;
    EXPECT_EQ(between(auditLine(record, LogFormat::Text), " outcome=", " trace_id="), c.text.substr(8));
  }
}

TEST(AuditLine, IdsInJSON) {
  const std::pair<std::string, std::string> cases[] = {
      {"7", "7"}, {"-1.5e3", "-1.5e3"}, {"\"a b\"", "\"a b\""}, {"\"\\u0041\"", "\"A\""}, {"", "null"},
  };
  for (const auto& [id, written] : cases) {
    AuditRecord record;
    record.id = id;
    EXPECT_EQ(between(auditLine(record, LogFormat::JSON), "\"id\":", ",\"target\""), written) << id;
  }
}

TEST(AuditSettings, FormatAndFile) {
  const auto read = [](std::string format) {
    return readAuditSettings([format](const char* name) {
      return std::string(name) == kLogFormatVariable ? format : std::string("/tmp/a.log");
    });
  };
  EXPECT_FALSE(read("").value().format.has_value());
  EXPECT_EQ(read("text").value().format, LogFormat::Text);
  EXPECT_EQ(read("json").value().format, LogFormat::JSON);
  EXPECT_EQ(read("json").value().file, "/tmp/a.log");
  EXPECT_EQ(read("JSON").status().message(), "KELVANE_LOG_FORMAT=\"JSON\" is not one of text, json");
}

}  // namespace
}  // namespace kelvane
