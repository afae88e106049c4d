// Request intake against a real broker, each test in a virtual host of its own.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/data/request_data.h"
#include "core/net/amqp.h"
#include "ingestor/ingestor.h"
#include "support/broker.h"
#include "support/cutting_relay.h"
#include "support/log_capture.h"
#include "support/own_broker.h"
#include "support/temp_dir.h"
#include "support/waf_messages.h"

namespace tessel::ingestor {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

IntakeOptions fast_options() {
  IntakeOptions o;
  o.cycle_pause = 100ms;
  o.loop_failure_pause = 100ms;
  o.failed_pass_pause = 300ms;
  o.delivery_wait = 500ms;
  o.restart_wait = 2s;  // long enough for the consumer to see the signal too
  return o;
}

// Publishes the bodies on `queue` (declared as intake declares it) and waits
// until the queue holds them.
void publish(const std::string& url, const std::string& queue, const std::vector<std::string>& bodies) {
  auto conn = core::AmqpConnection::open(url);
  auto ch = conn->channel();
  const std::uint32_t before = ch->queue_declare(queue);
  for (const auto& b : bodies) ch->publish("", queue, b);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ch->queue_declare(queue) < before + bodies.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
}

// Bodies of WAF request messages with the request ids "r<first>" on.
std::vector<std::string> numbered_bodies(int first, int n) {
  std::vector<std::string> bodies;
  for (int i = first; i < first + n; ++i) {
    testing::WafRequest w;
    w.request_id = "r" + std::to_string(i);
    bodies.push_back(testing::waf_message(w).dump());
  }
  return bodies;
}

std::vector<std::string> dumps(const std::vector<Json>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.dump());
  return out;
}

// One broker supervisor with its queues, stopped by the restart signal.
class Intake {
 public:
  explicit Intake(std::string url, IntakeOptions opts = fast_options())
      : url_(std::move(url)), opts_(std::move(opts)) {}
  ~Intake() { stop(); }

  void start(bool use_dyn_unlock = true, bool ddos_en = false) {
    supervisor_ = Child::start("dyn_queue_consumer", [this, use_dyn_unlock, ddos_en] {
      const ConsumerArgs args{
          .broker = {.rmq_rconnection_param = url_,
                     .rmq_rhost = "broker-a",
                     .tessel_rmq_q = "tessel",
                     .rmq_rc_param_list = {{url_, "broker-a"}},
                     .use_dyn_unlock = use_dyn_unlock},
          .route = {.q_local = q_local, .detectors = {.ddos = ddos_en}, .mlvh_list = {"shop.example"}},
          .q_stats = q_stats,
          .q_api = q_api};
      dyn_queue_consumer(nsg, nsi, args, LogSink{q_ec, std::make_shared<Logger>("intake-test"), false}, opts_);
    });
  }
  void stop() {
    if (!supervisor_) return;
    nsg.set_restart_signal(true);
    EXPECT_TRUE(supervisor_->join(60s));
    supervisor_.reset();
  }
  // Rows from q_local until `n` have come or `wait` has passed.
  RequestTable rows(std::size_t n, std::chrono::milliseconds wait = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (collected_.size() < n && std::chrono::steady_clock::now() < deadline) {
      if (auto b = q_local->get(100ms)) {
        tables_.push_back(b->table.size());
        for (auto& r : b->table) collected_.push_back(std::move(r));
      }
    }
    return collected_;
  }
  // Rows until n distinct request ids are among them (a redelivered
  // message may come twice) or the wait is over.
  RequestTable rows_with_ids(std::size_t n, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::set<std::string> ids;
    for (const auto& r : collected_) ids.insert(r.request_id.get<std::string>());
    while (ids.size() < n && std::chrono::steady_clock::now() < deadline) {
      if (auto b = q_local->get(100ms)) {
        tables_.push_back(b->table.size());
        for (auto& r : b->table) {
          ids.insert(r.request_id.get<std::string>());
          collected_.push_back(std::move(r));
        }
      }
    }
    return collected_;
  }
  const std::vector<std::size_t>& table_sizes() const { return tables_; }
  // Log lines so far (keeps them for later calls).
  const std::vector<std::string>& lines() {
    for (auto& l : testing::event_lines(*q_ec)) lines_.push_back(std::move(l));
    return lines_;
  }

