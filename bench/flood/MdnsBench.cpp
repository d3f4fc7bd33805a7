// The mDNS client while a peer floods the group with records nobody asked for: what a page's browse call
// waits for the client's lock, and what the cache costs in memory. Runs in a network namespace of its own
// (root and iproute2 needed): a veth pair carries the flood back to the client.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Flood.h"
#include "Resident.h"
#include "mdns/Client.h"

namespace {

using namespace tavrin;

// Sends flood packets to the group from port 5353 until told to stop; counts them.
class Flooder {
 public:
  Flooder() {
    for (int serial = 0; serial < 256; ++serial) packets_.push_back(mdns_test::floodPacket(serial));
    thread_ = std::thread([this] { run(); });
  }
  ~Flooder() {
    stop_ = true;
    thread_.join();
  }
  uint64_t sent() const { return sent_; }

 private:
  void run() {
    const int out = mdns_test::floodSocket();
    for (size_t i = 0; !stop_; ++i) {
      mdns_test::sendToGroup(out, packets_[i % packets_.size()]);
      sent_++;
      std::this_thread::sleep_for(std::chrono::microseconds(500));  // about 140 Mbit/s of records
    }
    ::close(out);
  }
  std::vector<std::vector<uint8_t>> packets_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

void BM_MdnsBrowseCallUnderFlood(benchmark::State& state) {
  auto client = mdns::Client::start();
  if (!client) return state.SkipWithError(client.error().c_str());
  auto events = client.value()->browse(mdns_test::kType);
  Flooder flood;
  const size_t before = test::residentBytes();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the cache under way
  std::chrono::steady_clock::duration slowest{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    (void)client.value()->browse("_probe._udp.local.");
    (void)client.value()->stop_browse("_probe._udp.local.");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  state.counters["packets_sent"] = static_cast<double>(flood.sent());
  state.counters["grew_KB"] = (static_cast<double>(test::residentBytes()) - static_cast<double>(before)) / 1024;
  state.counters["slowest_us"] = std::chrono::duration<double, std::micro>(slowest).count();
}
BENCHMARK(BM_MdnsBrowseCallUnderFlood)->Unit(benchmark::kMicrosecond)->MinTime(5.0)->UseRealTime();

// A private network with one multicast interface, or false where none can be made.
bool privateNetwork() {
  if (geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up && ip link add fl0 type veth peer name fl1 && "
                     "ip addr add 192.168.78.1/24 dev fl0 && ip addr add 192.168.79.1/24 dev fl1 && "
                     "ip link set fl0 up && ip link set fl1 up && ip route add 224.0.0.0/4 dev fl0") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!privateNetwork()) {
    std::fprintf(stderr, "the mDNS bench needs root and iproute2 to make a network namespace\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
