#include "catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"

namespace kelvane {
namespace {

class CatalogueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { buildCatalogue(); }

  static const tool& find(std::string_view name) {
    auto it = std::find_if(toolTable.begin(), toolTable.end(),
                           [&](const tool& t) { return t.Name == name; });
    if (it == toolTable.end()) throw std::runtime_error("no tool " + std::string(name));
    return *it;
  }

  static const JsonValue& property(std::string_view toolName, const std::string& prop) {
    return find(toolName).InputSchema.asObject().at("properties").asObject().at(prop);
  }

  static std::string toolsList() { return toolsListResult(serializedTools()); }
};

TEST_F(CatalogueTest, RestartAppEntryHasTheDocumentedBytes) {
  const std::vector<std::string> entries = serializedTools();
  auto it = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
    return e.starts_with(R"({"name":"restart_app",)");
  });
  ASSERT_NE(it, entries.end());
  EXPECT_EQ(*it,
            R"({"name":"restart_app","description":"Restart an app's container",)"
            R"("inputSchema":{"properties":{"app":{"description":"app name","type":"string"}},)"
            R"("required":["app"],"type":"object"}})");
}

TEST_F(CatalogueTest, NamesAreDistinctAndOrdered) {
  ASSERT_EQ(toolTable.size(), 47u);
  EXPECT_EQ(toolTable.front().Name, "list_apps");
  EXPECT_EQ(toolTable.back().Name, "activity");
  std::set<std::string> seen;
  for (const tool& t : toolTable) {
    EXPECT_TRUE(seen.insert(t.Name).second) << "duplicate " << t.Name;
    EXPECT_EQ(t.Name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos)
        << t.Name;
    EXPECT_FALSE(t.Description.empty()) << t.Name;
  }
}

// Exactly these tools take no arguments; every other tool declares at least
// one property and requires at least one.
TEST_F(CatalogueTest, OnlyTheArgumentlessToolsHaveAnEmptySchema) {
  const std::set<std::string> argumentless = {
      "list_apps",       "domains_list", "domains_probe", "probe_apps",
      "uptime_summary",  "backup_now",   "backup_log",    "backup_verify",
      "backup_verify_pitr", "backup_coverage", "certs_list", "nodes",
      "nodes_types",     "status",       "activity"};
  ASSERT_EQ(argumentless.size(), 15u);
  for (const tool& t : toolTable) {
    std::string schema = toJson(t.InputSchema);
    if (argumentless.count(t.Name)) {
      EXPECT_EQ(schema, R"({"properties":{},"required":[],"type":"object"})") << t.Name;
    } else {
      const JsonObject& s = t.InputSchema.asObject();
      EXPECT_FALSE(s.at("properties").asObject().empty()) << t.Name;
      EXPECT_FALSE(s.at("required").asArray().empty()) << t.Name;
    }
  }
}

TEST_F(CatalogueTest, RequiredKeepsListedOrderWhilePropertiesAreSorted) {
  EXPECT_EQ(toJson(find("jobs_add").InputSchema),
            R"({"properties":{"app":{"description":"app name","type":"string"},)"
            R"("cmd":{"description":"command to run","type":"string"},)"
            R"("name":{"description":"job name","type":"string"},)"
            R"("schedule":{"description":"@every 30m or */15 * * * *","type":"string"}},)"
            R"("required":["app","name","schedule","cmd"],"type":"object"})");
}

