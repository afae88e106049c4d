// The service from the settings phase on, against the management-API
// simulator, with the detectors, request intake and the training process
// replaced by recorders.
#include "tessel/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/data/local_copy.h"
#include "core/data/schemas.h"
#include "shared/pyvalues/pyvalue.h"
#include "shared/runtime/interrupt.h"
#include "shared/runtime/nsg.h"
#include "support/mgmt_sim.h"
#include "support/service_run.h"
#include "support/temp_dir.h"
#include "tessel/log_lines.h"

using namespace tessel;
using namespace std::chrono_literals;
using tessel::testing::Line;
using tessel::testing::MgmtSim;
using tessel::testing::parse_log;
using tessel::testing::read_file;
using tessel::testing::TempDir;
using tessel::testing::write_file;

namespace {

const char* const kWarning = "Restart signal received, waiting for service restart";

// The schema-generation host of the test: counts the main loop's passes.
struct PassCounter : WindowDetector {
  std::function<void(int pass, const std::shared_ptr<SharedNamespace>& nsi)> on_pass;
  std::atomic<int> passes{0};
  void dfs_processing(const std::shared_ptr<SharedNamespace>& nsi, RequestTable) override {
    const int n = ++passes;
    if (on_pass) on_pass(n, nsi);
  }
};

struct Consumer {
  std::string url, host, rmq_q;
  bool use_dyn_unlock, ddos_en, bf_en;
  RmqParamList list;
  std::vector<std::string> hosts;
};

Json settings_answer(const std::string& hash, const Json& settings) {
  return Json{{"body", {{"status", "success"}, {"hash", hash}, {"settings", settings}}}};
}
Json hash_answer(const std::string& hash) { return Json{{"body", {{"status", "success"}, {"hash", hash}}}}; }
Json vhosts_answer(const std::string& hash, const Json& hosts) {
  return Json{{"body", {{"status", "success"}, {"hash", hash}, {"vhosts", hosts}}}};
}

// One run of the service against its own simulator. The run ends when
// `done` holds on a pass of the main loop (or after 20 s of passes).
struct SimRun {
  TempDir dir;
  LocalNsg nsg;
  MgmtSim sim;
  svc::RunOptions opts;
  std::string conf;
  std::shared_ptr<PassCounter> oam = std::make_shared<PassCounter>();
  std::shared_ptr<SharedNamespace> nsi;
  std::function<bool(int pass)> done = [](int) { return true; };
  std::function<void(int pass)> each_pass;

  std::mutex mu;
  std::vector<orvik::MlCoreArgs> ml_cores;
  std::vector<Consumer> consumers;
  std::optional<Json> mlm_db_fnames;
  std::vector<std::string> mlm_hosts;

  explicit SimRun(const std::string& extra_ini = "") {
    opts = tessel::testing::service_run_options(dir, sim);
    auto& s = opts.subsystems;
    s.make_oam = [this](int, const core::DetectorContext&) { return oam; };
    const auto started = std::chrono::steady_clock::now();
    oam->on_pass = [this, started](int pass, const std::shared_ptr<SharedNamespace>& ns) {
      {
        std::lock_guard lk(mu);
        nsi = ns;
      }
      if (each_pass) each_pass(pass);
      if (done(pass) || std::chrono::steady_clock::now() - started > 20s) throw Interrupted{};
    };
    s.ml_core = [this](const orvik::MlCoreArgs& a) {
      std::lock_guard lk(mu);
      ml_cores.push_back(a);
    };
    s.dyn_queue_consumer = [this](Nsg&, std::shared_ptr<SharedNamespace>, const ingestor::ConsumerArgs& a,
                                  const LogSink&) {
      std::lock_guard lk(mu);
      consumers.push_back({a.broker.rmq_rconnection_param, a.broker.rmq_rhost, a.broker.tessel_rmq_q,
                           a.broker.use_dyn_unlock, a.route.detectors.ddos, a.route.detectors.bf,
                           a.broker.rmq_rc_param_list, a.route.mlvh_list});
    };
    auto real_mlm = s.make_mlm;
    s.make_mlm = [this, real_mlm](Json db_fnames_dict, std::string models_dir, bool ai_extra,
                                  std::vector<std::string> mlvh_list, std::string mt_fname,
                                  const core::DetectorContext& ctx) {
      {
        std::lock_guard lk(mu);
        mlm_db_fnames = db_fnames_dict;
        mlm_hosts = mlvh_list;
      }
      return real_mlm(db_fnames_dict, models_dir, ai_extra, mlvh_list, mt_fname, ctx);
    };
    conf = dir.file("tessel.conf");
    write_file(conf, "[main]\ndebug = true\napi_key = k1\napi_uri = " + sim.api_base() +
                         "\n[run]\nrmq_host = guest:guest@127.0.0.1:9\n" + extra_ini);
  }

