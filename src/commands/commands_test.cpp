/*
 * Checks the command manager from two sides: Exec with single calls, and ExecuteRPC with the JSON
 * text of whole requests and results. Both tests run tables of cases against the handlers of
 * TestManager, whose echo command succeeds, fails or throws depending on the name it is given.
 * Each test builds its own manager, so they share no state.
 */
#include "commands/commands.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillmar::commands {
namespace {

struct Args {
  int64_t count = 0;
  std::string name;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("count", &Args::count), json::F("name", &Args::name)};
  }
};

// The two broken entries are refused in different places. "empty" is an empty Handler, which
// Manager::Exec rejects itself; "null-fn" is a callable handler around an empty function, so its
// refusal comes from MakeHandler.
Manager TestManager() {
  std::map<std::string, Handler> handlers;
  handlers["echo"] = MakeHandler<Args, std::string>(
      std::function<Result<std::string>(const Context&, Args)>([](const Context&, Args a) -> Result<std::string> {
        if (a.name == "fail") return Fail(Wrap("echo", Error::New("went wrong")));
        if (a.name == "throw") throw std::runtime_error("boom");
        // Joins both fields so that the result shows what was decoded: name "a" and count 2 give
        // "ax2", the defaults give "x0".
        return a.name + "x" + std::to_string(a.count);
      }));
  handlers["empty"] = Handler();
  handlers["null-fn"] = MakeHandler<Args, std::string>(std::function<Result<std::string>(const Context&, Args)>());
  return Manager(nullptr, std::move(handlers));
}

TEST(Manager, Exec) {
  const Manager m = TestManager();
  struct Case {
    std::string method;
    std::string params;  // JSON text; "" for absent
    bool success;
    std::string data;  // JSON of the data
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nope", "{}", false, "null", "unknown method"},
      {"empty", "{}", false, "null", "invalid handler"},
      {"null-fn", "{}", false, "null", "invalid handler"},
      {"echo", R"({"count":2,"name":"a"})", true, R"("ax2")", ""},
      {"echo", R"({"COUNT":2,"Name":"a","other":[1]})", true, R"("ax2")", ""},  // keys matched loosely
      {"echo", "", true, R"("x0")", ""},                                    // absent: defaults
      {"echo", "null", true, R"("x0")", ""},
      {"echo", "{}", true, R"("x0")", ""},
      {"echo", "[1,2]", false, "null", "invalid params"},
      {"echo", "\"text\"", false, "null", "invalid params"},
      {"echo", "7", false, "null", "invalid params"},
      {"echo", R"({"count":"two"})", false, "null", "invalid params"},
      {"echo", R"({"count":1.5})", false, "null", "invalid params"},
      {"echo", R"({"name":"fail"})", false, "null", "echo: went wrong"},
      {"echo", R"({"name":"throw"})", false, "null", "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    json::Value params;
    // Absent parameters stay a default json::Value, which is null, so that case takes the same
    // path as the "null" one.
    if (!c.params.empty()) params = *json::Parse(c.params);
    auto r = m.Exec(Context::Background(), c.method, params);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(json::Encode(r.data), c.data);
    EXPECT_EQ(r.error, c.error);
  }
}

// Compares encoded text and so also pins the form of the document: data or error is left out when
// absent, and <, > and & inside strings are escaped.
TEST(Manager, ExecuteRPCDocuments) {
  const Manager m = TestManager();
  struct Case {
    std::string request;
    std::string result;
  };
  const std::vector<Case> cases = {
      {R"({"id":"1","method":"echo","params":{"name":"<a&b>","count":1}})",
       R"({"success":true,"data":"\u003ca\u0026b\u003ex1"})"},
      {R"({"id":"2","method":"echo","params":[]})", R"({"success":false,"error":"invalid params"})"},
      {R"({"id":"3","method":"pg_fixity_audit"})", R"({"success":false,"error":"unknown method"})"},
  };
  for (const auto& c : cases) {
    auto req = json::Decode<http::dto::RequestRPC>(c.request);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(json::Encode(ExecuteRPC(Context::Background(), m, *req)), c.result);
  }
  // The initial manager of the daemon knows no command at all.
  auto req = json::Decode<http::dto::RequestRPC>(R"({"id":"x","method":"echo"})");
  EXPECT_EQ(json::Encode(ExecuteRPC(Context::Background(), Manager(nullptr), *req)),
            R"({"success":false,"error":"unknown method"})");
}

}  // namespace
}  // namespace quillmar::commands