  LocalNsg nsg;
  testing::TempDir spool;
  std::shared_ptr<SharedNamespace> nsi = testing::intake_nsi(spool.str());
  std::shared_ptr<LocalQueue> q_local = std::make_shared<LocalQueue>();
  std::shared_ptr<EventQueue> q_ec = std::make_shared<EventQueue>();
  std::shared_ptr<EventQueue> q_api = std::make_shared<EventQueue>();
  std::shared_ptr<EventQueue> q_stats = std::make_shared<EventQueue>();

 private:
  std::string url_;
  IntakeOptions opts_;
  ChildPtr supervisor_;
  RequestTable collected_;
  std::vector<std::size_t> tables_;
  std::vector<std::string> lines_;
};

class IntakeBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSEL_REQUIRE_BROKER();
    vhost_ = std::make_unique<testing::TestVhost>();
    if (!vhost_->ok()) GTEST_SKIP() << "no virtual host of the test's own (TESSEL_RMQCTL)";
    url_ = testing::broker_url(vhost_->address());
  }
  std::string url_;
  std::unique_ptr<testing::TestVhost> vhost_;
};

TEST_F(IntakeBroker, RequestsBecomeTablesAndTheRestIsSortedOut) {
  Json captcha = testing::waf_message();
  captcha["request_type"] = "captcha";
  captcha["request_id"] = "c-1";
  Json antibot_case = testing::waf_message();
  antibot_case["request_type"] = "AntiBot";  // not challenge traffic: case counts
  antibot_case["request_id"] = "r-2";
  Json bad_port = testing::waf_message();
  bad_port["port"] = "80a";
  Json bad_zone = testing::waf_message();
  bad_zone["body"] = "YWJjZA";
  Json no_ip = testing::waf_message();
  no_ip.erase("ip");
  std::vector<std::string> bodies = {testing::waf_message().dump(), "not json",      "[1, 2]",        captcha.dump(),
                                     antibot_case.dump(),           bad_port.dump(), bad_zone.dump(), no_ip.dump()};
  publish(url_, "vexa", bodies);

  Intake intake(url_);
  intake.start(true, true);
  auto rows = intake.rows(2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].request_id, "r-1");
  EXPECT_EQ(rows[1].request_id, "r-2");
  EXPECT_EQ(rows[1].request_type, "AntiBot");

  // Every field as the normalisation builds it from the message.
  core::B64Whitelist wl;
  EventQueue q;
  auto expected = request_record_from_message(testing::waf_message(), wl, testing::sink_over(q));
  Json got = record_to_json(rows[0]);
  Json want = record_to_json(*expected);
  EXPECT_THAT(got["id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  got.erase("id");
  want.erase("id");
  EXPECT_EQ(got, want);

  // The challenge request went to the unlock worker, which tells the WAF.
  auto conn = core::AmqpConnection::open(url_);
  auto ch = conn->channel();
  core::AmqpMessage m;
  bool unlocked = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!unlocked && std::chrono::steady_clock::now() < deadline) {
    try {
      unlocked = ch->get("tessel", m);
    } catch (const core::AmqpError&) {
      ch = conn->channel();  // not declared yet
    }
    if (!unlocked) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(unlocked);
  const Json unlock = Json::parse(m.body);
  EXPECT_EQ(unlock["type"], "unlock");
  EXPECT_EQ(unlock["origin"], "broker-a");
  EXPECT_EQ(unlock["requests"], Json::parse(R"([{"request_id": "c-1", "request_type": "captcha",
      "ip": "192.0.2.10", "vhost": "shop.example", "timestamp": 1700000000}])"));

  intake.stop();
  const auto& lines = intake.lines();
  auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("info rabbitmq RabbitMQ consumer is running (broker-a)"), 1);
  EXPECT_EQ(count("error dyn An error occurred while processing JSON data from Corvane WAF: "), 2);
  EXPECT_EQ(count("error rabbitmq An error occurred while processing the data from RabbitMQ: invalid literal for int() "
                  "with base 10: '80a'"),
            1);
  EXPECT_EQ(count("error rabbitmq An error occurred while processing the data from RabbitMQ: Incorrect padding"), 1);
  EXPECT_EQ(count("error rabbitmq An error occurred while processing the data from RabbitMQ: 'ip'"), 1);
}

