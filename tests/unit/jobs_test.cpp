/*
 * Checks how loosely shaped answers about jobs become fixed values, first on the bare functions
 * for status, progress, numbers and ids, then through a Client talking to a stub HTTP server. The
 * stub's handlers choose their answer from words in the request body and write the request target
 * into a variable shared with the test. Each recorded target replaces the one before, so the
 * checks on it must directly follow the call they belong to. The session tokens are set before the
 * first call.
 */
#include "relay/jobs.h"

#include <gtest/gtest.h>

#include "relay/client.h"
#include "test_stub_service.h"

namespace velloran::relay {
namespace {

using base::Json;

TEST(JobsNormalisation, StatusAndProgressWords) {
  // Words are matched after trimming and without regard to case. An unknown one is passed on
  // trimmed and in lower case instead of being mapped to a known status.
  struct S {
    const char* in;
    const char* want;
  } statuses[] = {
      {"queued", "queued"}, {"PENDING", "queued"}, {" created ", "queued"}, {"submitted", "queued"},
      {"not_start", "queued"}, {"running", "running"}, {"Processing", "running"}, {"submitting", "running"},
      {"IN_PROGRESS", "running"}, {"completed", "completed"}, {"success", "completed"},
      {"succeeded", "completed"}, {"finished", "completed"}, {"failed", "failed"}, {"failure", "failed"},
      {"error", "failed"}, {"  Weird_State ", "weird_state"},
  };
  for (const auto& s : statuses) EXPECT_EQ(normalizeStatus(s.in), s.want) << s.in;

  // The JSON type decides the scale: the integer 50 is a percentage and gives 0.5, while 50.0 is
  // read as a fraction and clamped to 1. In strings, "30" and "45%" are percentages but "0.3" is a
  // fraction. Results stay within 0 and 1, and whatever is not a number gives 0.
  struct P {
    const char* json;
    double want;
  } progress[] = {
      {"50", 0.5}, {"0.5", 0.5}, {"50.0", 1}, {"\"45%\"", 0.45}, {"\"0.3\"", 0.3}, {"\"30\"", 0.3},
      {"-5", 0}, {"null", 0}, {"\"abc\"", 0}, {"\"\"", 0}, {"150", 1}, {"\" 100 % \"", 1}, {"true", 0},
  };
  for (const auto& p : progress) EXPECT_DOUBLE_EQ(normalizeProgress(Json::parse(p.json)), p.want) << p.json;

  // The JSON string here contains quotation marks of its own, which are stripped before the digits
  // are read. A fraction such as 1.5 gives 0 and is not cut to 1.
  EXPECT_EQ(jsonInt(Json::parse(R"("\"1700000000\"")")), 1700000000);
  EXPECT_EQ(jsonInt(Json::parse("12")), 12);
  EXPECT_EQ(jsonInt(Json::parse("1.5")), 0);
  EXPECT_EQ(jsonInt(Json::parse(R"("x")")), 0);
}

TEST(JobsNormalisation, CreationBodyAndAnswerIds) {
  CreateJobRequest r;
  r.Model = "m";
  r.Prompt = "p";
  r.Resolution = " 720p ";
  r.Images = {" a1 ", "", "a2"};
  // The comparison is on text, so it also fixes the order of the keys. Values are trimmed, and the
  // blank image is left out instead of becoming an empty assetId.
  EXPECT_EQ(base::encodeJson(createJobBody(r, " key-1 ")),
            R"({"model":"m","prompt":"p","clientTaskKey":"key-1","resolution":"720p","referenceImages":[{"assetId":"a1"},{"assetId":"a2"}]})");
  // An id inside data wins over one at the top, but a blank one there does not count and the
  // search goes on. A numeric id is not accepted, and a data that is no object is skipped.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"task_id":"top","data":{"id":"inner"}})", "inner"},
      {R"({"data":{"taskId":" "},"taskId":"top"})", "top"},
      {R"({"id":123})", ""},
      {R"({"data":"x","id":"plain"})", "plain"},
      {R"([1,2])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractTaskID(Json::parse(c.body)), c.want) << c.body;
}

TEST(JobsAgainstAStub, QueryHistoryAndDeletion) {
  testing::StubService svc;
  std::string lastTarget;
  svc.server.Post("/v1/videos", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body.find("nostatus") != std::string::npos ? R"({"id":7})"
                                                                     : R"({"data":{"id":"job_1"},"status":"IN_PROGRESS"})",
                    "application/json");
  });
  svc.server.Get(R"(/v1/videos/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    // The target is the undecoded request line, so an escaped slash can still be told from a real
    // one.
    lastTarget = req.target;
    res.set_content(R"({"status":"succeeded","progress":"100%","completed_at":1700000000,"error":{"code":" e1 "}})",
                    "application/json");
  });
  svc.server.Get("/bff/tasks", [&](const httplib::Request& req, httplib::Response& res) {
    lastTarget = req.target;
    res.set_content(R"({"items":[{"task_id":"t1","status":"已完成","progress":100,"error_code":6}]})", "application/json");
  });
  svc.server.Post("/bff/tasks/delete", [](const httplib::Request& req, httplib::Response& res) {
    // Both deletions arrive here and get a 409; the word in the body tells them apart. Only the
    // answer without a body makes the client supply its own message.
    if (req.body.find("finished") != std::string::npos) {
      res.status = 409;
      return;
    }
    res.status = 409;
    res.set_content(R"({"message":"任务进行中"})", "application/json");
  });
  Client c(svc.url());
  c.transport().setSessionTokens("access", {}, "sk-0123456789abcdef");
  auto ctx = base::Context::background();

  auto created = c.jobs().CreateWithKey(ctx, {.Model = "m"}, "k");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->TaskID, "job_1");
  EXPECT_EQ(created->Status, "running");
  // The prompt makes the stub answer with a numeric id, so a successful HTTP answer still ends as
  // an error.
  auto noID = c.jobs().CreateWithKey(ctx, {.Prompt = "nostatus"}, "");
  ASSERT_FALSE(noID.ok());
  EXPECT_EQ(noID.error().message(), "服务器未返回任务编号");