  void run() {
    try {
      svc::tessel_main(nsg, conf, conf, opts);
    } catch (const Interrupted&) {
    }
  }

  std::string ml(const std::string& name) const { return dir.file("ml/" + name); }

  // The log's records once `last` has been written.
  std::vector<Line> log_until(const std::string& last) {
    std::vector<Line> lines;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      lines = parse_log(read_file(dir.file("log/tessel.log")));
      for (const auto& l : lines)
        if (l.message == last) return lines;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "never logged: " << last;
    return lines;
  }

  std::vector<Json> bodies(const std::string& endpoint) const {
    std::vector<Json> out;
    for (const auto& r : sim.requests_to("/vx-api" + endpoint))
      out.push_back(Json::parse(r["body"].get<std::string>()));
    return out;
  }
  std::size_t dataset_requests(const std::string& path) const { return sim.requests_to("/vx" + path).size(); }
};

// `want` occurs in `lines` in this order, other lines between; a message
// ending in "*" matches every message that starts with the text before it.
void expect_in_order(const std::vector<Line>& lines, const std::vector<Line>& want) {
  std::size_t at = 0;
  for (const auto& w : want) {
    const bool prefix = !w.message.empty() && w.message.back() == '*';
    const std::string text = prefix ? w.message.substr(0, w.message.size() - 1) : w.message;
    bool found = false;
    for (; at < lines.size() && !found; ++at) {
      const auto& l = lines[at];
      found = l.level == w.level && (prefix ? l.message.rfind(text, 0) == 0 : l.message == text);
    }
    if (!found) {
      ADD_FAILURE() << "not found in order: " << w;
      return;
    }
  }
}

std::size_t count_level(const std::vector<Line>& lines, const std::string& level) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.level == level;
  return n;
}

}  // namespace

