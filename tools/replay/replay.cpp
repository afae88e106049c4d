// Publishes WAF request messages, one JSON object per line of a file, to a
// broker queue at a given rate.
//
//   tessel-replay [--url URL] [--queue vexa] [--rate N] [--count N] [--seconds S]
//                 [--progress S] [--reconnect] [--vary-addresses] FILE
//
// --rate: messages per second (0: as fast as the broker takes them);
// --count: messages to publish, the file repeating as needed (default: each
// line once, or without end with --seconds); --seconds: stop publishing
// after S seconds; --progress: print the count published every S seconds;
// --reconnect: when the broker goes away, connect again (once a
// second) and go on with the next message; --vary-addresses: each repetition
// of the file moves the client addresses 10.N.x.y with N below 4 (those
// csic_to_waf.py writes) to 10.(N + 4k).x.y, k the repetition modulo 64, so
// that a file replayed in a loop does not look like each client repeating
// its requests. The queue is declared as request
// intake declares it. Without --reconnect a lost broker ends the run with
// the count of messages published until then.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/net/amqp.h"

namespace {

int usage() {
  std::cerr << "usage: tessel-replay [--url URL] [--queue NAME] [--rate PER_SECOND] [--count N] [--seconds S]\n"
               "                     [--progress S] [--reconnect] [--vary-addresses] FILE\n";
  return 2;
}

// The message with its "ip" value 10.N.x.y (N < 4) moved to 10.(N + 4k).x.y;
// other messages as they are.
const std::string& with_address_block(const std::string& line, long long pass, std::string& out) {
  const int k = static_cast<int>(pass % 64);
  if (k == 0) return line;
  static const std::string key = "\"ip\": \"10.";
  const auto at = line.find(key);
  if (at == std::string::npos) return line;
  const std::size_t n = at + key.size();
  if (n + 1 >= line.size() || line[n] < '0' || line[n] > '3' || line[n + 1] != '.') return line;
  out.assign(line, 0, n);
  out += std::to_string(line[n] - '0' + 4 * k);
  out.append(line, n + 1);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_url = std::getenv("TESSEL_TEST_AMQP_URL");
  std::string url = env_url && *env_url ? env_url : "amqp://guest:guest@127.0.0.1:5672/%2F";
  std::string queue = "vexa";
  double rate = 0;
  long long count = -1;
  double seconds = 0;
  double progress = 0;
  bool reconnect = false;
  bool vary_addresses = false;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--url")
        url = value();
      else if (a == "--queue")
        queue = value();
      else if (a == "--rate")
        rate = std::stod(value());
      else if (a == "--count")
        count = std::stoll(value());
      else if (a == "--seconds")
        seconds = std::stod(value());
      else if (a == "--progress")
        progress = std::stod(value());
      else if (a == "--reconnect")
        reconnect = true;
      else if (a == "--vary-addresses")
        vary_addresses = true;
      else if (a == "-h" || a == "--help")
        return usage();
      else if (!a.empty() && a[0] == '-')
        return usage();
      else
        file = a;
    } catch (const std::exception& e) {
      std::cerr << "tessel-replay: " << e.what() << "\n";
      return usage();
    }
  }
  if (file.empty() || rate < 0 || seconds < 0 || progress < 0) return usage();

  std::vector<std::string> lines;
  {
    std::ifstream in(file);
    if (!in) {
      std::cerr << "tessel-replay: cannot read " << file << "\n";
      return 1;
    }
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(std::move(line));
  }
  if (lines.empty()) {
    std::cerr << "tessel-replay: no messages in " << file << "\n";
    return 1;
  }
  if (count < 0) count = seconds > 0 ? std::numeric_limits<long long>::max() : static_cast<long long>(lines.size());

  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  const auto seconds_as_duration = [](double s) {
    return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(s));
  };
  const auto end = seconds > 0 ? start + seconds_as_duration(seconds) : clock::time_point::max();
  auto next_progress = progress > 0 ? start + seconds_as_duration(progress) : clock::time_point::max();
  long long published = 0;  // handed to a broker connection
  bool away = false;        // the broker went away and is not back yet
  std::string varied;
  for (;;) {
    std::unique_ptr<tessel::core::AmqpConnection> conn;
    std::unique_ptr<tessel::core::AmqpChannel> ch;
    try {
      conn = tessel::core::AmqpConnection::open(url);
      ch = conn->channel();
      ch->queue_declare(queue);
      if (away) {
        away = false;
        std::fprintf(stderr, "tessel-replay: connected again after %lld message(s)\n", published);
        // the rate goes on from here, without a burst for the time away
        if (rate > 0) start = clock::now() - seconds_as_duration(published / rate);
      }
      for (; published < count; ++published) {
        if (rate > 0) {
          const auto due = start + seconds_as_duration(published / rate);
          if (due > clock::now()) std::this_thread::sleep_until(due);
        }
        if (end != clock::time_point::max() || next_progress != clock::time_point::max()) {
          const auto t = clock::now();
          if (t >= end) break;
          if (t >= next_progress) {
            std::printf("published %lld message(s) in %.2f s\n", published,
                        std::chrono::duration<double>(t - start).count());
            std::fflush(stdout);
            while (next_progress <= t) next_progress += seconds_as_duration(progress);
          }
        }
        const std::string& line = lines[static_cast<std::size_t>(published) % lines.size()];
        ch->publish(
            "", queue,
            vary_addresses ? with_address_block(line, published / static_cast<long long>(lines.size()), varied) : line);
      }
      ch->queue_declare(queue);  // every message published before it is routed
    } catch (const std::exception& e) {
      if (!away) {
        std::fprintf(stderr, "tessel-replay: %s; %lld message(s) published to %s\n", e.what(), published,
                     queue.c_str());
      }
      if (!reconnect) return 1;
      away = true;
      if (ch) tessel::core::rmq_channel_close(ch.get());
      if (conn) tessel::core::rmq_connection_close(conn.get());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    const double secs = std::chrono::duration<double>(clock::now() - start).count();
    std::printf("published %lld message(s) to %s in %.2f s (%.0f/s)\n", published, queue.c_str(), secs,
                secs > 0 ? published / secs : 0.0);
    tessel::core::rmq_channel_close(ch.get());
    tessel::core::rmq_connection_close(conn.get());
    return 0;
  }
}