TEST_F(IntakeBroker, ChunksOfTheHandOverLimit) {
  const std::vector<std::string> bodies = numbered_bodies(0, 250);
  publish(url_, "vexa", bodies);
  IntakeOptions o = fast_options();
  o.data_lmt = 100;
  Intake intake(url_, o);
  intake.start();
  auto rows = intake.rows(250);
  ASSERT_EQ(rows.size(), 250u);
  std::vector<std::size_t> sizes = intake.table_sizes();
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{48, 101, 101}));
  std::set<std::string> ids;
  for (const auto& r : rows) ids.insert(r.request_id.get<std::string>());
  EXPECT_EQ(ids.size(), 250u);
}

// Acknowledgements go out in groups: whatever the prefetch, every group
// leaves the broker room for the rest of the pass, so one pass takes
// everything without waiting for deliveries, and acknowledges all of it.
TEST_F(IntakeBroker, GroupedAcknowledgementsNeverStallAPass) {
  for (const std::uint16_t prefetch : {1, 5, 8, 40}) {
    SCOPED_TRACE(prefetch);
    const std::vector<std::string> bodies = numbered_bodies(0, 61);
    publish(url_, "vexa", bodies);
    IntakeOptions o = fast_options();
    o.prefetch = prefetch;
    Intake intake(url_, o);
    intake.start();
    ASSERT_EQ(intake.rows(61).size(), 61u);
    // A stalled pass ends its batch after the delivery wait: two tables.
    EXPECT_EQ(intake.table_sizes(), std::vector<std::size_t>{61});
    intake.stop();
    auto conn = core::AmqpConnection::open(url_);
    EXPECT_EQ(conn->channel()->queue_declare("vexa"), 0u);
  }
}

TEST_F(IntakeBroker, OverloadSpoolsBatchesUntilItClears) {
  Intake intake(url_);
  intake.nsg.set_overload(true);
  intake.start();
  const std::vector<std::string> bodies = numbered_bodies(0, 5);
  publish(url_, "vexa", bodies);
  auto spooled = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(intake.spool.path())) ++n;
    return n;
  };
  auto wait_for = [](const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!cond() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  };
  wait_for([&] { return spooled() > 0; });
  EXPECT_GE(spooled(), 1u);
  EXPECT_TRUE(intake.rows(1, 2s).empty());

  intake.nsg.set_overload(false);
  auto rows = intake.rows(5);
  ASSERT_EQ(rows.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rows[i].request_id, "r" + std::to_string(i));
  wait_for([&] { return spooled() == 0; });
  EXPECT_EQ(spooled(), 0u);
}

TEST_F(IntakeBroker, DrainPassesObjectsOnUnchanged) {
  const std::vector<Json> log_msgs = {Json::parse(R"({"event": "block", "n": 1.5, "z": [1, {"a": null}]})"),
                                      Json::parse(R"([{"event": "list"}])")};
  const std::vector<Json> api_msgs = {Json::parse(R"({"api": "/v1/x", "count": 12345678901234})")};
  const std::vector<Json> stats_msgs = {Json::parse(R"({"requests": 10})"), Json::parse(R"({"requests": 11})")};
  publish(url_, "log", dumps(log_msgs));
  publish(url_, "api", {"\"text\"", api_msgs[0].dump(), "null", "not json"});
  publish(url_, "stats", dumps(stats_msgs));

  LocalNsg nsg;
  EventQueue q_stats, q_api, q_ec;
  rmq_log_api_stats_receiver(nsg, "broker-a", url_, q_stats, q_api, testing::sink_over(q_ec));
  EXPECT_EQ(q_api.drain(), api_msgs);
  EXPECT_EQ(q_stats.drain(), stats_msgs);
  std::vector<Json> events = q_ec.drain();
  std::vector<Json> waf_events;
  std::vector<std::string> errors;
  for (auto& e : events) {
    if (e.is_object() && e.contains("level")) {
      errors.push_back(e["category"].get<std::string>() + " " + e["message"].get<std::string>());
    } else {
      waf_events.push_back(e);
    }
  }
  EXPECT_EQ(waf_events, log_msgs);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_THAT(errors[0], ::testing::StartsWith(
                             "misc An error occurred while processing data from RabbitMQ api queue (broker-a): "));
  EXPECT_THAT(errors[0], ::testing::EndsWith("(\"text\")"));
  EXPECT_THAT(errors[1], ::testing::EndsWith("(null)"));
  EXPECT_THAT(errors[2], ::testing::EndsWith("(not json)"));

  // Everything was acknowledged: a second drain finds nothing.
  rmq_log_api_stats_receiver(nsg, "broker-a", url_, q_stats, q_api, testing::sink_over(q_ec));
  EXPECT_TRUE(q_ec.empty() && q_api.empty() && q_stats.empty());

  // The restart signal stops a drain before it fetches.
  publish(url_, "log", dumps(log_msgs));
  nsg.set_restart_signal(true);
  rmq_log_api_stats_receiver(nsg, "broker-a", url_, q_stats, q_api, testing::sink_over(q_ec));
  EXPECT_TRUE(q_ec.empty());
}

