// Intake throughput, side by side in one run:
//   1. normalisation alone on one core (messages already parsed, as the
//      consumer hands them over);
//   2. end to end from a queue filled in advance: the same number of
//      messages through (a) a bare rabbitmq-c consumer that only
//      acknowledges, in groups and with the read pause as intake does (the
//      floor intake is measured against), (a') the same acknowledging each
//      message with its own write and never pausing, (b) a pika consumer
//      that runs json.loads and acknowledges, and (c) request intake, until
//      the last request table is on q_local.
//
//   bench_intake [--messages N] [--rounds R] [--input FILE] [--url URL]
//                [--only PART] [--read-pause MICROSECONDS]
//
// --read-pause sets intake's IntakeOptions::read_pause (default: the
// service's).
// The input is WAF request messages, one JSON object a line (by default made
// from the CSIC 2010 normal traffic with tools/replay/csic_to_waf.py into the
// build directory). The broker runs in a virtual host of its own when
// TESSEL_RMQCTL names rabbitmqctl.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/data/request_data.h"
#include "core/net/amqp.h"
#include "ingestor/ingestor.h"
#include "shared/pyvalues/base64.h"
#include "shared/pyvalues/pyjson.h"
#include "shared/runtime/allocator.h"

using namespace tessel;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Args {
  std::size_t messages = 100000;
  int rounds = 1;
  std::string input;
  std::string url;
  std::uint16_t prefetch = ingestor::IntakeOptions{}.prefetch;
  std::string only;  // "bare", "bare_each", "pika", "intake" or "normalisation": that part alone
  std::chrono::microseconds read_pause = ingestor::IntakeOptions{}.read_pause;
};

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// CPU time of the calling thread: the one-core figures do not depend on
// what else the machine runs.
double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds (user, system) of this process, or of its waited-for children.
struct Cpu {
  double user = 0, sys = 0;
  static Cpu of(int who) {
    rusage ru{};
    ::getrusage(who, &ru);
    auto sec = [](const timeval& tv) {
      return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    return {sec(ru.ru_utime), sec(ru.ru_stime)};
  }
  Cpu operator-(const Cpu& o) const { return {user - o.user, sys - o.sys}; }
  double total() const { return user + sys; }
};

// One drain: its wall time and the CPU it took.
struct Drain {
  double wall = 0;
  Cpu cpu;
};

// Measures f (which returns its wall time) with the CPU of `who`.
template <typename F>
Drain measured(int who, F&& f) {
  const Cpu c0 = Cpu::of(who);
  const double wall = f();
  return {wall, Cpu::of(who) - c0};
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(std::move(line));
  return out;
}

// Messages of about 1 KB when the reference data is not there.
std::vector<std::string> synthetic(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    Json m = Json::object();
    m["request_id"] = "r" + std::to_string(i);
    m["vhost"] = "shop.example";
    m["ip"] = "10.0." + std::to_string(i % 250) + ".1";
    m["port"] = 443;
    m["lm"] = 0;
    m["blocked"] = 0;
    m["mz"] = "";
    m["timestamp"] = 1700000000 + static_cast<int>(i / 100);
    m["method"] = "POST";
    m["status_code"] = 200;
    m["url"] = base64_encode("/shop/cart/add.jsp");
    m["args"] = base64_encode("id=" + std::to_string(i) + "&name=Vino+Rioja&price=100&qty=5");
    m["cookie"] = base64_encode("JSESSIONID=933185092E0B668B90676E0A2B0767AF");
    m["ua"] = base64_encode("Mozilla/5.0 (compatible; Konqueror/3.5; Linux) KHTML/3.5.8 (like Gecko)");
    m["referer"] = base64_encode("https://shop.example/shop/cart.jsp");
    m["other_headers"] = base64_encode(
        "Pragma: no-cache\r\nAccept: text/xml,application/xml,text/html;q=0.9,*/*;q=0.5\r\nAccept-Language: "
        "en\r\nHost: shop.example\r\nContent-Type: application/x-www-form-urlencoded\r\nConnection: close");
    m["body"] = base64_encode("id=3&nombre=Vino+Rioja&precio=100&cantidad=55&B1=A%F1adir+al+carrito");
    out.push_back(m.dump());
  }
  return out;
}