TEST(Service, StartsAgainstTheSimulatorAndRunsTheMainLoop) {
  SimRun r;
  r.sim.set_api_answer("/v2/get_tessel_settings",
                       settings_answer("h1", {{"main__ai_extra", true},
                                              {"ddos__enable", true},
                                              {"ddos__interval", "60"},
                                              {"ddos__wl_ip", {"10.0.0.1"}},
                                              {"brute__enable", true},
                                              {"brute__interval", 0},
                                              {"brute__max_val", 5},
                                              {"brute__latest_only", true},
                                              {"schemix__vhosts_list", {"Shop.Example", "api.example"}}}));
  r.sim.set_api_answer("/get_tessel_settings_hash", hash_answer("h1"));
  r.sim.set_api_answer("/v2/get_vhosts_list", vhosts_answer("v1", {"a.com", "b.com", "a.com"}));
  // Runs until the sender has delivered the start-up events.
  r.done = [&](int pass) {
    if (pass < 3) return false;
    for (const auto& b : r.bodies("/set_event"))
      for (const auto& e : b["events"])
        if (e["message"] == "ML attack detection module is running") return true;
    return false;
  };
  r.run();
  EXPECT_FALSE(r.nsg.restart_signal());
  ASSERT_GE(r.oam->passes, 3);

  const auto lines = r.log_until("Queue q_mt_api size: 0");
  const std::string ml = r.dir.file("ml");
  std::vector<Line> want = {
      {"INFO", "START"},
      {"INFO", "Configuration file: " + r.conf},
      {"INFO", "Reading configuration"},
      {"DEBUG", "PID: None"},
      {"INFO", "Corvane WAF API Base URL: " + r.sim.api_base()},
      {"INFO", "Maximum training dataset size: 800000 request(s)"},
      {"INFO", "Attack detection by Corvane AI TESSEL is activated"},
      {"WARNING", "An incorrect interval is set in DDoS attack detection module: 60, the value will be used: 120"},
      {"INFO", "DDoS detection interval: 120 sec."},
      {"INFO", "BF detection interval/max_val values: 0/5"},
      {"INFO", "Schemix schema generation is activated for vhost: shop.example, api.example"},
      {"INFO", "Event Collector is activated"},
      {"INFO", "BF attack detection module is running"},
      {"INFO", "DDoS attack detection module is running"},
      {"DEBUG", "q_attack_bd_processing is running (PID: *"},
      {"DEBUG", "dyn_queue_consumer is running (PID: *"},
      {"DEBUG", "rmq_log_and_api_processing is running (PID: *"},
      {"DEBUG", "rmq_stats_processing is running (PID: *"},
  };
  for (const std::string host : {"a.com", "b.com"}) {
    want.push_back({"INFO", "Training period for virtual host " + host + ": 4 day(s)"});
    want.push_back({"DEBUG", "Training conditions for virtual host " + host +
                                 ": behavior model files are missing (less than 2); training_ts: *"});
    want.push_back({"INFO", "Using SQLite file for virtual host " + host + ": " + ml + "/" + host + "_*"});
    want.push_back({"DEBUG", "ml_core is running (PID: *"});
  }
  want.push_back({"INFO", "ML attack detection module is running"});
  for (int pass = 0; pass < 2; ++pass)
    for (const char* q :
         {"q_aad", "q_api", "q_attack_api", "q_attack_bd", "q_ec", "q_geoip", "q_local", "q_log", "q_mt_api"})
      want.push_back({"DEBUG", std::string("Queue ") + q + " size: *"});
  expect_in_order(lines, want);
  EXPECT_EQ(count_level(lines, "ERROR"), 0u);
  EXPECT_EQ(count_level(lines, "CRITICAL"), 0u);
  for (const auto& l : lines) EXPECT_NE(l.message.rfind("Queue q_stats", 0), 0u);

  // The settings as applied to the shared namespace.
  auto& nsi = *r.nsi;
  EXPECT_EQ(nsi.get<Json>("ddos_interval"), 120);
  EXPECT_EQ(nsi.get<Json>("ddos_wl_ip_list"), Json({"10.0.0.1"}));
  EXPECT_EQ(nsi.get<Json>("bf_interval"), 0);
  EXPECT_EQ(nsi.get<Json>("bf_max_val"), 5);
  EXPECT_EQ(nsi.get<Json>("bf_latest_only"), true);
  EXPECT_EQ(nsi.get<Json>("bf_send_possible"), false);
  EXPECT_EQ(nsi.get<Json>("bf_dfs_schema"), core::bf_df_tpl());
  EXPECT_EQ(nsi.get<Json>("schemix_vhosts_list"), Json({"shop.example", "api.example"}));

  // Request intake, the training processes and the classification host.
  std::lock_guard lk(r.mu);
  ASSERT_EQ(r.consumers.size(), 1u);
  const auto& c = r.consumers[0];
  EXPECT_EQ(c.url, "amqp://guest:guest@127.0.0.1:9/%2F?blocked_connection_timeout=30");
  EXPECT_EQ(c.host, "127.0.0.1:9");
  EXPECT_EQ(c.rmq_q, "tessel");
  EXPECT_TRUE(c.use_dyn_unlock && c.ddos_en && c.bf_en);
  EXPECT_EQ(c.list.size(), 1u);
  EXPECT_EQ(c.hosts, (std::vector<std::string>{"a.com", "b.com"}));
  ASSERT_EQ(r.ml_cores.size(), 2u);  // the host listed twice runs once
  EXPECT_EQ(r.mlm_hosts, (std::vector<std::string>{"a.com", "b.com"}));
  ASSERT_TRUE(r.mlm_db_fnames);
  EXPECT_EQ(r.mlm_db_fnames->size(), 2u);

  // Events reach "/set_event" with the instance's identity, in order.
  const std::string uuid = read_file(r.dir.file("ml/instance_id"));
  std::vector<std::string> messages;
  for (const auto& b : r.bodies("/set_event")) {
    EXPECT_EQ(b["key"], "k1");
    EXPECT_EQ(b["uuid"].get<std::string>() + "\n", uuid);
    for (const auto& e : b["events"]) messages.push_back(e["message"]);
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "START");
  auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  EXPECT_LT(at("Event Collector is activated"), at("ML attack detection module is running"));
  EXPECT_LT(at("ML attack detection module is running"), static_cast<long>(messages.size()));
}

