#include "support/own_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tessel::testing {

namespace {

constexpr const char* kBin = "/usr/lib/rabbitmq/bin/";

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

OwnBroker::OwnBroker() {
  if (!std::filesystem::exists(std::string(kBin) + "rabbitmq-server")) {
    why_ = "rabbitmq-server is not installed";
    return;
  }
  char tmpl[] = "/tmp/tessel-own-broker-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    why_ = "no temporary directory";
    return;
  }
  dir_ = tmpl;
  port_ = free_port();
  const int dist = free_port();
  node_ = "tessel-own-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + "@localhost";
  std::system(("echo '[].' > " + dir_ + "/enabled_plugins").c_str());
  const std::string env =
      "RABBITMQ_MNESIA_BASE=" + dir_ + "/mnesia RABBITMQ_LOG_BASE=" + dir_ + "/log RABBITMQ_NODENAME=" + node_ +
      " RABBITMQ_NODE_IP_ADDRESS=127.0.0.1" + " RABBITMQ_NODE_PORT=" + std::to_string(port_) +
      " RABBITMQ_DIST_PORT=" + std::to_string(dist) + " RABBITMQ_PID_FILE=" + dir_ + "/pid" +
      " RABBITMQ_ENABLED_PLUGINS_FILE=" + dir_ + "/enabled_plugins RABBITMQ_CONFIG_FILE=" + dir_ + "/rabbitmq";
  std::system(("env " + env + " " + kBin + "rabbitmq-server > " + dir_ + "/server.log 2>&1 &").c_str());
  ok_ = ctl("wait " + dir_ + "/pid --timeout 120");
  if (!ok_) why_ = "the node did not start; see " + dir_ + "/server.log";
}

OwnBroker::~OwnBroker() {
  if (!node_.empty()) ctl("stop");
  if (ok_ && !dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string OwnBroker::url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/%2F"; }

bool OwnBroker::ctl(const std::string& args) const {
  return std::system((std::string(kBin) + "rabbitmqctl -q -n " + node_ + " " + args + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace tessel::testing