std::vector<std::string> load_input(Args& a) {
  if (a.input.empty()) {
    const char* env = std::getenv("TESSEL_DATA_DIR");
    const std::string csic =
        std::string(env && *env ? env : TESSEL_DATA_DIR) + "/csic2010/normalTrafficTraining.txt.gz";
    const std::string made = std::string(TESSEL_BINARY_DIR) + "/bench/intake/csic.jsonl";
    if (std::filesystem::exists(made)) {
      a.input = made;
    } else if (std::filesystem::exists(csic) && run("/usr/bin/python3 " + std::string(TESSEL_SOURCE_DIR) +
                                                    "/tools/replay/csic_to_waf.py " + csic + " -o " + made)) {
      a.input = made;
    }
  }
  if (a.input.empty()) {
    std::printf("input: synthetic messages (no reference data)\n");
    return synthetic(10000);
  }
  std::printf("input: %s\n", a.input.c_str());
  return read_lines(a.input);
}

// A virtual host of the run's own, when rabbitmqctl is at hand.
struct Vhost {
  std::string name;
  std::string ctl;
  explicit Vhost(const std::string& base_url, std::string& url) {
    const char* c = std::getenv("TESSEL_RMQCTL");
    if (!c || !*c) return;
    ctl = c;
    name = "tessel-bench-" + std::to_string(::getpid());
    if (!run(ctl + " add_vhost " + name + " >/dev/null 2>&1") ||
        !run(ctl + " set_permissions -p " + name + " guest '.*' '.*' '.*' >/dev/null 2>&1")) {
      name.clear();
      return;
    }
    url = base_url.substr(0, base_url.rfind('/') + 1) + name;
  }
  ~Vhost() {
    if (!name.empty()) run(ctl + " delete_vhost " + name + " >/dev/null 2>&1");
  }
};

// Fills "vexa" with n messages and waits until the queue counts them.
void fill(const std::string& url, const std::vector<std::string>& lines, std::size_t n) {
  auto conn = core::AmqpConnection::open(url);
  auto ch = conn->channel();
  ch->queue_declare("vexa");
  for (std::size_t i = 0; i < n; ++i) ch->publish("", "vexa", lines[i % lines.size()]);
  for (int i = 0; i < 6000 && ch->queue_declare("vexa") < n; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);  // the broker settles before the clock starts
}

// The bare consumer. Grouped: as intake, one acknowledgement for each
// quarter of the prefetch (the rest at the end) and the read pause before
// reads of a socket that holds little; otherwise one acknowledgement for
// each message and no pause.
double bare_drain(const std::string& url, std::size_t n, std::uint16_t prefetch, bool grouped,
                  std::chrono::microseconds read_pause) {
  const auto t0 = clock_type::now();
  auto conn = core::AmqpConnection::open(url);
  auto ch = conn->channel();
  ch->queue_declare("vexa");
  const auto in_flight = static_cast<std::uint16_t>(std::min<std::size_t>(prefetch == 0 ? 1 : prefetch, n));
  const std::uint64_t group = grouped ? std::max(1, in_flight / 4) : 1;
  ch->qos(in_flight);
  ch->consume("vexa");
  if (grouped) ch->set_read_pause(read_pause);
  core::AmqpMessage m;
  std::uint64_t kept = 0, acked = 0;
  for (std::size_t got = 0; got < n;) {
    if (!ch->next(m, 10s)) throw std::runtime_error("the bare drain stalled");
    kept = m.delivery_tag;
    if (kept - acked >= group) {
      ch->ack(kept, grouped);
      acked = kept;
    }
    ++got;
  }
  if (kept > acked) ch->ack(kept, true);
  const double s = seconds_since(t0);
  ch->cancel();
  return s;
}

double pika_drain(const std::string& url, std::size_t n, std::uint16_t prefetch) {
  const std::string out = std::string(TESSEL_BINARY_DIR) + "/bench/intake/pika.out";
  const std::string cmd = "/usr/bin/python3 " + std::string(TESSEL_SOURCE_DIR) + "/bench/intake/pika_drain.py '" + url +
                          "' vexa " + std::to_string(n) + " " + std::to_string(prefetch) + " > " + out;
  if (!run(cmd)) throw std::runtime_error("the pika consumer failed (python3-pika installed?)");
  std::ifstream in(out);
  double s = 0;
  in >> s;
  return s;
}

