#include "core/net/amqp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/broker.h"

namespace tessel::core {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(AmqpUrl, ParsesBrokerUrls) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    int port;
    std::string user, password, vhost;
    int blocked;
  };
  const Case cases[] = {
      {"amqp://guest:guest@127.0.0.1/%2F?blocked_connection_timeout=30", false, "127.0.0.1", 5672, "guest", "guest",
       "/", 30},
      {"amqps://u:p@Broker.Example:5999/%2F", true, "broker.example", 5999, "u", "p", "/", 0},
      {"amqps://u:p@broker", true, "broker", 5671, "u", "p", "/", 0},
      {"amqp://u%40x:p%3Aw@h/", false, "h", 5672, "u@x", "p:w", "/", 0},
      {"amqp://u:p@h/my+vhost%2Fa", false, "h", 5672, "u", "p", "my vhost/a", 0},
      {"amqp://u:p@h/a%2Bb", false, "h", 5672, "u", "p", "a+b", 0},
      {"amqp://u@h:1234/v", false, "h", 1234, "u", "", "v", 0},
      {"amqp://h", false, "h", 5672, "guest", "guest", "/", 0},
      {"amqp://u:p@[::1]:5673/%2F", false, "::1", 5673, "u", "p", "/", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    AmqpParams p = parse_amqp_url(c.url);
    EXPECT_EQ(p.tls, c.tls);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.password, c.password);
    EXPECT_EQ(p.vhost, c.vhost);
    EXPECT_EQ(p.blocked_connection_timeout, c.blocked);
  }
}

TEST(AmqpUrl, RefusesMalformedUrls) {
  for (const char* url : {"http://h/", "amqp://u:p@/x", "amqp://h:port/", "amqp://h:99999/",
                          "amqp://h/?blocked_connection_timeout=x", "amqp://h/?unknown=1", "amqp://[::1/"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(parse_amqp_url(url), AmqpError);
  }
}

class AmqpBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSEL_REQUIRE_BROKER();
    queue_ = testing::unique_name("amqp");
    conn_ = AmqpConnection::open(testing::broker_url(testing::broker_address()));
    ch_ = conn_->channel();
    ch_->queue_declare(queue_);
  }
  void TearDown() override {
    if (ch_ && ch_->is_open()) ch_->queue_delete(queue_);
  }
  // Publishes n messages and waits until the queue counts them (the count
  // of a declare may lag behind the publishes a moment).
  void publish(int n) {
    for (int i = 0; i < n; ++i) ch_->publish("", queue_, "m" + std::to_string(i));
    count(n);
  }
  std::uint32_t count(std::uint32_t expected) {
    std::uint32_t n = 0;
    for (int i = 0; i < 500 && (n = ch_->queue_declare(queue_, true)) != expected; ++i)
      std::this_thread::sleep_for(10ms);
    return n;
  }
  std::string queue_;
  std::unique_ptr<AmqpConnection> conn_;
  std::unique_ptr<AmqpChannel> ch_;
};

TEST_F(AmqpBroker, DeclareCountsConsumeAcksAndTimesOut) {
  publish(5);
  EXPECT_EQ(ch_->queue_declare(queue_), 5u);  // the flags of the first declare
  auto c = conn_->channel();
  c->qos(10);
  c->consume(queue_);
  AmqpMessage m;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(c->next(m, 5s));
    EXPECT_EQ(m.body, "m" + std::to_string(i));
    c->ack(m.delivery_tag);
  }
  EXPECT_FALSE(c->next(m, 100ms));
  EXPECT_EQ(c->cancel(), 0u);
  rmq_channel_close(c.get());
  EXPECT_EQ(count(0), 0u);
}

TEST_F(AmqpBroker, CancelHandsBackWhatWasNotTakenUp) {
  publish(20);
  auto c = conn_->channel();
  c->consume(queue_);
  AmqpMessage m;
  ASSERT_TRUE(c->next(m, 5s));
  c->ack(m.delivery_tag);
  // Without a prefetch limit the broker pushes the rest at once; wait for it.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(c->cancel(), 19u);  // what arrived before the cancel; the rest stays queued
  // The channel lives on; the 19 are back in the queue, redelivered.
  EXPECT_EQ(count(19), 19u);
  ASSERT_TRUE(ch_->get(queue_, m));
  EXPECT_TRUE(m.redelivered);
  EXPECT_EQ(m.body, "m1");
}

TEST_F(AmqpBroker, GetTakesOneMessageAtATime) {
  AmqpMessage m;
  EXPECT_FALSE(ch_->get(queue_, m));
  publish(2);
  ASSERT_TRUE(ch_->get(queue_, m));
  EXPECT_EQ(m.body, "m0");
  ch_->ack(m.delivery_tag);
  ASSERT_TRUE(ch_->get(queue_, m));
  EXPECT_EQ(m.body, "m1");
  ch_->ack(m.delivery_tag);
  EXPECT_FALSE(ch_->get(queue_, m));
}

TEST_F(AmqpBroker, FailuresCarryTheBrokersWords) {
  auto c = conn_->channel();
  try {
    c->queue_declare(queue_ + "-missing", true);
    FAIL() << "declared a missing queue";
  } catch (const AmqpError& e) {
    EXPECT_THAT(e.what(), HasSubstr("404"));
    EXPECT_THAT(e.what(), HasSubstr("NOT_FOUND"));
  }
  EXPECT_FALSE(c->is_open());
  EXPECT_THROW(c->consume(queue_), AmqpError);
  // The connection and its other channels go on.
  EXPECT_TRUE(conn_->is_open());
  EXPECT_EQ(ch_->queue_declare(queue_, true), 0u);

  auto bad = testing::broker_address();
  bad.password = "wrong-password";
  try {
    AmqpConnection::open(testing::broker_url(bad));
    FAIL() << "logged in with a wrong password";
  } catch (const AmqpError& e) {
    EXPECT_THAT(e.what(), HasSubstr("login"));
  }
}

TEST(AmqpConnect, RefusedPortIsAClearError) {
  try {
    AmqpConnection::open("amqp://guest:guest@127.0.0.1:1/%2F");
    FAIL() << "connected to port 1";
  } catch (const AmqpError& e) {
    EXPECT_THAT(e.what(), HasSubstr("127.0.0.1:1"));
    EXPECT_THAT(e.what(), HasSubstr("refused"));
  }
}

}  // namespace
}  // namespace tessel::core