// Each fatal stop from the settings phase to the detectors: the last lines
// of the log, the restart flag, and no main loop.
TEST(Service, FatalStopsOfTheSettingsAndDetectorPhases) {
  struct Case {
    const char* name;
    std::function<void(svc::Subsystems&)> inject;
    Json hosts;
    std::vector<Line> tail;
    bool forwarder_started;
  };
  auto boom = [](auto&&...) -> WindowDetectorPtr { throw std::runtime_error("boom"); };
  const Line warn{"WARNING", kWarning};
  const std::vector<Case> cases = {
      {"schema-generation lists raise inside the settings guard",
       [](svc::Subsystems& s) {
         s.schemix_settings_get = [](auto&&...) -> std::tuple<Json, Json, Json> { throw std::runtime_error("boom"); };
       },
       Json::array(),
       {{"INFO", "Schemix schema generation is activated for vhost: shop.example"},
        {"CRITICAL", "Corvane AI TESSEL settings is not correct: boom"},
        warn},
       false},
      {"BFM raises",
       [&](svc::Subsystems& s) { s.make_bfm = boom; },
       Json::array(),
       {{"INFO", "Event Collector is activated"},
        {"CRITICAL", "An error occurred while starting BF attack detection module: boom"},
        warn},
       false},
      {"DDoSM raises",
       [&](svc::Subsystems& s) { s.make_ddosm = boom; },
       Json::array(),
       {{"INFO", "BF attack detection module is running"},
        {"CRITICAL", "An error occurred while starting DDoS attack detection module: boom"},
        warn},
       false},
      {"OAM raises",
       [&](svc::Subsystems& s) { s.make_oam = boom; },
       Json::array(),
       {{"CRITICAL", "An error occurred while starting Schemix schema generator module: boom"}, warn},
       true},
      {"models received at start-up",
       [](svc::Subsystems& s) { s.tessel_models_receiver = [](auto&&...) { return true; }; },
       Json({"a.com"}),
       {{"DEBUG", "q_attack_bd_processing is running (PID: *"},
        {"DEBUG", "The exported FP data modified: current: none, previous: *"},
        warn},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRun r;
    r.sim.set_api_answer(
        "/v2/get_tessel_settings",
        settings_answer("h1",
                        {{"ddos__enable", true}, {"brute__enable", true}, {"schemix__vhosts_list", {"shop.example"}}}));
    r.sim.set_api_answer("/v2/get_vhosts_list", vhosts_answer("v1", c.hosts));
    c.inject(r.opts.subsystems);
    r.run();
    EXPECT_TRUE(r.nsg.restart_signal());
    EXPECT_EQ(r.oam->passes, 0);
    const auto lines = r.log_until(kWarning);
    ASSERT_GE(lines.size(), c.tail.size());
    const std::vector<Line> tail(lines.end() - static_cast<long>(c.tail.size()), lines.end());
    expect_in_order(tail, c.tail);
    bool forwarder = false;
    for (const auto& l : lines) forwarder |= l.message.rfind("q_attack_bd_processing is running", 0) == 0;
    EXPECT_EQ(forwarder, c.forwarder_started);
  }
}

// Without protected hosts the models are not asked for: the same answer that
// restarts above lets the service run.
TEST(Service, ModelsAreNotAskedForWithoutProtectedHosts) {
  SimRun r;
  bool asked = false;
  r.opts.subsystems.tessel_models_receiver = [&](auto&&...) { return asked = true; };
  r.run();
  EXPECT_FALSE(asked);
  EXPECT_FALSE(r.nsg.restart_signal());
  EXPECT_EQ(r.oam->passes, 1);
  std::lock_guard lk(r.mu);
  EXPECT_TRUE(r.ml_cores.empty());
  EXPECT_FALSE(r.mlm_db_fnames);
}

// With both detectors off the shared namespace keeps its start values: the
// 21 attributes, in their order, as the workers read them.
TEST(Service, NamespaceKeepsItsStartValuesWithTheDetectorsOff) {
  SimRun r;
  r.run();
  ASSERT_EQ(r.oam->passes, 1);
  const Json empty = Json::array();
  const std::vector<std::pair<std::string, Json>> want = {
      {"b64wl", empty},
      {"rmq_vexa_dir", r.ml("tmp/rmq/")},
      {"tessel_b64wl_db", r.ml("db/b64wl.db")},
      {"ddos_wl_ip_list", empty},
      {"ddos_wl_url_list", empty},
      {"ddos_latest_only", false},
      {"ddos_send_possible", false},
      {"ddos_interval", 120},
      {"bf_wl_ip_list", empty},
      {"bf_wl_host_list", empty},
      {"bf_latest_only", false},
      {"bf_send_possible", false},
      {"bf_max_val", 10},
      {"bf_interval", 30},
      {"bf_dfs_schema", core::bf_df_tpl()},
      {"brute_dfs_schema", core::brute_df_tpl()},
      {"flood_dfs_schema", core::brute_df_tpl()},
      {"schemix_url", empty},
      {"schemix_vhosts_list", empty},
      {"schemix_schemas_list", empty},
      {"schemix_exclude_paths", empty},
  };
  std::lock_guard lk(r.mu);
  ASSERT_TRUE(r.nsi);
  std::vector<std::string> names;
  for (const auto& [name, value] : want) {
    names.push_back(name);
    EXPECT_EQ(r.nsi->get<Json>(name), value) << name;
  }
  EXPECT_EQ(r.nsi->names(), names);
}

// What the training state, the model files and the staging files decide for
// each host.
TEST(Service, PerHostTrainingDecisions) {
  struct Host {
    std::string name;
    std::optional<bool> complete;
    Json days;
    std::vector<std::string> files;  // in the model directory
    // expected
    std::string db_fname;  // "" none, "new" a new name, else the file
    bool debug_line;
    std::string days_text;
    double period;
    bool period_error;
  };
  const double day = 24 * 60 * 60;
  const std::vector<Host> hosts = {
      {"nc2", false, 4, {"nc2_rf.ml", "nc2_vect.ml"}, "new", false, "4", 4 * day, false},
      {"c0", true, 7, {}, "new", true, "7", 7 * day, false},
      {"c1", true, 4, {"c1_rf.ml"}, "new", true, "4", 4 * day, false},
      {"c2", true, 0.5, {"c2_rf.ml", "c2_vect.ml"}, "", false, "4", 4 * day, true},
      {"n2", std::nullopt, 4, {"n2_rf.ml", "n2_vect.ml"}, "", false, "4", 4 * day, false},
      {"nx", std::nullopt, -3, {"nx_99.db", "nx_123.db"}, "nx_123.db", true, "4", 4 * day, true},
      {"dfloat", true, 7.0, {"dfloat_rf.ml", "dfloat_vect.ml"}, "", false, "7.0", 7 * day, false},
      // no carry-over from the host before; only numbers count as days
      {"dzero", true, 0, {"dzero_rf.ml", "dzero_vect.ml"}, "", false, "4", 4 * day, false},
      {"dtext", true, "7", {"dtext_rf.ml", "dtext_vect.ml"}, "", false, "4", 4 * day, false},
      {"dbool", true, true, {"dbool_rf.ml", "dbool_vect.ml"}, "", false, "4", 4 * day, false},
      // a host's files are its own: "a.com" neither counts nor reuses those of "a.com.cn"
      {"a.com", std::nullopt, 4, {}, "new", true, "4", 4 * day, false},
      {"a.com.cn",
       std::nullopt,
       4,
       {"a.com.cn_rf.ml", "a.com.cn_vect.ml", "a.com.cn_5.db"},
       "",
       false,
       "4",
       4 * day,
       false},
  };
  SimRun r;
  const std::int64_t now = 1700000000;
  r.opts.clock = [] { return now; };
  Json listed = Json::array();
  for (const auto& h : hosts) {
    listed.push_back(h.name);
    for (const auto& f : h.files) write_file(r.ml(f), "x");
  }
  r.sim.set_api_answer("/v2/get_vhosts_list", vhosts_answer("v1", listed));
  std::vector<std::string> asked;
  r.opts.subsystems.get_training_status = [&](const std::string& url, const std::string& vhost, std::int64_t dflt,
                                              const core::ApiContext& api, const LogSink&) {
    EXPECT_EQ(url, r.sim.api_url("/v2/get_training_uri"));
    EXPECT_EQ(api.key, "k1");
    EXPECT_EQ(dflt, 4);
    asked.push_back(vhost);
    for (const auto& h : hosts)
      if (h.name == vhost) return std::make_pair(h.complete, h.days);
    return std::make_pair(std::optional<bool>(), Json(dflt));
  };
  r.run();

  const auto lines = r.log_until("ML attack detection module is running");
  std::lock_guard lk(r.mu);
  ASSERT_EQ(r.ml_cores.size(), hosts.size());
  EXPECT_EQ(asked.size(), hosts.size());
  // each host's ml_core runs in its own thread: put the calls back in host order
  auto place = [&](const orvik::MlCoreArgs& a) {
    return std::find_if(hosts.begin(), hosts.end(), [&](const Host& h) { return h.name == a.ml_vhost; }) -
           hosts.begin();
  };
  std::stable_sort(r.ml_cores.begin(), r.ml_cores.end(),
                   [&](const auto& x, const auto& y) { return place(x) < place(y); });
  Json dict = Json::object();
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const auto& h = hosts[i];
    const auto& a = r.ml_cores[i];
    SCOPED_TRACE(h.name);
    EXPECT_EQ(a.ml_vhost, h.name);
    EXPECT_EQ(a.vhost, h.name);
    EXPECT_EQ(a.ml_fnames, r.ml(h.name + "*.ml"));
    EXPECT_EQ(a.db_fnames, r.ml(h.name + "*.db"));
    EXPECT_EQ(a.training_period, h.period);
    EXPECT_EQ(py_str(a.training_period_days), h.days_text);
    EXPECT_EQ(a.training_period_days_default, 4);
    EXPECT_EQ(a.training_lock, r.ml_cores[0].training_lock);
    EXPECT_EQ(a.db_processing_lock.size(), i + 1);  // this host's lock and those before it
    EXPECT_TRUE(a.db_processing_lock.count(h.name));
    std::optional<std::string> want;
    if (h.db_fname == "new") {
      want = r.ml(h.name + "_" + std::to_string(now) + ".db");
    } else if (!h.db_fname.empty()) {
      want = r.ml(h.db_fname);
    }
    EXPECT_EQ(a.db_fname, want);
    if (want) dict[h.name] = *want;

    std::vector<Line> expected;
    if (h.period_error) {
      expected.push_back({"ERROR", "The training period for virtual host " + h.name +
                                       " cannot be less than 1 day, use the default "
                                       "value: 4"});
    }
    expected.push_back({"INFO", "Training period for virtual host " + h.name + ": " + h.days_text + " day(s)"});
    if (h.debug_line) {
      expected.push_back(
          {"DEBUG", "Training conditions for virtual host " + h.name +
                        ": behavior model files are missing (less than 2); training_ts: " + std::to_string(now) + ";"});
    }
    if (want) expected.push_back({"INFO", "Using SQLite file for virtual host " + h.name + ": " + *want});
    expected.push_back({"DEBUG", "ml_core is running (PID: *"});
    // the host's own lines, between its training-state request and the next host's
    std::vector<Line> own;
    bool in = false;
    for (const auto& l : lines) {
      if (l.message == "Training period for virtual host " + h.name + ": " + h.days_text + " day(s)" ||
          l.message.rfind("The training period for virtual host " + h.name + " ", 0) == 0)
        in = true;
      if (!in) continue;
      own.push_back(l);
      if (l.message.rfind("ml_core is running", 0) == 0) break;
    }
    ASSERT_EQ(own.size(), expected.size());
    expect_in_order(own, expected);
  }
  EXPECT_EQ(*r.mlm_db_fnames, dict);
}