double intake_drain(const std::string& url, std::size_t n, std::chrono::microseconds read_pause) {
  LocalNsg nsg;
  const std::string spool = std::string(TESSEL_BINARY_DIR) + "/bench/intake/spool";
  std::filesystem::create_directories(spool);
  auto nsi = std::make_shared<SharedNamespace>();
  nsi->set("rmq_vexa_dir", Json(spool));
  nsi->set("tessel_b64wl_db", Json(spool + "/b64wl.db"));
  for (const char* name : {"schemix_vhosts_list", "bf_wl_ip_list", "bf_wl_host_list", "ddos_wl_ip_list",
                           "ddos_wl_url_list", "bf_dfs_schema", "brute_dfs_schema", "flood_dfs_schema"}) {
    nsi->set(name, Json::array());
  }
  auto q_local = std::make_shared<LocalQueue>();
  auto q_ec = std::make_shared<EventQueue>();
  auto q_api = std::make_shared<EventQueue>();
  auto q_stats = std::make_shared<EventQueue>();
  ingestor::IntakeOptions opts;
  opts.restart_wait = 3s;
  opts.read_pause = read_pause;
  const auto t0 = clock_type::now();
  auto sup = Child::start("dyn_queue_consumer", [&] {
    const ingestor::ConsumerArgs args{
        .broker = {.rmq_rconnection_param = url,
                   .rmq_rhost = "bench",
                   .tessel_rmq_q = "tessel",
                   .rmq_rc_param_list = {{url, "bench"}},
                   .use_dyn_unlock = true},
        .route = {.q_local = q_local, .detectors = {.ddos = true}, .mlvh_list = {"localhost"}},
        .q_stats = q_stats,
        .q_api = q_api};
    ingestor::dyn_queue_consumer(
        nsg, nsi, args, LogSink{q_ec, std::make_shared<Logger>("bench"), std::getenv("BENCH_INTAKE_EVENTS") != nullptr},
        opts);
  });
  std::size_t rows = 0;
  double s = 0;
  while (rows < n) {
    auto b = q_local->get(30s);
    if (!b) throw std::runtime_error("intake stalled after " + std::to_string(rows) + " rows");
    rows += b->table.size();
    s = seconds_since(t0);
    if (std::getenv("BENCH_INTAKE_EVENTS")) std::printf("  %.3f s: table of %zu rows\n", s, b->table.size());
  }
  nsg.set_restart_signal(true);
  sup->join(60s);
  for (auto& ev : q_ec->drain()) {
    if (ev.value("level", "") == "error" || std::getenv("BENCH_INTAKE_EVENTS"))
      std::printf("  intake %s: %s\n", ev.value("level", "").c_str(), ev.value("message", "").c_str());
  }
  return s;
}

