#pragma once
// A RabbitMQ node of the test's own, on free local ports, for tests that
// stop and start their broker. Stopped and removed with the object.
#include <string>

namespace tessel::testing {

class OwnBroker {
 public:
  OwnBroker();
  ~OwnBroker();
  OwnBroker(const OwnBroker&) = delete;
  OwnBroker& operator=(const OwnBroker&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // amqp://guest:guest@127.0.0.1:<port>/%2F
  std::string url() const;
  // Runs rabbitmqctl on this node ("stop_app", "start_app", ...).
  bool ctl(const std::string& args) const;

 private:
  std::string dir_;
  std::string node_;
  int port_ = 0;
  bool ok_ = false;
  std::string why_;
};

}  // namespace tessel::testing