// Every schema is well formed: only the three keys, every required name is a
// declared property, string properties are described and nothing else is,
// and the non-string properties are exactly the seven below.
TEST_F(CatalogueTest, SchemasAreWellFormed) {
  const std::set<std::pair<std::string, std::string>> nonString = {
      {"app_logs", "runtime"},    {"app_logs", "tail"}, {"app_logs", "timestamps"},
      {"domains_add", "proxy"},   {"domains_proxy", "proxied"},
      {"dns_set", "ttl"},         {"nodes_scale", "disk"}};
  std::set<std::pair<std::string, std::string>> foundNonString;
  for (const tool& t : toolTable) {
    const JsonObject& schema = t.InputSchema.asObject();
    ASSERT_EQ(schema.size(), 3u) << t.Name;
    EXPECT_EQ(schema.at("type").asString(), "object") << t.Name;
    const JsonObject& props = schema.at("properties").asObject();
    for (const JsonValue& r : schema.at("required").asArray()) {
      EXPECT_EQ(props.count(r.asString()), 1u) << t.Name << " requires " << r.asString();
    }
    for (const auto& [name, prop] : props) {
      const std::string& type = prop.asObject().at("type").asString();
      if (type == "string") {
        ASSERT_EQ(prop.asObject().count("description"), 1u) << t.Name << "." << name;
        EXPECT_FALSE(prop.asObject().at("description").asString().empty()) << t.Name << "." << name;
        EXPECT_EQ(prop.asObject().size(), 2u) << t.Name << "." << name;
      } else {
        EXPECT_TRUE(type == "boolean" || type == "number" || type == "integer")
            << t.Name << "." << name << ": " << type;
        EXPECT_EQ(toJson(prop), R"({"type":")" + type + R"("})") << t.Name << "." << name;
        foundNonString.emplace(t.Name, name);
      }
    }
  }
  EXPECT_EQ(foundNonString, nonString);
}

TEST_F(CatalogueTest, ExampleHostIsOneDocumentationHost) {
  const std::string host = property("domains_add", "host").asObject().at("description").asString();
  EXPECT_EQ(property("dns_remove", "name").asObject().at("description").asString(),
            "hostname, e.g. " + host);

  auto under = [&](std::string_view domain) {
    return host.size() > domain.size() + 1 && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
  };
  EXPECT_TRUE(under("example.com") || under("example.net") || under("example.org") ||
              under("example"))
      << host;
  EXPECT_EQ(host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-."), std::string::npos)
      << host;
}

// The reply a client actually receives: markup characters escaped, non-ASCII
// text left as UTF-8, inner quotes escaped, and a client decoding it reads
// back the texts of the table. Rebuilding yields the same bytes.
TEST_F(CatalogueTest, SerializedToolsListEscapesMarkupAndKeepsUtf8) {
  const std::string wire = toolsList();
  EXPECT_EQ(wire.find('<'), std::string::npos);
  EXPECT_EQ(wire.find('>'), std::string::npos);
  EXPECT_NE(wire.find(R"(ssh://git@\u003ccontrol-node\u003e:2222/\u003cname\u003e.git)"),
            std::string::npos);
  EXPECT_NE(wire.find(R"(\u003capp\u003e-old-\u003ctimestamp\u003e)"), std::string::npos);
  EXPECT_NE(wire.find("\xE2\x80\x94"), std::string::npos);      // em dash
  EXPECT_NE(wire.find("\xE2\x82\xAC/GB"), std::string::npos);   // euro sign
  EXPECT_EQ(wire.find("\\u20"), std::string::npos);
  EXPECT_NE(wire.find(R"(since \"30m\" gives)"), std::string::npos);
  EXPECT_NE(wire.find(R"(Schedule: \"@every 30m\" or)"), std::string::npos);

  JsonValue decoded;
  ASSERT_TRUE(parseJson(wire, decoded));
  const JsonArray& tools = decoded.asObject().at("tools").asArray();
  ASSERT_EQ(tools.size(), toolTable.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const JsonObject& entry = tools[i].asObject();
    EXPECT_EQ(entry.at("name").asString(), toolTable[i].Name);
    EXPECT_EQ(entry.at("description").asString(), toolTable[i].Description);
  }

  buildCatalogue();
  EXPECT_EQ(toolTable.size(), 47u);
  EXPECT_EQ(toolsList(), wire);
}

}  // namespace
}  // namespace kelvane