void normalisation_alone(const std::vector<std::string>& lines, std::size_t target) {
  std::vector<Json> msgs;
  for (const auto& l : lines) msgs.push_back(json_loads_bytes(l));
  core::B64Whitelist wl;
  auto q_ec_ptr = std::make_shared<EventQueue>();
  auto log_ptr = std::make_shared<Logger>("bench");
  const LogSink sink{q_ec_ptr, log_ptr, false};
  std::size_t done = 0, built = 0;
  double s = 0;
  while (done < target) {
    // The normaliser owns its messages: copies are made outside the clock.
    std::vector<Json> batch(msgs.begin(), msgs.begin() + std::min(msgs.size(), target - done));
    const double t0 = thread_cpu_seconds();
    for (auto& m : batch) {
      if (auto r = ingestor::request_record_from_message(std::move(m), wl, sink)) ++built;
    }
    s += thread_cpu_seconds() - t0;
    done += batch.size();
  }
  std::size_t parsed = 0;
  const double t1 = thread_cpu_seconds();
  for (std::size_t i = 0; i < target; ++i) parsed += json_loads_bytes(lines[i % lines.size()]).size();
  const double ps = thread_cpu_seconds() - t1;
  std::printf("normalisation alone, one core (CPU time): %.0f msg/s (%zu records of %zu messages)\n", target / s, built,
              done);
  std::printf("JSON parsing of the bodies, consumer side, one core (CPU time): %.0f msg/s\n", target / ps);
  (void)parsed;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  const char* env_url = std::getenv("TESSEL_TEST_AMQP_URL");
  a.url = env_url && *env_url ? env_url : "amqp://guest:guest@127.0.0.1:5672/%2F";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--messages")
      a.messages = std::stoul(v);
    else if (k == "--rounds")
      a.rounds = std::stoi(v);
    else if (k == "--input")
      a.input = v;
    else if (k == "--url")
      a.url = v;
    else if (k == "--only")
      a.only = v;
    else if (k == "--read-pause")
      a.read_pause = std::chrono::microseconds(std::stol(v));
    else {
      std::cerr << "usage: bench_intake [--messages N] [--rounds R] [--input FILE] [--url URL] [--only PART]"
                   " [--read-pause MICROSECONDS]\n";
      return 2;
    }
  }
  // As the service does at start.
  tune_allocator_for_batches();
  const auto lines = load_input(a);
  if (lines.empty()) {
    std::cerr << "no input messages\n";
    return 1;
  }
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  std::printf("messages: %zu per run, %zu bytes on average\n", a.messages, bytes / lines.size());

  auto part = [&](const char* name) { return a.only.empty() || a.only == name; };
  if (part("normalisation")) normalisation_alone(lines, std::max<std::size_t>(a.messages, 200000));
  if (a.only == "normalisation") return 0;

  std::string url = a.url;
  Vhost vhost(a.url, url);
  std::printf("broker: %s\n", url.c_str());
  double bare = 1e30, bare_each = 1e30, pika = 1e30, intake = 1e30;
  std::vector<double> bare_ratio, bare_each_ratio, pika_ratio;  // intake against each, per round
  std::vector<Drain> bare_runs, bare_each_runs, pika_runs, intake_runs;
  try {
    // Each round runs the four in another order.
    for (int r = 0; r < a.rounds; ++r) {
      double b = 0, be = 0, p = 0, t = 0;
      for (int k = 0; k < 4; ++k) {
        switch ((r + k) % 4) {
          case 0:
            if (part("bare")) {
              fill(url, lines, a.messages);
              bare_runs.push_back(
                  measured(RUSAGE_SELF, [&] { return bare_drain(url, a.messages, a.prefetch, true, a.read_pause); }));
              b = bare_runs.back().wall;
            }
            break;
          case 3:
            if (part("bare_each")) {
              fill(url, lines, a.messages);
              bare_each_runs.push_back(
                  measured(RUSAGE_SELF, [&] { return bare_drain(url, a.messages, a.prefetch, false, 0us); }));
              be = bare_each_runs.back().wall;
            }
            break;
          case 1:
            if (part("pika")) {
              fill(url, lines, a.messages);
              pika_runs.push_back(measured(RUSAGE_CHILDREN, [&] { return pika_drain(url, a.messages, a.prefetch); }));
              p = pika_runs.back().wall;
            }
            break;
          default:
            if (part("intake")) {
              fill(url, lines, a.messages);
              intake_runs.push_back(measured(RUSAGE_SELF, [&] { return intake_drain(url, a.messages, a.read_pause); }));
              t = intake_runs.back().wall;
            }
        }
      }
      const double n = static_cast<double>(a.messages);
      std::printf("  round %d:", r + 1);
      if (b > 0) std::printf(" bare %.0f/s", n / b);
      if (be > 0) std::printf(" bare, ack each %.0f/s", n / be);
      if (p > 0) std::printf(" pika %.0f/s", n / p);
      if (t > 0) std::printf(" intake %.0f/s", n / t);
      std::printf("\n");
      if (b > 0) bare = std::min(bare, b);
      if (be > 0) bare_each = std::min(bare_each, be);
      if (p > 0) pika = std::min(pika, p);
      if (t > 0) intake = std::min(intake, t);
      if (b > 0 && t > 0) bare_ratio.push_back(b / t);
      if (be > 0 && t > 0) bare_each_ratio.push_back(be / t);
      if (p > 0 && t > 0) pika_ratio.push_back(p / t);
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_intake: " << e.what() << "\n";
    return 1;
  }
  const double n = static_cast<double>(a.messages);
  std::printf("end to end, prefetch %u, read pause %lld us, best of %d round(s):\n", static_cast<unsigned>(a.prefetch),
              static_cast<long long>(a.read_pause.count()), a.rounds);
  auto line = [&](const char* what, double s) {
    if (s < 1e29) std::printf("  %-36s %8.0f msg/s\n", what, n / s);
  };
  line("bare rabbitmq-c drain (grouped ack):", bare);
  line("bare drain, each message acked:", bare_each);
  line("pika drain (json.loads + ack):", pika);
  line("request intake (to q_local tables):", intake);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  if (intake < 1e29 && bare < 1e29) {
    std::printf("  intake / bare: %.2f best against best, %.2f median of the rounds (target >= 0.90)\n", bare / intake,
                median(bare_ratio));
  }
  if (intake < 1e29 && bare_each < 1e29) {
    std::printf("  intake / bare, ack each: %.2f best against best, %.2f median of the rounds\n", bare_each / intake,
                median(bare_each_ratio));
  }
  if (intake < 1e29 && pika < 1e29) {
    std::printf("  intake / pika: %.2f best against best, %.2f median of the rounds (target >= 3)\n", pika / intake,
                median(pika_ratio));
  }
  if (bare < 1e29 && pika < 1e29) std::printf("  bare / pika: %.2f (the most intake can reach)\n", pika / bare);
  // CPU per 100,000 messages: the median round of each consumer.
  auto cpu_per_100k = [&](std::vector<Drain> v) {
    std::sort(v.begin(), v.end(), [](const Drain& x, const Drain& y) { return x.cpu.total() < y.cpu.total(); });
    const Cpu c = v[v.size() / 2].cpu;
    const double k = 100000.0 / n;
    return Cpu{c.user * k, c.sys * k};
  };
  std::printf("CPU seconds per 100,000 messages (median of the rounds; the broker's own CPU not counted):\n");
  Cpu intake_cpu{-1, 0};
  auto cpu_line = [&](const char* what, const std::vector<Drain>& v) {
    if (v.empty()) return Cpu{-1, 0};
    const Cpu c = cpu_per_100k(v);
    std::printf("  %-36s %6.2f (user %.2f, system %.2f)\n", what, c.total(), c.user, c.sys);
    return c;
  };
  const Cpu bare_cpu = cpu_line("bare rabbitmq-c drain (grouped ack):", bare_runs);
  const Cpu bare_each_cpu = cpu_line("bare drain, each message acked:", bare_each_runs);
  cpu_line("pika drain (json.loads + ack):", pika_runs);
  intake_cpu = cpu_line("request intake (to q_local tables):", intake_runs);
  if (intake_cpu.user >= 0 && bare_cpu.user >= 0 && bare_cpu.total() > 0)
    std::printf("  intake CPU / grouped-ack drain's: %.2f\n", intake_cpu.total() / bare_cpu.total());
  if (intake_cpu.user >= 0 && bare_each_cpu.user >= 0 && bare_each_cpu.total() > 0)
    std::printf("  intake CPU / ack-each drain's: %.2f\n", intake_cpu.total() / bare_each_cpu.total());
  auto target = [](const char* name, double value, double goal) {
    std::printf("target: %s = %.2f (goal >= %.2f): %s\n", name, value, goal, value >= goal ? "met" : "missed");
  };
  if (intake < 1e29 && bare < 1e29) target("intake_vs_bare_drain", median(bare_ratio), 0.90);
  if (intake < 1e29 && pika < 1e29) target("intake_vs_pika", median(pika_ratio), 3.0);
  if (intake_cpu.user >= 0) {
    const double v = intake_cpu.total();
    std::printf("target: intake_cpu_s_per_100k = %.2f (goal <= 2.00): %s\n", v, v <= 2.0 ? "met" : "missed");
  }
  if (intake_cpu.user >= 0 && bare_cpu.user >= 0 && bare_cpu.total() > 0) {
    const double v = intake_cpu.total() / bare_cpu.total();
    std::printf("target: intake_cpu_vs_grouped_ack_drain = %.2f (goal <= 2.00): %s\n", v, v <= 2.0 ? "met" : "missed");
  }
  return 0;
}
