#pragma once
// Broker access for integration tests. The test script starts a local
// RabbitMQ and exports TESSEL_TEST_AMQP_URL (default
// amqp://guest:guest@127.0.0.1:5672/%2F); TESSEL_REQUIRE_BROKER=1 turns a
// missing broker into a failure instead of a skip.
#include <gtest/gtest.h>

#include <string>

namespace tessel::testing {

struct BrokerAddress {
  std::string host = "127.0.0.1";
  int port = 5672;
  std::string user = "guest";
  std::string password = "guest";
  std::string vhost = "/";
};

BrokerAddress broker_address();
// An amqp:// URL for the address, with the virtual host quoted.
std::string broker_url(const BrokerAddress& a);
bool broker_available();
// A name no other test run uses: prefix + "-" + pid + "-" + counter + random.
std::string unique_name(const std::string& prefix);

// A virtual host of the test's own, created on the broker and deleted at
// the end (needs rabbitmqctl; TESSEL_RMQCTL names the command).
class TestVhost {
 public:
  TestVhost();
  ~TestVhost();
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  BrokerAddress address() const;

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace tessel::testing

// Skips the test (or fails it under TESSEL_REQUIRE_BROKER=1) without a broker.
#define TESSEL_REQUIRE_BROKER()                                                        \
  do {                                                                                 \
    if (!::tessel::testing::broker_available()) {                                      \
      const char* req_ = std::getenv("TESSEL_REQUIRE_BROKER");                         \
      if (req_ && std::string(req_) == "1") FAIL() << "no broker on the test address"; \
      GTEST_SKIP() << "no broker on the test address";                                 \
    }                                                                                  \
  } while (0)