TEST_F(IntakeBroker, DrainTakesTwoMoreThanItsLimitPerQueue) {
  std::vector<Json> msgs;
  for (int i = 0; i < 8; ++i) msgs.push_back(Json{{"n", i}});
  publish(url_, "log", dumps(msgs));
  publish(url_, "stats", dumps(msgs));
  IntakeOptions o = fast_options();
  o.drain_limit = 3;
  LocalNsg nsg;
  EventQueue q_stats, q_api, q_ec;
  rmq_log_api_stats_receiver(nsg, "broker-a", url_, q_stats, q_api, testing::sink_over(q_ec), o);
  // The limit ends one queue's turn, not the drain: "stats" is visited.
  EXPECT_EQ(q_ec.drain(), std::vector<Json>(msgs.begin(), msgs.begin() + 5));
  EXPECT_EQ(q_stats.drain(), std::vector<Json>(msgs.begin(), msgs.begin() + 5));
  rmq_log_api_stats_receiver(nsg, "broker-a", url_, q_stats, q_api, testing::sink_over(q_ec), o);
  EXPECT_EQ(q_ec.drain(), std::vector<Json>(msgs.begin() + 5, msgs.end()));
  EXPECT_EQ(q_stats.drain(), std::vector<Json>(msgs.begin() + 5, msgs.end()));
}

TEST(IntakeDrain, UnreachableBrokerGivesOneLinePerQueue) {
  LocalNsg nsg;
  EventQueue q_stats, q_api, q_ec;
  rmq_log_api_stats_receiver(nsg, "broker-x", "amqp://guest:guest@127.0.0.1:1/%2F", q_stats, q_api,
                             testing::sink_over(q_ec));
  auto lines = testing::event_lines(q_ec);
  ASSERT_EQ(lines.size(), 3u);
  const char* queues[] = {"log", "api", "stats"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(lines[i],
                ::testing::StartsWith(std::string("error rabbitmq An error occurred while interacting with RabbitMQ ") +
                                      queues[i] + " queue (broker-x): connection to 127.0.0.1:1 failed"));
  }
}

TEST_F(IntakeBroker, TwoConsumersOnOneQueueShareIt) {
  // Two supervisors on one queue (two broker entries naming one broker):
  // each declares the whole count but gets part of it, and must not wait
  // for the rest.
  const int kMessages = 3000;
  const std::vector<std::string> bodies = numbered_bodies(0, kMessages);
  Intake a(url_), b(url_);
  a.start();
  b.start();
  publish(url_, "vexa", bodies);
  std::multiset<std::string> ids;
  const auto deadline = std::chrono::steady_clock::now() + 180s;  // a loaded broker is slow
  std::size_t got = 0;
  while (got < kMessages && std::chrono::steady_clock::now() < deadline) {
    got = a.rows(kMessages, 200ms).size() + b.rows(kMessages, 200ms).size();
  }
  for (auto* intake : {&a, &b})
    for (const auto& r : intake->rows(0)) ids.insert(r.request_id.get<std::string>());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), static_cast<std::size_t>(kMessages));
  a.stop();
  b.stop();
}

