#include "support/broker.h"

#include <gtest/gtest.h>

#include "classify_fixture.h"
#include "core/net/amqp.h"
#include "orvik/classify/preprocessing.h"

namespace tessel::orvik {
namespace {

RequestTable one_attack() { return {testing::request("b1", "shop.test", {{"args", "<script>alert(1)</script>"}})}; }

// The service's publisher on a real broker: the rows reach the service's
// own queue, and the report reaches q_attack_api.
TEST(ClassifyBroker, DetectedRowsReachTheServiceQueue) {
  TESSEL_REQUIRE_BROKER();
  tessel::testing::TempDir dir;
  testing::write_models(dir.str(), "shop.test");
  tessel::testing::LogCapture logs;
  ClassifyContext cc = testing::context(dir.str(), logs, ClassifyServices::real());
  const std::string url = tessel::testing::broker_url(tessel::testing::broker_address());
  cc.ctx.rmq_rc_param_list = {{url, "127.0.0.1"}};
  cc.ctx.tessel_rmq_q = tessel::testing::unique_name("tessel-classify");
  auto conn = core::AmqpConnection::open(url);
  auto ch = conn->channel();
  ch->queue_declare(cc.ctx.tessel_rmq_q);

  ml_preprocessing(nullptr, one_attack(), {}, MlHosts{Json::object(), true, {"shop.test"}}, cc);

  core::AmqpMessage msg;
  ASSERT_TRUE(ch->get(cc.ctx.tessel_rmq_q, msg));
  const Json body = Json::parse(msg.body);
  ch->ack(msg.delivery_tag);
  ch->queue_delete(cc.ctx.tessel_rmq_q);
  EXPECT_EQ(body["attack_kind"], 8);
  ASSERT_EQ(body["rows"].size(), 1u);
  EXPECT_EQ(body["rows"][0]["request_id"], "b1");
  EXPECT_EQ(body["rows"][0]["mz"], "args");
  EXPECT_EQ(cc.ctx.queues.q_attack_api->drain().size(), 1u);
  EXPECT_EQ(cc.ctx.queues.q_mt_api->drain().size(), 1u);
}

// A broker that is down loses no report for the management API.
TEST(ClassifyBroker, BrokerDownStillReports) {
  tessel::testing::TempDir dir;
  testing::write_models(dir.str(), "shop.test");
  tessel::testing::LogCapture logs;
  ClassifyContext cc = testing::context(dir.str(), logs, ClassifyServices::real());
  cc.ctx.rmq_rc_param_list = {{"amqp://guest:guest@127.0.0.1:1/%2F", "127.0.0.1"}};
  ml_preprocessing(nullptr, one_attack(), {}, MlHosts{Json::object(), true, {"shop.test"}}, cc);
  auto reports = cc.ctx.queues.q_attack_api->drain();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].table.at(0).request_id, "b1");
  bool logged = false;
  for (const auto& l : logs.take()) logged |= l.starts_with("error/rabbitmq: ");
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tessel::orvik
