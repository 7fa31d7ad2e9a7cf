/*
 * Runs scanLine over a table of single watch lines and checks either the type it returns or a part
 * of its error message.
 */
#include <gtest/gtest.h>

#include "kube/watch_line.h"

using namespace quarnctl::kube;

TEST(WatchLine, EventsStatusesAndRefusedLines) {
  struct Case {
    std::string line;
    std::string type;   // expected type when accepted
    std::string error;  // part of the error when refused
  };
  for (const auto& c : std::vector<Case>{
           {R"({"type":"ADDED","object":{"kind":"Kustomization","metadata":{"name":"a"}}})", "ADDED", ""},
           {R"({"kind":"Status","code":403})", "", ""},
           {R"({"type":"","object":{"kind":"Kustomization","metadata":{"name":"a"}}})", "", "has no type"},
           {R"({"type":1,"object":{}})", "", "type"},
           {R"({"type":"ADDED"})", "", "has no object"},
           {R"({"type":"ADDED","object":{"a":)" + std::string(2000, '[') + std::string(2000, ']') + "}}", "",
            "nested deeper"},
           {std::string(2000, '[') + std::string(2000, ']'), "", "not a JSON object"},
       }) {
    auto line = scanLine(c.line);
    // An empty error marks a row that must be accepted. A bare Status line therefore passes with
    // an empty type, while an event whose type is present but empty must be refused.
    if (c.error.empty()) {
      ASSERT_TRUE(line) << c.line << ": " << line.error().message();
      EXPECT_EQ(line->type, c.type);
    } else {
      ASSERT_FALSE(line) << c.line;
      EXPECT_NE(line.error().message().find(c.error), std::string::npos) << line.error().message();
    }
  }
}
