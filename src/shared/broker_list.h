#pragma once
// The broker connection list (rmq_rc_param_list): one entry per configured
// broker, each the AMQP connection URL and the broker host as written in the
// configuration.
#include <string>
#include <vector>

namespace tessel {

struct BrokerEntry {
  std::string url;   // "amqp://user:pass@host/%2F?blocked_connection_timeout=30"
  std::string host;  // the host text of the URL, used in messages
};

using BrokerList = std::vector<BrokerEntry>;

}  // namespace tessel