  auto blank = c.jobs().Get(ctx, "  ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "任务编号为空");
  EXPECT_EQ(lastTarget, "");  // nothing was sent
  auto job = c.jobs().Get(ctx, "a/b");
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(lastTarget, "/v1/videos/a%2Fb");
  // The stub's answer names neither an id nor an output. The id is the one asked for, and the
  // content address is built from it in escaped form.
  EXPECT_EQ(job->ID, "a/b");
  EXPECT_EQ(job->Status, "completed");
  EXPECT_DOUBLE_EQ(job->Progress, 1);
  EXPECT_EQ(job->ErrorCode, "e1");
  EXPECT_FALSE(job->FinishedAt.empty());
  ASSERT_EQ(job->Outputs.size(), 1u);
  EXPECT_EQ(job->Outputs[0].DownloadURL, svc.url() + "/v1/videos/a%2Fb/content");

  auto h0 = c.jobs().History(ctx, 0);
  ASSERT_TRUE(h0.ok());
  // A limit of 0 sends no limit parameter at all.
  EXPECT_EQ(lastTarget, "/bff/tasks");
  auto h200 = c.jobs().History(ctx, 200);
  EXPECT_EQ(lastTarget, "/bff/tasks?limit=200");
  ASSERT_EQ(h200->size(), 1u);
  EXPECT_EQ((*h200)[0].ErrorCode, 6);

  auto del = c.jobs().Delete(ctx, {"t1"});
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(base::findAPIError(del.error())->Status, 409);
  EXPECT_EQ(del.error().message(), "任务进行中");
  auto clear = c.jobs().ClearFinished(ctx);
  ASSERT_FALSE(clear.ok());
  EXPECT_EQ(clear.error().message(), "删除任务失败");
}

}  // namespace
}  // namespace velloran::relay