// The hourly refresh needs more than 3600 seconds; an error ends the pass
// with one line and the loop goes on.
TEST(Service, MainLoopRefreshAndErrorLine) {
  SimRun r;
  const std::int64_t base = 1700000000;
  std::atomic<std::int64_t> clock{base};
  std::atomic<bool> fail{false};
  r.opts.clock = [&] {
    if (fail.exchange(false)) throw std::runtime_error("clock stopped");
    return clock.load();
  };
  r.opts.before_phase = [&](int phase) {
    if (phase == 16) clock = base + 3600;
  };
  const std::string b64wl = "/ml/dataset/get_b64wl_uri";
  std::vector<std::size_t> seen;
  r.each_pass = [&](int pass) {
    seen.push_back(r.dataset_requests(b64wl));
    if (pass == 1) clock = base + 3601;
    if (pass == 2) fail = true;
  };
  r.done = [](int pass) { return pass == 3; };
  r.run();
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 2}));
  const auto lines = r.log_until("An error occurred in main module while processing the data: clock stopped");
  std::size_t errors = 0;
  for (const auto& l : lines) errors += l.message.rfind("An error occurred in main module", 0) == 0;
  EXPECT_EQ(errors, 1u);
}

// The settings-update thread: settings that change at run time reach the
// namespace; other changes, another host list and new models restart.
TEST(Service, SettingsThreadAppliesOrRestarts) {
  struct Case {
    const char* name;
    std::function<void(SimRun&, std::atomic<bool>& models)> change;
    bool restart;
    std::string line;
  };
  const Json base = {{"ddos__enable", true}, {"ddos__interval", 60}, {"brute__enable", true}};
  const std::vector<Case> cases = {
      {"a setting applied at run time",
       [&](SimRun& r, std::atomic<bool>&) {
         Json s = base;
         s["ddos__interval"] = 90;
         r.sim.set_api_answer("/v2/get_tessel_settings", settings_answer("h2", s));
         r.sim.set_api_answer("/get_tessel_settings_hash", hash_answer("h2"));
       },
       false, "DDoS detection interval: 90 sec."},
      {"a setting applied at run time, the keys in another order",
       [&](SimRun& r, std::atomic<bool>&) {
         const Json s = {{"brute__enable", true}, {"ddos__interval", 90}, {"ddos__enable", true}};
         r.sim.set_api_answer("/v2/get_tessel_settings", settings_answer("h2", s));
         r.sim.set_api_answer("/get_tessel_settings_hash", hash_answer("h2"));
       },
       false, "DDoS detection interval: 90 sec."},
      {"a detector switched off",
       [&](SimRun& r, std::atomic<bool>&) {
         Json s = base;
         s["ddos__enable"] = false;
         r.sim.set_api_answer("/v2/get_tessel_settings", settings_answer("h2", s));
         r.sim.set_api_answer("/get_tessel_settings_hash", hash_answer("h2"));
       },
       true, "Corvane AI TESSEL settings changed, the service will be restarted"},
      {"another host list",
       [](SimRun& r, std::atomic<bool>&) {
         r.sim.set_api_answer("/v2/get_vhosts_list", vhosts_answer("v2", {"a.com", "b.com"}));
       },
       true, "The list of virtual hosts changed, the service will be restarted"},
      {"models received", [](SimRun&, std::atomic<bool>& models) { models = true; }, true,
       "Models changed, the service will be restarted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRun r;
    r.opts.settings_period = 20ms;
    r.sim.set_api_answer("/v2/get_tessel_settings", settings_answer("h1", base));
    r.sim.set_api_answer("/get_tessel_settings_hash", hash_answer("h1"));
    r.sim.set_api_answer("/v2/get_vhosts_list", vhosts_answer("v1", {"a.com"}));
    // The brute-force host reports a confirmed attacker.
    auto real_bfm = r.opts.subsystems.make_bfm;
    r.opts.subsystems.make_bfm = [real_bfm](const core::DetectorContext& ctx) {
      ctx.queues.q_aad->put({{"192.0.2.7", kBruteForce, "brute force"}, {"192.0.2.7", kBruteForce, "brute force"}});
      return real_bfm(ctx);
    };
    std::atomic<bool> models{false};
    r.opts.subsystems.tessel_models_receiver = [&](auto&&...) { return models.load(); };
    bool changed = false;
    r.each_pass = [&](int) {
      if (!changed) c.change(r, models);
      changed = true;
    };
    r.done = [&](int) {
      if (c.restart) return r.nsg.restart_signal();
      return r.nsi->get<Json>("ddos_interval") == 90 && !r.sim.requests_to("/vx-api/v1/set_agent_monitoring").empty();
    };
    r.run();
    EXPECT_EQ(r.nsg.restart_signal(), c.restart);
    const auto lines = r.log_until(c.line);
    expect_in_order(lines, {{"INFO", "Confirmed attacker 192.0.2.7: brute force"}});
    std::size_t attacker_lines = 0;
    for (const auto& l : lines) attacker_lines += l.message.rfind("Confirmed attacker", 0) == 0;
    EXPECT_EQ(attacker_lines, 1u);
    if (!c.restart) {
      expect_in_order(lines, {{"INFO", "Corvane AI TESSEL settings updated"}, {"INFO", c.line}});
      const auto presence = r.bodies("/v1/set_agent_monitoring");
      ASSERT_FALSE(presence.empty());
      EXPECT_EQ(presence[0]["key"], "k1");
      EXPECT_EQ(presence[0]["uuid"].get<std::string>() + "\n", read_file(r.dir.file("ml/instance_id")));
      EXPECT_TRUE(presence[0]["timestamp"].is_number_integer());
    }
  }
}

// A start that got the new settings hash but not the settings: the settings
// thread fetches them once the management API serves them.
TEST(Service, SettingsThreadFetchesSettingsTheStartMissed) {
  SimRun r;
  r.opts.settings_period = 20ms;
  std::filesystem::create_directories(r.ml("db"));
  core::detail::save_local_copy(r.ml("db/settings.db"), "tessel-settings", "h1", "settings",
                                Json{{"ddos__enable", true}, {"ddos__interval", 60}});
  r.sim.set_api_answer("/get_tessel_settings_hash", hash_answer("h2"));
  r.sim.set_api_answer("/v2/get_tessel_settings", Json{{"status_code", 500}, {"body_text", "busy"}});
  bool served = false;
  r.each_pass = [&](int) {
    if (!served)
      r.sim.set_api_answer("/v2/get_tessel_settings",
                           settings_answer("h2", {{"ddos__enable", true}, {"ddos__interval", 90}}));
    served = true;
  };
  r.done = [&](int) { return r.nsi->get<Json>("ddos_interval") == 90; };
  r.run();
  EXPECT_EQ(r.nsi->get<Json>("ddos_interval"), 90);
  EXPECT_FALSE(r.nsg.restart_signal());
  r.log_until("Corvane AI TESSEL settings updated");
}

// With the management API down the service starts from the settings it
// stored on the last start.
TEST(Service, StartsFromStoredSettingsWhenTheApiIsDown) {
  SimRun first;
  first.sim.set_api_answer("/v2/get_tessel_settings",
                           settings_answer("h1", {{"ddos__enable", true}, {"ddos__interval", 60}}));
  first.sim.set_api_answer("/v2/get_vhosts_list", vhosts_answer("v1", {"a.com"}));
  first.run();
  ASSERT_EQ(first.oam->passes, 1);

  SimRun second;
  second.opts.log_root = first.opts.log_root;
  second.opts.models_root = first.opts.models_root;
  second.conf = first.conf;
  write_file(second.conf, "[main]\napi_uri = http://127.0.0.1:9\n[run]\nrmq_host = guest:guest@127.0.0.1:9\n");
  second.run();
  EXPECT_EQ(second.oam->passes, 1);
  EXPECT_FALSE(second.nsg.restart_signal());
  auto lines = first.log_until("Event Collector is activated");
  // the second start's lines follow the second "START"
  std::size_t start = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].message == "START") start = i;
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(start));
  expect_in_order(lines, {{"ERROR",
                           "An error occurred while receiving data from "
                           "http://127.0.0.1:9/vx-api/get_tessel_settings_hash: ConnectionError: *"},
                          {"ERROR",
                           "An error occurred while receiving data from "
                           "http://127.0.0.1:9/vx-api/v2/get_tessel_settings: ConnectionError: *"},
                          {"INFO", "DDoS detection interval: 60 sec."},
                          {"INFO", "Event Collector is activated"},
                          {"INFO", "ML attack detection module is running"}});
  std::lock_guard lk(second.mu);
  ASSERT_EQ(second.ml_cores.size(), 1u);
  EXPECT_EQ(second.ml_cores[0].ml_vhost, "a.com");
}
