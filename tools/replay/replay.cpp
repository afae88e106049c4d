// Publishes WAF request messages, one JSON object per line of a file, to a
// broker queue at a given rate.
//
//   tessel-replay [--url URL] [--queue vexa] [--rate N] [--count N] FILE
//
// --rate: messages per second (0: as fast as the broker takes them);
// --count: messages to publish, the file repeating as needed (default: each
// line once). The queue is declared as request intake declares it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/net/amqp.h"

namespace {

int usage() {
  std::cerr << "usage: tessel-replay [--url URL] [--queue NAME] [--rate PER_SECOND] [--count N] FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_url = std::getenv("TESSEL_TEST_AMQP_URL");
  std::string url = env_url && *env_url ? env_url : "amqp://guest:guest@127.0.0.1:5672/%2F";
  std::string queue = "vexa";
  double rate = 0;
  long long count = -1;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--url") url = value();
      else if (a == "--queue") queue = value();
      else if (a == "--rate") rate = std::stod(value());
      else if (a == "--count") count = std::stoll(value());
      else if (a == "-h" || a == "--help") return usage();
      else if (!a.empty() && a[0] == '-') return usage();
      else file = a;
    } catch (const std::exception& e) {
      std::cerr << "tessel-replay: " << e.what() << "\n";
      return usage();
    }
  }
  if (file.empty() || rate < 0) return usage();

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
  if (count < 0) count = static_cast<long long>(lines.size());

  try {
    auto conn = tessel::core::AmqpConnection::open(url);
    auto ch = conn->channel();
    ch->queue_declare(queue);
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    for (long long i = 0; i < count; ++i) {
      if (rate > 0) {
        const auto due = start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(i / rate));
        if (due > clock::now()) std::this_thread::sleep_until(due);
      }
      ch->publish("", queue, lines[static_cast<std::size_t>(i) % lines.size()]);
    }
    ch->queue_declare(queue);  // every message published before it is routed
    const double secs = std::chrono::duration<double>(clock::now() - start).count();
    std::printf("published %lld message(s) to %s in %.2f s (%.0f/s)\n", count, queue.c_str(), secs,
                secs > 0 ? count / secs : 0.0);
    tessel::core::rmq_channel_close(ch.get());
    tessel::core::rmq_connection_close(conn.get());
  } catch (const std::exception& e) {
    std::cerr << "tessel-replay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