// A steady stream, published while the passes run: the broker delivers no
// more than each pass declared, so no pass hands messages back. (3,000
// messages at about 1,000 a second over passes 100 ms apart: about 30
// passes, each with messages arriving during it.)
TEST_F(IntakeBroker, SteadyStreamLeavesNothingPending) {
  const int kMessages = 3000;
  const std::vector<std::string> bodies = numbered_bodies(0, kMessages);
  Intake intake(url_);
  intake.start();
  std::thread publisher([&] {
    auto conn = core::AmqpConnection::open(url_);
    auto ch = conn->channel();
    ch->queue_declare("vexa");
    for (int i = 0; i < kMessages; ++i) {
      ch->publish("", "vexa", bodies[static_cast<std::size_t>(i)]);
      if (i % 5 == 4) std::this_thread::sleep_for(5ms);
    }
  });
  const auto rows = intake.rows(kMessages, 60s);
  publisher.join();
  intake.stop();
  std::set<std::string> ids;
  for (const auto& r : rows) ids.insert(r.request_id.get<std::string>());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kMessages));
  for (const auto& l : intake.lines()) EXPECT_EQ(l.find("pending message(s)"), std::string::npos) << l;
}

// The connection lost in the middle of a pass: intake goes on with a new
// one, and every message reaches q_local (the acknowledged ones from what the
// pass held, the others redelivered by the broker; one redelivered after it
// was taken up may come twice).
TEST_F(IntakeBroker, ConnectionLostMidPassLosesNothingAcknowledged) {
  const int kMessages = 6000;
  const std::vector<std::string> bodies = numbered_bodies(0, kMessages);
  publish(url_, "vexa", bodies);
  // About a third of the messages' bytes reach the consumer before the cut.
  testing::CuttingRelay relay(vhost_->address().port, bodies.size() * bodies[0].size() / 3);
  ASSERT_NE(relay.port(), 0);
  testing::BrokerAddress via = vhost_->address();
  via.port = relay.port();
  IntakeOptions o = fast_options();
  o.data_lmt = 500;
  Intake intake(testing::broker_url(via), o);
  intake.start();
  auto rows = intake.rows_with_ids(kMessages, 60s);
  intake.stop();
  EXPECT_TRUE(relay.cut());
  std::set<std::string> ids;
  for (const auto& r : rows) ids.insert(r.request_id.get<std::string>());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kMessages));
  const auto& lines = intake.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("error rabbitmq An error occurred while receiving data from RabbitMQ vexa queue (broker-a)") !=
           std::string::npos;
  }));
}

// A broker of the test's own, restarted in the middle of a run: intake goes
// on, and every message it acknowledged reaches q_local exactly once.
TEST(IntakeRestart, BrokerRestartLosesNothingAcknowledged) {
  const char* ok = std::getenv("TESSEL_BROKER_RESTART_OK");
  if (!ok || std::string(ok) != "1")
    GTEST_SKIP() << "set TESSEL_BROKER_RESTART_OK=1 to restart a broker of the test's own";
  testing::OwnBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.why();
  const std::string url = broker.url();

  Intake intake(url);
  intake.start();
  publish(url, "vexa", numbered_bodies(0, 2000));
  ASSERT_EQ(intake.rows(2000).size(), 2000u);

  ASSERT_TRUE(broker.ctl("stop_app"));
  std::this_thread::sleep_for(2s);  // passes fail meanwhile
  ASSERT_TRUE(broker.ctl("start_app"));
  publish(url, "vexa", numbered_bodies(2000, 2000));

  auto rows = intake.rows(4000, 60s);
  std::set<std::string> ids;
  for (const auto& r : rows) ids.insert(r.request_id.get<std::string>());
  EXPECT_EQ(rows.size(), 4000u);
  EXPECT_EQ(ids.size(), 4000u);
  intake.stop();
  const auto& lines = intake.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("An error occurred in rmq_vexa_receiver (broker-a)") != std::string::npos ||
           l.find("An error occurred while receiving data from RabbitMQ vexa queue (broker-a)") != std::string::npos;
  }));
}

}  // namespace
}  // namespace tessel::ingestor
