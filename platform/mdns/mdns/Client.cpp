/*
 * Speaks multicast DNS on one UDP socket, both to browse for services on the local network and to
 * advertise its own. A daemon thread loops through timers, poll and packet reading; callers on
 * other threads change the tables under the same lock and wake it, and results come back through
 * queues. Received records pass a relevance test into a bounded cache, from which each tick works
 * out what every browse has found, resolved or lost. Published services move from probing through
 * announcing to published, and fall back to probing when a received record contests their name.
 * Opening the socket must succeed before the thread starts, and shutting down lets that thread
 * send the goodbyes and close the queues before it ends.
 */
#include "mdns/Client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "input_limits.h"

namespace tavrin::mdns {

namespace {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kHostTtl = 120;     // records naming a host: SRV, A
constexpr uint32_t kOtherTtl = 4500;   // PTR, TXT
constexpr uint32_t kLegacyTtl = 10;    // answers to one-shot queries from ports other than 5353
// Together with the announcement count this sets how many steps advance() makes in each phase.
// With a probe interval of 250 ms, probes go out at 0, 250 and 500 ms, the first announcement at
// 750 ms and the second at 1750 ms.
constexpr int kProbes = 3;
constexpr int kAnnouncements = 2;
constexpr seconds kAnnounceGap{1};
// How long tieBreak() puts off a registration that lost to another prober before it starts again
// from its first probe.
constexpr seconds kLostProbeWait{1};
// Data that was withdrawn or replaced stays this long instead of vanishing at once, which leaves
// time for a record that corrects it to arrive.
constexpr seconds kGoodbyeGrace{1};
constexpr seconds kMaxQueryInterval{3600};
// An unresolved instance is asked for at most once per gap and at most kResolveTries times in a
// row; resolving it sets the count back to zero.
constexpr milliseconds kResolveGap{1000};
constexpr int kResolveTries = 4;
constexpr size_t kMaxPacket = 9000;
constexpr uint16_t kUnique = kClassIn | kTopBit;  // cache-flush records
// Fractions of the TTL. An address record of 120 s comes due at 96, 102, 108 and 114 s after it
// was received, unless an answer restarts its life in between.
constexpr std::array<double, 4> kRefreshPoints = {0.80, 0.85, 0.90, 0.95};
// The cache holds only what a browse or a published name needs, and no more than this of it: any
// peer may send records, as many as it likes, for as long as it likes.
constexpr size_t kCacheEntries = 4096;
constexpr size_t kEntriesPerName = 16;    // data of one name and type: a host's addresses, say
// PTR data of one browsed type: as many as a browse may report, so that every service the cache holds can
// be reported. Its senders share it: a peer that invents instances makes room among its own, oldest first,
// so that the services of everyone else, and its own newest, still find a place. No record is kept longer
// than kLongestTtl without being heard again, and an instance nobody answers for (no SRV and TXT) no longer
// than kUnansweredTtl.
constexpr size_t kInstancesPerType = limits::kMdnsInstancesPerType;
constexpr uint32_t kLongestTtl = limits::kMdnsLongestTtl;
constexpr uint32_t kUnansweredTtl = limits::kMdnsUnansweredTtl;
// A service already reported is reported again, when it changed, at most this often, with how it is then:
// a peer that changes its records in every packet costs the page one event a second.
constexpr seconds kReportAgainAfter{1};

std::string systemText(std::string_view what, int number) {
  return std::string(what) + ": " + std::strerror(number) + " (os error " + std::to_string(number) + ")";
}

// Puts the labels of one name in front of another's. The instance is kept as a single label, so
// dots inside it never split it.
Name joinName(const Name& first, const Name& rest) {
  Name name = first;
  name.labels.insert(name.labels.end(), rest.labels.begin(), rest.labels.end());
  return name;
}

// "<instance>.<type>": one label before the type.
bool instanceOf(const Name& name, const Name& type) {
  // For "Desk._http._tcp.local" and the type "_http._tcp.local" that is four labels against three,
  // and the last three must match.
  if (name.labels.size() != type.labels.size() + 1) return false;
  return Name{{name.labels.begin() + 1, name.labels.end()}}.same(type);
}

// Equality covers the name too, while the order uses only index and address. An interface with two
// addresses appears as two items with the same index.
struct Interface {
  unsigned index = 0;
  std::string name;
  Address4 address{};
  bool operator==(const Interface&) const = default;
  bool operator<(const Interface& other) const {
    return std::tie(index, address) < std::tie(other.index, other.address);
  }
};

// The IPv4 interfaces that are up and can multicast, loopback left out.
std::vector<Interface> readInterfaces() {
  std::vector<Interface> found;
  ifaddrs* list = nullptr;
  // A failed read gives an empty list, which callers can't tell from a machine without a usable
  // interface.
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
    if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
    if ((at->ifa_flags & IFF_UP) == 0 || (at->ifa_flags & IFF_MULTICAST) == 0 || (at->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    Interface item;
    item.index = ::if_nametoindex(at->ifa_name);
    item.name = at->ifa_name;
    const auto* in = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
    std::memcpy(item.address.data(), &in->sin_addr.s_addr, 4);
    // Index 0 means the name could not be looked up, for example because the interface went away
    // since the list was read.
    if (item.index != 0) found.push_back(std::move(item));
  }
  ::freeifaddrs(list);
  // The system promises no order, and refreshInterfaces() compares whole lists: without sorting, a
  // mere change of order would look like a change of interfaces.
  std::sort(found.begin(), found.end());
  return found;
}

// One piece of data under a name and type. Entries are counted in cached_, and SRV targets in
// hosts_, so whoever removes one must call forget() on it first, exactly once.
struct CacheEntry {
  Record record;
  Time received;
  Time expires;
  size_t refreshed = 0;  // refresh queries sent so far
  std::set<std::string> interfaces;
  uint32_t sender = 0;    // the IPv4 address it last came from, in network order
  bool answered = false;  // a PTR whose instance resolved: it lives by its own TTL
};

// One running search. next_query and interval drive its PTR questions, and instances holds what
// has been told to the caller, so that reconcile() can report only the differences.
struct Browse {
  Name type;
  std::shared_ptr<Queue<BrowseEvent>> events;
  Time next_query;
  Clock::duration interval;
  struct Known {
    std::string fullname;  // as it was found
    // Empty until the first full resolution has been sent; after that the last version sent,
    // against which changes are judged.
    std::optional<ResolvedService> reported;
    Time last_report{};
    Time last_query{};
    int tries = 0;
  };
  std::map<std::string, Known> instances;  // by name key
};

// While probing, a service is neither answered for nor said goodbye to, as its names are not yet
// its own. A published one needs no timer.
enum class Phase { Probing, Announcing, Published };

// The base names stay as the caller gave them, and each rename builds on them. The step counts
// probes or announcements within the current phase, and next is the time the following one is due.
struct Registration {
  std::string original;  // the full name the caller knows it by
  ServiceInfo info;
  std::string base_instance;
  std::string base_host;  // the host's first label
  int instance_suffix = 1;
  int host_suffix = 1;
  Phase phase = Phase::Probing;
  int step = 0;
  Time next{};
};

int compareBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // When one is a prefix of the other, the shorter counts as smaller: {1, 2} comes before {1, 2,
  // 0}.
  const auto order = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// A record's class, type and data in wire form, for the tie-break of simultaneous probes.
std::vector<uint8_t> tieBreakBytes(const Record& record) {
  Message one;
  // Name and TTL are blanked, and the top class bit cleared, so that they come out equal on both
  // sides. Probes carry the plain class while recordsOf() sets the bit on unique records; left in,
  // it would decide the comparison.
  Record plain = record;
  plain.name = Name{};
  plain.ttl = 0;
  plain.klass = static_cast<uint16_t>(record.klass & ~kTopBit);
  one.answers.push_back(plain);
  return encode(one);
}

}  // namespace

// Checks the parts one by one and returns a failure at the first that won't do, so a ServiceInfo
// made here fits the limits of DNS names and TXT strings.
Outcome<ServiceInfo> ServiceInfo::make(std::string_view type, std::string_view instance, std::string_view host,
                                       uint16_t port, std::unordered_map<std::string, std::string> properties) {
  ServiceInfo info;
  auto typeName = Name::parse(type);
  // At least three labels, as in "_http._tcp.local": service, protocol and domain.
  if (!typeName || typeName->labels.size() < 3) return Outcome<ServiceInfo>::failure("bad service type: " + std::string(type));
  // The instance is taken as one raw label and not parsed, so "Room 1.2" stays whole. Only its
  // length in bytes is limited.
  if (instance.empty() || instance.size() > kMaxLabelBytes) {
    return Outcome<ServiceInfo>::failure("bad instance name: " + std::string(instance));
  }
  auto hostName = Name::parse(host);
  if (!hostName || hostName->labels.empty()) return Outcome<ServiceInfo>::failure("bad host name: " + std::string(host));
  if (port == 0) return Outcome<ServiceInfo>::failure("a service needs a port");
  info.type_ = *typeName;
  info.instance_.labels = {std::string(instance)};
  // Each part can be within its limits while the joined name is not, so the sum is checked on its
  // own.
  if (joinName(info.instance_, info.type_).wire_size() > kMaxNameBytes) {
    return Outcome<ServiceInfo>::failure("the service's full name is too long");
  }
  info.host_ = *hostName;
  info.port_ = port;
  for (auto& [key, value] : properties) {
    std::string entry = key + "=" + value;
    // A TXT string is preceded by a single length byte, so key, equals sign and value together can
    // take 255 bytes at most.
    if (key.empty() || entry.size() > 255) return Outcome<ServiceInfo>::failure("bad property: " + key);
    info.txt_.strings.push_back(std::move(entry));
  }
  // The map hands out its entries in no particular order. Sorted, the same properties give the
  // same TXT data each time, which matters where records are compared by their data.
  std::sort(info.txt_.strings.begin(), info.txt_.strings.end());
  if (info.txt_.strings.empty()) info.txt_.strings.emplace_back();  // a TXT record is never empty
  return info;
}

// Everything runs under `lock_`; the daemon thread does the network and the timers, the callers only change
// the tables and wake it.
class Daemon {
 public:
  explicit Daemon(Settings settings) : settings_(settings), random_(std::random_device{}()) {}
  ~Daemon() {
    if (socket_ >= 0) ::close(socket_);
    if (wake_ >= 0) ::close(wake_);
  }

  // Returns an error text, or nothing on success. What was opened before a failure is closed by
  // the destructor. It has to finish before run() starts, as the loop polls both descriptors.
  std::optional<std::string> open() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return systemText("eventfd", errno);
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_ < 0) return systemText("socket", errno);
    const int on = 1;
    const int ttl = 255;
    const unsigned char multicastTtl = 255;
    const unsigned char loop = 1;
    // The two reuse options must be set before bind, so that the port can be shared with another
    // mDNS responder on the machine. IP_PKTINFO delivers the arrival interface that receiveAll()
    // looks for; without it every packet would be dropped there.
    if (::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(socket_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::setsockopt(socket_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        ::setsockopt(socket_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_TTL, &multicastTtl, sizeof multicastTtl) != 0 ||
        ::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
      return systemText("setsockopt", errno);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(settings_.port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      return systemText("bind", errno);
    }
    std::lock_guard guard(lock_);
    // Reads the interfaces for the first time and joins the multicast group on them, so the first
    // queries already have somewhere to go.
    refreshInterfaces(Clock::now());
    return std::nullopt;
  }

  // Each round does the due work under the lock, then sleeps in poll without it, so callers can
  // get at the tables meanwhile. Packets read at the end of a round are acted on by the tick of
  // the next.
  void run() {
    std::vector<uint8_t> buffer(kMaxPacket);
    for (;;) {
      int wait = 1000;
      {
        std::lock_guard guard(lock_);
        const Time now = Clock::now();
        tick(now);
        // Tested after the tick, under the same lock: once finish() has run, the tables are empty
        // and the refusals on stopping_ keep callers from filling them again.
        if (stopping_) {
          finish();
          return;
        }
        // Rounded down to whole milliseconds: with 0.4 ms left the wait is 0 and the loop goes
        // round again until the deadline is reached. A deadline already past is clamped to 0 as
        // well, since a negative wait would make poll block without limit.
        const auto until = std::chrono::duration_cast<milliseconds>(nextDeadline(now) - now).count();
        wait = static_cast<int>(std::clamp<long long>(until, 0, 1000));
      }
      pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // The pause keeps a poll that fails at once from spinning. The revents fields start at zero,
      // so after a failure nothing below is taken for ready.
      if (::poll(fds, 2, wait) < 0 && errno != EINTR) std::this_thread::sleep_for(milliseconds(50));
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        // One read clears the eventfd's whole counter, so several wakes since the last round cost
        // a single pass. Left unread, it would keep poll returning at once.
        [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
      }
      if (fds[0].revents & POLLIN) receiveAll(buffer);
    }
  }

  // Cuts the daemon's sleep short so that it works out its next deadline anew; otherwise a change
  // could wait up to a second.
  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // Starts a search and returns the queue of its events. There is one browse per type: a second
  // call for the same type ends the first, whose queue receives SearchStopped and is closed.
  Outcome<std::shared_ptr<Queue<BrowseEvent>>> browse(std::string_view type) {
    auto name = Name::parse(type);
    if (!name || name->labels.empty()) return Outcome<std::shared_ptr<Queue<BrowseEvent>>>::failure("bad service type: " + std::string(type));
    std::lock_guard guard(lock_);
    if (stopping_) return Outcome<std::shared_ptr<Queue<BrowseEvent>>>::failure(kShutDown);
    const std::string key = name->key();
    if (auto found = browses_.find(key); found != browses_.end()) {
      found->second.events->push(SearchStopped{found->second.type.text()});
      found->second.events->close();
      browses_.erase(found);
    }
    Browse browse;
    browse.type = *name;
    browse.events = std::make_shared<Queue<BrowseEvent>>();
    // A random delay of 20 to 120 ms spreads the first queries of machines that start at the same
    // moment.
    browse.next_query = Clock::now() + milliseconds(std::uniform_int_distribution<int>(20, 120)(random_));
    browse.interval = settings_.first_query_interval;
    browse.events->push(SearchStarted{name->text()});
    // The pointer is copied out before the browse is moved into the table, because the local
    // object no longer holds it afterwards.
    auto events = browse.events;
    browses_.emplace(key, std::move(browse));
    wake();
    return events;
  }

  // Returns an error text, or nothing when a browse was ended. What the cache holds for the type
  // is left to run out by its own lifetime.
  std::optional<std::string> stop_browse(std::string_view type) {
    auto name = Name::parse(type);
    std::lock_guard guard(lock_);
    if (stopping_) return std::string(kShutDown);
    auto found = name ? browses_.find(name->key()) : browses_.end();
    if (found == browses_.end()) return "no browse of " + std::string(type) + " is running";
    found->second.events->push(SearchStopped{found->second.type.text()});
    found->second.events->close();
    browses_.erase(found);
    return std::nullopt;
  }

  // Only enters the service into the table; advance() does the probing and announcing from the
  // daemon thread. Success therefore doesn't mean that the name is already won.
  std::optional<std::string> register_service(const ServiceInfo& info) {
    std::lock_guard guard(lock_);
    if (stopping_) return std::string(kShutDown);
    Registration registration;
    // Taken before any rename and used as the table key, so the caller can unregister by the name
    // it asked for even when the network sees another.
    registration.original = info.fullname();
    registration.info = info;
    registration.base_instance = info.instance_.labels.front();
    registration.base_host = info.host_.labels.front();
    // Two of our own adverts under one name would defend each other's records: the later one moves aside.
    while (std::any_of(registrations_.begin(), registrations_.end(), [&](const auto& other) {
      return other.second.info.instance_.same(registration.info.instance_) &&
             other.second.info.type_.same(registration.info.type_);
    })) {
      rename(registration, true);
    }
    // A random start within 250 ms keeps machines that power up together from probing in step.
    registration.next = Clock::now() + milliseconds(std::uniform_int_distribution<int>(0, 250)(random_));
    registrations_.emplace(registration.original, std::move(registration));
    wake();
    return std::nullopt;
  }

  Outcome<std::shared_ptr<Queue<Unregistered>>> unregister(std::string_view fullname) {
    std::lock_guard guard(lock_);
    if (stopping_) return Outcome<std::shared_ptr<Queue<Unregistered>>>::failure(kShutDown);
    auto found = registrations_.find(std::string(fullname));
    if (found == registrations_.end()) {
      return Outcome<std::shared_ptr<Queue<Unregistered>>>::failure("no service " + std::string(fullname) +
                                                                    " is registered");
    }
    // Sent from the caller's thread, before the entry that the records are built from is erased. A
    // service still probing is dropped without a goodbye.
    if (found->second.phase != Phase::Probing) sendGoodbye(found->second);
    registrations_.erase(found);
    auto status = std::make_shared<Queue<Unregistered>>();
    status->push(Unregistered{});
    status->close();
    return status;
  }

  // Only sets the flag and hands out the queue; goodbyes and closing are left to finish() on the
  // daemon thread. A second call is refused, so there is one confirmation queue.
  Outcome<std::shared_ptr<Queue<ShutDown>>> shutdown() {
    std::lock_guard guard(lock_);
    if (stopping_) return Outcome<std::shared_ptr<Queue<ShutDown>>>::failure(kShutDown);
    stopping_ = true;
    confirmation_ = std::make_shared<Queue<ShutDown>>();
    wake();
    return confirmation_;
  }

 private:
  static constexpr const char* kShutDown = "the mDNS client has shut down";

  // --- timers ---

  Time nextDeadline(Time now) {
    // Never more than a second ahead. The interface poll and the cache refresh points are not
    // looked at here, and so may run up to about a second late.
    Time next = now + seconds(1);
    for (auto& [key, browse] : browses_) next = std::min(next, browse.next_query);
    for (auto& [key, registration] : registrations_) {
      // A published registration keeps an old time in next. Counting it would make every wait
      // zero.
      if (registration.phase != Phase::Published) next = std::min(next, registration.next);
    }
    for (auto& [key, entries] : cache_) {
      for (auto& entry : entries) next = std::min(next, entry.expires);
    }
    return next;
  }

  // The order matters: interfaces come first so that the queries use the current ones, and lapsed
  // entries go before reconcile(), so that a vanished service is reported as removed instead of
  // being resolved from dead data.
  void tick(Time now) {
    if (now >= next_interface_poll_) refreshInterfaces(now);
    expire(now);
    for (auto& [key, browse] : browses_) {
      if (now >= browse.next_query) {
        queryBrowse(browse, now);
        browse.next_query = now + browse.interval;
        // The gap between queries doubles up to an hour. Starting from 1 s it runs 1, 2, 4 and so
        // on to 2048, then 3600 s.
        browse.interval = std::min<Clock::duration>(browse.interval * 2, kMaxQueryInterval);
      }
    }
    refreshCache(now);
    reconcile(now);
    for (auto& [key, registration] : registrations_) advance(registration, now);
  }

  void refreshInterfaces(Time now) {
    next_interface_poll_ = now + settings_.interface_poll;
    auto found = readInterfaces();
    // Both lists are sorted, so a plain comparison tells whether anything changed, and on most
    // polls this is where it ends.
    if (found == interfaces_) return;
    for (const auto& item : found) {
      if (std::find(interfaces_.begin(), interfaces_.end(), item) != interfaces_.end()) continue;
      ip_mreqn request{};
      request.imr_multiaddr.s_addr = htonl(0xE00000FB);  // 224.0.0.251
      std::memcpy(&request.imr_address.s_addr, item.address.data(), 4);
      request.imr_ifindex = static_cast<int>(item.index);
      ::setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);  // EADDRINUSE: joined
    }
    // An address that went away is said goodbye to, where its interface is still there to carry it.
    for (const auto& item : interfaces_) {
      if (std::find(found.begin(), found.end(), item) != found.end()) continue;
      for (auto& [key, registration] : registrations_) {
        if (registration.phase == Phase::Probing || !registration.info.auto_addresses_) continue;
        Message goodbye;
        goodbye.flags = 0x8400;
        // TTL 0 withdraws just this address record; the service's other records stay valid on the
        // remaining interfaces.
        goodbye.answers.push_back({registration.info.host_, kTypeA, kUnique, 0, item.address});
        sendOn(item, goodbye);
      }
    }
    // Replaced only now: the loops above need the old and the new list side by side, and the
    // announcements sent later are built from the new one.
    interfaces_ = std::move(found);
    // New addresses reach the network: everything published is announced again.
    for (auto& [key, registration] : registrations_) {
      if (registration.phase == Phase::Published && registration.info.auto_addresses_) {
        // Back to announcing without new probes, as the names are unchanged. advance() runs later
        // in the same tick and sends the first announcement.
        registration.phase = Phase::Announcing;
        registration.step = 0;
        registration.next = now;
      }
    }
  }

  void expire(Time now) {
    for (auto at = cache_.begin(); at != cache_.end();) {
      auto& entries = at->second;
      std::erase_if(entries, [&](const CacheEntry& entry) {
        // An entry is over at the very moment of its expiry. nextDeadline() wakes the loop for
        // that moment, so keeping the entry then would make the loop spin.
        if (entry.expires > now) return false;
        forget(entry);
        return true;
      });
      // Names without entries leave the map too, so it doesn't grow with every name once seen.
      at = entries.empty() ? cache_.erase(at) : std::next(at);
    }
  }

  // Records that a running browse relies on are asked for again at 80, 85, 90 and 95% of their lifetime.
  void refreshCache(Time now) {
    for (auto& [key, entries] : cache_) {
      for (auto& entry : entries) {
        if (entry.refreshed >= kRefreshPoints.size() || entry.record.ttl == 0) continue;
        const auto life = std::chrono::duration_cast<Clock::duration>(seconds(entry.record.ttl));
        const Time due = entry.received + std::chrono::duration_cast<Clock::duration>(
                                              life * kRefreshPoints[entry.refreshed]);
        if (now < due) continue;
        // Counted whether or not a query goes out, so each point is used once and an entry nobody
        // browses for isn't tested at every tick. store() sets the count back when the record is
        // heard again.
        entry.refreshed++;
        if (interesting(entry.record)) sendQuery({Question{entry.record.name, entry.record.type, kClassIn}}, {});
      }
    }
  }

  bool interesting(const Record& record) {
    for (auto& [key, browse] : browses_) {
      if (record.type == kTypePtr && record.name.same(browse.type)) return true;
      if (browse.instances.contains(record.name.key())) return true;
    }
    return false;
  }

  // The data of a name and type as last received: a peer's newest record stands.
  const CacheEntry* cached(const Name& name, uint16_t type) {
    auto found = cache_.find(cacheKey(name, type));
    if (found == cache_.end() || found->second.empty()) return nullptr;
    return &*std::max_element(found->second.begin(), found->second.end(),
                              [](const CacheEntry& a, const CacheEntry& b) { return a.received < b.received; });
  }

  static std::string cacheKey(const Name& name, uint16_t type) { return name.key() + "/" + std::to_string(type); }

  // What each browse has seen, compared with what it reported: found, resolved (again when it changed),
  // removed; what is missing is asked for.
  void reconcile(Time now) {
    for (auto& [key, browse] : browses_) {
      // Keyed by name key, so the same instance held in several entries counts once.
      std::map<std::string, Name> present;
      if (auto found = cache_.find(cacheKey(browse.type, kTypePtr)); found != cache_.end()) {
        for (const auto& entry : found->second) {
          if (entry.record.ttl == 0) continue;
          if (const auto* instance = std::get_if<Name>(&entry.record.data)) present.emplace(instance->key(), *instance);
        }
      }
      for (auto at = browse.instances.begin(); at != browse.instances.end();) {
        if (present.contains(at->first)) {
          ++at;
          continue;
        }
        // Prefers the name last reported as resolved, so that the removal carries the text the
        // caller knows the service by.
        const std::string fullname = at->second.reported ? at->second.reported->fullname : at->second.fullname;
        browse.events->push(ServiceRemoved{browse.type.text(), fullname});
        at = browse.instances.erase(at);
      }
      for (const auto& [instanceKey, instance] : present) {
        // A new instance is announced as found at once, even before its SRV and TXT are known; the
        // resolved event follows when they are.
        auto [known, added] = browse.instances.try_emplace(instanceKey);
        if (added) {
          known->second.fullname = instance.text();
          browse.events->push(ServiceFound{browse.type.text(), instance.text()});
        }
        auto resolved = resolve(browse, instance);
        if (resolved) {
          markAnswered(browse.type, instance);
          known->second.tries = 0;
          const bool again = known->second.reported.has_value();
          // A first resolution goes out immediately. A change within a second of the last report
          // is held back, not lost: the stored report stays as it was, so a later tick still sees
          // the difference and sends the state of that time.
          if ((!again || !sameService(*known->second.reported, *resolved)) &&
              (!again || now - known->second.last_report >= kReportAgainAfter)) {
            known->second.reported = *resolved;
            known->second.last_report = now;
            browse.events->push(std::move(*resolved));
          }
        } else if (known->second.tries < kResolveTries && now - known->second.last_query >= kResolveGap) {
          // With a one-second gap and four tries, an instance that stays silent is asked for over
          // about three seconds and then left alone until it resolves by other means.
          known->second.tries++;
          known->second.last_query = now;
          askFor(instance);
        }
      }
    }
  }

  // The instance resolved: its PTR now lives by its own TTL.
  void markAnswered(const Name& type, const Name& instance) {
    auto found = cache_.find(cacheKey(type, kTypePtr));
    if (found == cache_.end()) return;
    for (auto& entry : found->second) {
      const auto* named = std::get_if<Name>(&entry.record.data);
      if (entry.answered || named == nullptr || !named->same(instance) || entry.record.ttl == 0) continue;
      entry.answered = true;
      // store() gave an unanswered PTR a shortened life. Here it gets the full TTL, counted from
      // when it was received and not from now; max() sees to it that the expiry is never moved
      // earlier.
      entry.expires = std::max(entry.expires, entry.received + seconds(entry.record.ttl));
    }
  }

  static bool sameService(const ResolvedService& a, const ResolvedService& b) {
    // Compares by position, which works because resolve() sorts the addresses and keeps the TXT
    // strings in record order. The interfaces are left out, so hearing the same service on a
    // second one is no change.
    if (a.host != b.host || a.port != b.port || a.addresses.size() != b.addresses.size() ||
        a.txt.size() != b.txt.size()) {
      return false;
    }
    for (size_t i = 0; i < a.addresses.size(); ++i) {
      if (a.addresses[i].ip != b.addresses[i].ip) return false;
    }
    for (size_t i = 0; i < a.txt.size(); ++i) {
      if (a.txt[i].key != b.txt[i].key || a.txt[i].value != b.txt[i].value) return false;
    }
    return true;
  }

  // Builds the service from the cache alone and gives nothing until an SRV, a TXT and at least one
  // address are there. reconcile() takes nothing as the sign to ask for the missing records.
  std::optional<ResolvedService> resolve(const Browse& browse, const Name& instance) {
    const CacheEntry* srv = cached(instance, kTypeSrv);
    const CacheEntry* txt = cached(instance, kTypeTxt);
    if (!srv || !txt) return std::nullopt;
    const auto& target = std::get<Srv>(srv->record.data);
    ResolvedService service;
    service.type = browse.type.text();
    service.fullname = instance.text();
    service.host = target.target.text();
    service.port = target.port;
    for (uint16_t type : {kTypeA, kTypeAaaa}) {
      auto found = cache_.find(cacheKey(target.target, type));
      if (found == cache_.end()) continue;
      for (const auto& entry : found->second) {
        if (entry.record.ttl == 0) continue;
        ScopedAddress address;
        if (const auto* v4 = std::get_if<Address4>(&entry.record.data)) address.ip = *v4;
        if (const auto* v6 = std::get_if<Address6>(&entry.record.data)) address.ip = *v6;
        address.interfaces.assign(entry.interfaces.begin(), entry.interfaces.end());
        service.addresses.push_back(std::move(address));
      }
    }
    if (service.addresses.empty()) return std::nullopt;
    std::sort(service.addresses.begin(), service.addresses.end(),
              [](const ScopedAddress& a, const ScopedAddress& b) { return a.ip < b.ip; });
    for (const auto& string : std::get<Txt>(txt->record.data).strings) {
      if (string.empty()) continue;
      // "path=/a=b" gives the key "path" and the value "/a=b", as only the first equals sign
      // splits. A string without one is a key whose value stays unset, which differs from "key="
      // with an empty value.
      const size_t equals = string.find('=');
      if (equals == 0) continue;  // no key
      TxtProperty property;
      property.key = string.substr(0, equals);
      if (equals != std::string::npos) property.value = string.substr(equals + 1);
      service.txt.push_back(std::move(property));
    }
    return service;
  }

  // Asks for SRV and TXT together. The host's address can be asked for only once a cached SRV
  // tells its name, so a full resolution may take two rounds.
  void askFor(const Name& instance) {
    std::vector<Question> questions = {{instance, kTypeSrv, kClassIn}, {instance, kTypeTxt, kClassIn}};
    if (const CacheEntry* srv = cached(instance, kTypeSrv)) {
      questions.push_back({std::get<Srv>(srv->record.data).target, kTypeA, kClassIn});
    }
    sendQuery(std::move(questions), {});
  }

  void queryBrowse(const Browse& browse, Time now) {
    // Known answers: what we hold with more than half its lifetime left, so that holders stay quiet.
    std::vector<Record> known;
    if (auto found = cache_.find(cacheKey(browse.type, kTypePtr)); found != cache_.end()) {
      for (const auto& entry : found->second) {
        const auto left = std::chrono::duration_cast<seconds>(entry.expires - now).count();
        // With a TTL of 4500 s an answer is listed while more than 2250 s remain. The TTL sent is
        // the time left, which lets a holder judge whether our copy needs renewing.
        if (entry.record.ttl > 0 && left > static_cast<long long>(entry.record.ttl / 2)) {
          Record record = entry.record;
          record.ttl = static_cast<uint32_t>(left);
          known.push_back(std::move(record));
        }
      }
    }
    sendQuery({Question{browse.type, kTypePtr, kClassIn}}, std::move(known));
  }

  // --- the responder ---

  void rename(Registration& registration, bool instance) {
    // The suffix starts at 1 and is raised first, so the first rename of "Desk" gives "Desk (2)".
    // Building on the base name makes the next one "Desk (3)" and not "Desk (2) (3)".
    if (instance) {
      registration.instance_suffix++;
      std::string label =
          registration.base_instance + " (" + std::to_string(registration.instance_suffix) + ")";
      if (label.size() > kMaxLabelBytes) {
        const std::string tail = label.substr(registration.base_instance.size());
        // Shortens the base and not the suffix, or the new name could equal the old one. At a
        // limit of 63 bytes, a 63-byte name keeps 59 bytes in front of the four of " (2)".
        label = registration.base_instance.substr(0, kMaxLabelBytes - tail.size()) + tail;
      }
      registration.info.instance_.labels = {label};
    } else {
      registration.host_suffix++;
      registration.info.host_.labels.front() =
          registration.base_host + "-" + std::to_string(registration.host_suffix);
    }
  }

  // The records of one service as sent on one interface.
  std::vector<Record> recordsOf(const Registration& registration, const Interface* on, bool withAddresses = true) {
    // Builds the records afresh from the current names and interfaces, so a rename or a new
    // address shows at the next send. PTR records are shared among hosts and go without the
    // cache-flush bit; SRV, TXT and A belong to one owner and carry it.
    const ServiceInfo& info = registration.info;
    const Name full = joinName(info.instance_, info.type_);
    std::vector<Record> records;
    records.push_back({info.type_, kTypePtr, kClassIn, kOtherTtl, full});
    records.push_back({joinName(Name{{"_services", "_dns-sd", "_udp"}}, Name{{info.type_.labels.back()}}),
                       kTypePtr, kClassIn, kOtherTtl, info.type_});
    records.push_back({full, kTypeSrv, kUnique, kHostTtl, Srv{0, 0, info.port_, info.host_}});
    records.push_back({full, kTypeTxt, kUnique, kOtherTtl, info.txt_});
    if (withAddresses && info.auto_addresses_) {
      for (const auto& item : interfaces_) {
        // Without an interface the addresses of all of them are listed, which conflicts() and
        // tieBreak() use to know what is ours. When sending, only those of the interface in
        // question are given.
        if (on == nullptr || item.index == on->index) {
          records.push_back({info.host_, kTypeA, kUnique, kHostTtl, item.address});
        }
      }
    }
    return records;
  }

  // Makes at most one step per call and sets the time of the next. Published registrations return
  // at once.
  void advance(Registration& registration, Time now) {
    if (registration.phase == Phase::Published || now < registration.next) return;
    if (registration.phase == Phase::Probing) {
      // Done before the first probe of each run, so a name the cache shows as taken is not probed
      // for at all.
      if (registration.step == 0) renameFromCache(registration);
      if (registration.step < kProbes) {
        sendProbe(registration);
        registration.step++;
        registration.next = now + settings_.probe_interval;
        return;
      }
      // Reached one interval after the last probe, with no conflict having reset the step
      // meanwhile. The first announcement goes out in this same call.
      registration.phase = Phase::Announcing;
      registration.step = 0;
    }
    announce(registration);
    registration.step++;
    registration.next = now + kAnnounceGap;
    if (registration.step >= kAnnouncements) registration.phase = Phase::Published;
  }

  void sendProbe(const Registration& registration) {
    const ServiceInfo& info = registration.info;
    const Name full = joinName(info.instance_, info.type_);
    for (const auto& item : interfaces_) {
      Message probe;
      // Asks for any type, so that whoever uses the name answers whatever records it holds under
      // it.
      probe.questions.push_back({full, kTypeAny, kClassIn});
      if (info.auto_addresses_) probe.questions.push_back({info.host_, kTypeAny, kClassIn});
      for (auto& record : recordsOf(registration, &item)) {
        if ((record.klass & kTopBit) == 0) continue;  // only the unique records are claimed
        // Proposed records go out in the plain class: the flush bit would claim an ownership that
        // the probe is still trying to establish.
        record.klass = kClassIn;
        probe.authorities.push_back(std::move(record));
      }
      sendOn(item, probe);
    }
  }

  void announce(const Registration& registration, bool goodbye = false) {
    for (const auto& item : interfaces_) {
      Message message;
      message.flags = 0x8400;
      message.answers = recordsOf(registration, &item);
      if (goodbye) {
        for (auto& record : message.answers) record.ttl = 0;
      }
      sendOn(item, message);
    }
  }

  void sendGoodbye(const Registration& registration) { announce(registration, true); }

  // Whether the record names one of a registration's unique names with data that is not ours.
  bool conflicts(const Registration& registration, const Record& record, bool& instance) {
    // The flag instance is set only when one of the names matches, and tells the caller which to
    // change. It means nothing unless the result is true.
    const ServiceInfo& info = registration.info;
    const Name full = joinName(info.instance_, info.type_);
    if (record.name.same(full)) {
      instance = true;
      // The same data under our name is no conflict, for instance our own announcement coming back
      // through the multicast loop.
      for (const auto& ours : recordsOf(registration, nullptr)) {
        if (ours.name.same(full) && ours.type == record.type && same_data(ours.data, record.data)) return false;
      }
      return record.type == kTypeSrv || record.type == kTypeTxt;
    }
    if (info.auto_addresses_ && record.name.same(info.host_)) {
      instance = false;
      if (record.type != kTypeA) return false;  // IPv6 addresses of the same host name are someone else's claim
      for (const auto& item : interfaces_) {
        if (std::get_if<Address4>(&record.data) && std::get<Address4>(record.data) == item.address) return false;
      }
      // Another host of ours under this name (another process on this machine) answers with our addresses.
      return true;
    }
    return false;
  }

  void onConflict(Registration& registration, bool instance, bool host, Time now) {
    // Renames what was contested, then passes over further names the cache already shows as taken,
    // and starts again from the first probe even if the service was published before.
    if (instance) rename(registration, true);
    if (host) rename(registration, false);
    renameFromCache(registration);
    registration.phase = Phase::Probing;
    registration.step = 0;
    registration.next = now + settings_.probe_interval;
  }

  // Simultaneous probes: the lexicographically later set of records wins; the loser waits and probes again.
  void tieBreak(Registration& registration, const Message& probe, Time now) {
    const ServiceInfo& info = registration.info;
    const Name full = joinName(info.instance_, info.type_);
    // The instance name and the host name are contested separately, each with only the records
    // that carry it.
    for (const Name* claimed : {&full, &info.host_}) {
      std::vector<std::vector<uint8_t>> theirs, ours;
      for (const auto& record : probe.authorities) {
        if (record.name.same(*claimed)) theirs.push_back(tieBreakBytes(record));
      }
      if (theirs.empty()) continue;
      for (const auto& record : recordsOf(registration, nullptr)) {
        if (record.name.same(*claimed) && (record.klass & kTopBit)) ours.push_back(tieBreakBytes(record));
      }
      std::sort(theirs.begin(), theirs.end());
      std::sort(ours.begin(), ours.end());
      // Compares the sorted records pair by pair, and the first difference decides. If one side
      // runs out first, the longer list wins: two records that match the first two of three lose.
      // With equal lists neither side gives way.
      for (size_t i = 0;; ++i) {
        if (i == ours.size() || i == theirs.size()) {
          if (ours.size() < theirs.size()) {
            registration.step = 0;
            registration.next = now + kLostProbeWait;
          }
          break;
        }
        const int order = compareBytes(ours[i], theirs[i]);
        if (order > 0) break;
        if (order < 0) {
          registration.step = 0;
          registration.next = now + kLostProbeWait;
          return;
        }
      }
    }
  }

  // --- the network ---

  void sendOn(const Interface& item, const Message& message, const sockaddr_in* to = nullptr) {
    const auto bytes = encode(message);
    ip_mreqn request{};
    std::memcpy(&request.imr_address.s_addr, item.address.data(), 4);
    request.imr_ifindex = static_cast<int>(item.index);
    ::setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(settings_.port);
    group.sin_addr.s_addr = htonl(0xE00000FB);
    const sockaddr_in* target = to ? to : &group;
    ::sendto(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(target),
             sizeof *target);
  }

  // Repeats the query on each interface, since a multicast packet leaves by only one.
  void sendQuery(std::vector<Question> questions, std::vector<Record> known) {
    Message query;
    query.questions = std::move(questions);
    query.answers = std::move(known);
    for (const auto& item : interfaces_) sendOn(item, query);
  }

  // Reads until the socket is empty. The lock is taken anew for each packet, after decoding, so a
  // burst of traffic doesn't shut out the callers.
  void receiveAll(std::vector<uint8_t>& buffer) {
    for (;;) {
      sockaddr_in from{};
      iovec io{buffer.data(), buffer.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
      msghdr header{};
      header.msg_name = &from;
      header.msg_namelen = sizeof from;
      header.msg_iov = &io;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(socket_, &header, 0);
      if (n < 0) return;  // EAGAIN: drained; anything else: try again at the next wake-up
      unsigned index = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          index = static_cast<unsigned>(info.ipi_ifindex);
        }
      }
      // A packet larger than the buffer was cut off and can't be decoded whole. It is skipped, and
      // the loop goes on with the next.
      if ((header.msg_flags & MSG_TRUNC) != 0) continue;
      auto message = decode(std::span(buffer.data(), static_cast<size_t>(n)));
      if (!message) continue;  // malformed packets are dropped without a trace
      std::lock_guard guard(lock_);
      // The pointer leads into interfaces_ and is good only while the lock is held, which covers
      // both handlers below.
      const Interface* on = nullptr;
      for (const auto& item : interfaces_) {
        if (item.index == index) on = &item;
      }
      if (on == nullptr) continue;  // not an interface we serve (loopback among them)
      const Time now = Clock::now();
      if (message->response()) {
        // Responses must come from the mDNS port; those from any other are ignored. Queries are
        // accepted from any port, and onQuery() treats the odd ones as one-shot.
        if (ntohs(from.sin_port) == settings_.port) onResponse(*message, *on, from.sin_addr.s_addr, now);
      } else {
        onQuery(*message, *on, from, now);
      }
    }
  }

  void onResponse(const Message& message, const Interface& on, uint32_t sender, Time now) {
    std::vector<const Record*> records;
    for (const auto& record : message.answers) records.push_back(&record);
    for (const auto& record : message.additionals) records.push_back(&record);
    // Addresses last, so that a host is wanted when the same packet's SRV names it.
    std::stable_partition(records.begin(), records.end(), [](const Record* record) {
      return record->type != kTypeA && record->type != kTypeAaaa;
    });
    // All records are stored before the conflicts are judged, because onConflict() consults the
    // cache when it looks for a free name and should see what this packet brought.
    for (const Record* record : records) store(*record, on, sender, now);
    for (auto& [key, registration] : registrations_) {
      bool instanceTaken = false, hostTaken = false;
      for (const Record* record : records) {
        bool instance = false;
        // Goodbyes are passed over: a TTL of 0 gives a name up and doesn't claim it. One flag is
        // kept per name, so a packet with several clashing records causes one rename of each at
        // most.
        if (record->ttl > 0 && conflicts(registration, *record, instance)) (instance ? instanceTaken : hostTaken) = true;
      }
      if (instanceTaken || hostTaken) onConflict(registration, instanceTaken, hostTaken, now);
    }
  }

  // Before probing: names that the cache already shows in someone else's hands are changed at once (a
  // defender does not answer the same question twice within a second, so the next probe may hear nothing).
  void renameFromCache(Registration& registration) {
    // Each round tests the names chosen by the round before, until both are free in the cache. The
    // limit of 100 bounds the work when the cache holds a long run of taken names.
    for (int round = 0; round < 100; ++round) {
      bool instanceTaken = false, hostTaken = false;
      const ServiceInfo& info = registration.info;
      const Name full = joinName(info.instance_, info.type_);
      for (const Name* name : {&full, &info.host_}) {
        for (uint16_t type : {kTypeSrv, kTypeTxt, kTypeA}) {
          auto found = cache_.find(cacheKey(*name, type));
          if (found == cache_.end()) continue;
          for (const auto& entry : found->second) {
            bool instance = false;
            if (conflicts(registration, entry.record, instance)) (instance ? instanceTaken : hostTaken) = true;
          }
        }
      }
      if (!instanceTaken && !hostTaken) return;
      if (instanceTaken) rename(registration, true);
      if (hostTaken) rename(registration, false);
    }
  }

  // Whether a browse or a published service needs the record: the PTR data of a browsed type that
  // names an instance of it, SRV and TXT of such an instance, the addresses of a host that a cached SRV
  // names, and anything under the names being published (to see them taken).
  bool wanted(const Record& record) const {
    for (const auto& [key, browse] : browses_) {
      if (record.type == kTypePtr && record.name.same(browse.type)) {
        // For a browsed type the PTR's data decides alone: it must name an instance exactly one
        // label below the type, or the record is turned away.
        const auto* instance = std::get_if<Name>(&record.data);
        return instance != nullptr && instanceOf(*instance, browse.type);
      }
      if ((record.type == kTypeSrv || record.type == kTypeTxt) && instanceOf(record.name, browse.type) &&
          pointedTo(browse.type, record.name)) {
        return true;
      }
    }
    // hosts_ holds the targets of cached SRV records, so an address is accepted only after the SRV
    // that leads to it. onResponse() orders its records for this.
    if ((record.type == kTypeA || record.type == kTypeAaaa) && hosts_.contains(record.name.key())) return true;
    for (const auto& [key, registration] : registrations_) {
      const ServiceInfo& info = registration.info;
      if (record.name.same(info.host_) || record.name.same(joinName(info.instance_, info.type_))) return true;
    }
    return false;
  }

  // Whether the cache holds a PTR of the type naming the instance: an instance's own data is kept only for
  // an instance the cache has room for.
  bool pointedTo(const Name& type, const Name& instance) const {
    auto found = cache_.find(cacheKey(type, kTypePtr));
    if (found == cache_.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(), [&](const CacheEntry& entry) {
      const auto* named = std::get_if<Name>(&entry.record.data);
      return named != nullptr && named->same(instance);
    });
  }

  // Ends one entry's life in the cache.
  void forget(const CacheEntry& entry) {
    // Only keeps the counts right; the caller removes the entry itself. A host shared by three SRV
    // entries stays wanted until the third is forgotten.
    cached_--;
    if (const auto* srv = std::get_if<Srv>(&entry.record.data)) {
      auto host = hosts_.find(srv->target.key());
      if (host != hosts_.end() && --host->second == 0) hosts_.erase(host);
    }
  }

  // Takes in one record: irrelevant ones are turned away, a goodbye shortens the life of what it
  // matches, known data is renewed in place, and new data must first find room.
  void store(const Record& record, const Interface& on, uint32_t sender, Time now) {
    if (!wanted(record)) return;
    const std::string key = cacheKey(record.name, record.type);
    auto slot = cache_.find(key);
    if (slot == cache_.end()) {
      if (record.ttl == 0) return;  // a goodbye for nothing we hold
      slot = cache_.emplace(key, std::vector<CacheEntry>{}).first;
    }
    auto& entries = slot->second;
    if ((record.klass & kTopBit) != 0 && record.ttl > 0) {
      // Cache flush: the other data of this name and type goes a second from now, unless just received.
      for (auto& entry : entries) {
        // The one-second allowance keeps a host's addresses together: when two arrive in one
        // packet, both with the flush bit, storing the second must not end the first.
        if (!same_data(entry.record.data, record.data) && now - entry.received > kGoodbyeGrace) {
          entry.expires = std::min(entry.expires, now + kGoodbyeGrace);
        }
      }
    }
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const CacheEntry& entry) { return same_data(entry.record.data, record.data); });
    if (record.ttl == 0) {
      // min() keeps a goodbye from lengthening a life that would end sooner anyway.
      if (found != entries.end()) found->expires = std::min(found->expires, now + kGoodbyeGrace);
      return;
    }
    if (found == entries.end()) {
      // A name's own data makes room by its oldest; the instances of a type, and the cache, are full.
      if (record.type != kTypePtr && entries.size() >= kEntriesPerName) {
        auto oldest = std::min_element(entries.begin(), entries.end(), [](const CacheEntry& a, const CacheEntry& b) {
          return a.received < b.received;
        });
        // forget() comes before erase, as it reads the entry. It also lowers cached_, so the
        // newcomer finds a place even when the whole cache was full.
        forget(*oldest);
        entries.erase(oldest);
      }
      if (record.type == kTypePtr) makeRoomForInstance(entries, sender);
      if (entries.size() >= kInstancesPerType || cached_ >= kCacheEntries) {
        // A slot just created for the refused record is taken out again, so that no name stays in
        // the map without entries.
        if (entries.empty()) cache_.erase(slot);
        return;
      }
      entries.push_back(CacheEntry{record, now, now, 0, {}, sender, false});
      found = std::prev(entries.end());
      cached_++;
      if (const auto* srv = std::get_if<Srv>(&record.data)) hosts_[srv->target.key()]++;
    }
    found->record = record;
    // The flush bit belongs to the packet and not to the data, and is dropped because stored
    // records are sent out again as known answers.
    found->record.klass = static_cast<uint16_t>(record.klass & ~kTopBit);
    found->record.ttl = std::min(record.ttl, kLongestTtl);
    found->received = now;
    // Worked out after the TTL is set, as lifeOf() reads it. A PTR that had resolved before keeps
    // its answered mark here and so gets its full TTL at once.
    found->expires = now + seconds(lifeOf(*found));
    found->refreshed = 0;
    found->interfaces.insert(on.name);
    found->sender = sender;
  }

  static uint32_t lifeOf(const CacheEntry& entry) {
    // Only PTR entries can be unanswered in this sense; other records live by their TTL from the
    // start.
    const bool unanswered = entry.record.type == kTypePtr && !entry.answered;
    return unanswered ? std::min(entry.record.ttl, kUnansweredTtl) : entry.record.ttl;
  }

  // Before a new instance of a browsed type is stored: a sender at its share (an equal part of the type
  // among the senders holding any, itself included) gives up its own oldest unanswered instance (else its
  // oldest); a full type gives up the oldest unanswered one of anyone (else the oldest of whoever holds the
  // most). Alone, a sender may hold the whole type; while two or more flood it, a third still finds room.
  void makeRoomForInstance(std::vector<CacheEntry>& entries, uint32_t sender) {
    auto evictOldest = [&](auto&& among) {
      auto oldest = entries.end();
      // The first pass considers only unanswered instances and the second, run if that found none,
      // all that qualify. Resolved services therefore go last.
      for (int pass = 0; pass < 2 && oldest == entries.end(); ++pass) {
        for (auto at = entries.begin(); at != entries.end(); ++at) {
          if (!among(*at) || (pass == 0 && at->answered)) continue;
          if (oldest == entries.end() || at->received < oldest->received) oldest = at;
        }
      }
      if (oldest == entries.end()) return;
      dropInstance(*oldest);
      entries.erase(oldest);
    };
    std::map<uint32_t, size_t> shares;
    for (const auto& entry : entries) shares[entry.sender]++;
    // Has to be counted before the next line, where shares[sender] adds a zero entry for a sender
    // not seen yet. With two holders and a new third sender, each one's share is a third of the
    // limit.
    const size_t senders = shares.size() + (shares.contains(sender) ? 0 : 1);
    // The lower bound of 1 matters when there are more senders than places: the division gives 0,
    // and a sender that holds nothing would count as being at its share.
    if (shares[sender] >= std::max<size_t>(1, kInstancesPerType / senders)) {
      evictOldest([&](const CacheEntry& entry) { return entry.sender == sender; });
      shares[sender]--;
    }
    // Most calls end here, and also when the sender has just given up one of its own, unless the
    // type or the whole cache is still full.
    if (entries.size() < kInstancesPerType && cached_ < kCacheEntries) return;
    uint32_t most = sender;
    size_t mostHeld = 0;
    for (const auto& [who, count] : shares) {
      if (count > mostHeld) most = who, mostHeld = count;
    }
    bool anyUnanswered = std::any_of(entries.begin(), entries.end(), [](const CacheEntry& e) { return !e.answered; });
    // If anything is unanswered, all entries qualify and the first pass picks the oldest
    // unanswered one, whoever sent it. Otherwise only those of the largest holder do.
    evictOldest([&](const CacheEntry& entry) { return anyUnanswered || entry.sender == most; });
  }

  // A PTR entry leaves: the SRV and TXT of the instance it named go with it.
  void dropInstance(const CacheEntry& pointer) {
    forget(pointer);
    const auto* instance = std::get_if<Name>(&pointer.record.data);
    if (instance == nullptr) return;
    // SRV and TXT are kept only for an instance a PTR points to, so without it they would just
    // take up room. Other names' lists are erased here, and the caller's list of PTR entries stays
    // valid.
    for (uint16_t type : {kTypeSrv, kTypeTxt}) {
      auto found = cache_.find(cacheKey(*instance, type));
      if (found == cache_.end()) continue;
      for (const auto& entry : found->second) forget(entry);
      cache_.erase(found);
    }
  }

  void onQuery(const Message& query, const Interface& on, const sockaddr_in& from, Time now) {
    // A query from another port comes from a simple resolver that doesn't listen to the group, so
    // the answer goes straight back to it.
    const bool legacy = ntohs(from.sin_port) != settings_.port;
    bool unicast = legacy;
    // Records in the authority section mark a probe. Registrations still probing compare claims
    // with it; the others defend their names by answering in the loop below.
    if (!query.authorities.empty()) {
      for (auto& [key, registration] : registrations_) {
        if (registration.phase == Phase::Probing) tieBreak(registration, query, now);
      }
    }
    Message reply;
    reply.flags = 0x8400;
    std::vector<Record> additional;
    for (const auto& question : query.questions) {
      // The top bit of a question's class asks for a unicast reply. One such question is enough to
      // send the whole reply that way.
      if ((question.klass & kTopBit) != 0) unicast = true;
      for (auto& [key, registration] : registrations_) {
        if (registration.phase == Phase::Probing) continue;
        auto records = recordsOf(registration, &on);
        for (const auto& record : records) {
          if (!record.name.same(question.name) || (question.type != kTypeAny && question.type != record.type)) {
            continue;
          }
          if (knownAnswer(query, record)) continue;
          addOnce(reply.answers, record);
          // A PTR answer brings what resolving it needs; an SRV answer its addresses.
          for (const auto& extra : records) {
            const bool forPtr = record.type == kTypePtr && std::get<Name>(record.data).same(extra.name);
            const bool forSrv = (record.type == kTypeSrv || forPtr) && extra.type == kTypeA;
            if (forPtr || forSrv) addOnce(additional, extra);
          }
        }
      }
    }
    if (reply.answers.empty()) return;
    for (auto& record : additional) {
      // A record asked for directly is already among the answers and is not repeated as an
      // additional.
      const bool answered = std::any_of(reply.answers.begin(), reply.answers.end(), [&](const Record& r) {
        return r.name.same(record.name) && r.type == record.type && same_data(r.data, record.data);
      });
      if (!answered) reply.additionals.push_back(std::move(record));
    }
    // A one-shot resolver expects an ordinary DNS reply: its own id and questions returned, no
    // flush bit, which it would read as an unknown class, and a short TTL, as it won't hear later
    // changes. A PTR goes out with 10 s instead of 4500.
    if (legacy) {
      reply.id = query.id;
      reply.questions = query.questions;
      for (auto* section : {&reply.answers, &reply.additionals}) {
        for (auto& record : *section) {
          record.ttl = std::min(record.ttl, kLegacyTtl);
          record.klass = static_cast<uint16_t>(record.klass & ~kTopBit);
        }
      }
    }
    sendOn(on, reply, unicast ? &from : nullptr);
  }

  static void addOnce(std::vector<Record>& records, const Record& record) {
    for (const auto& r : records) {
      if (r.name.same(record.name) && r.type == record.type && same_data(r.data, record.data)) return;
    }
    records.push_back(record);
  }

  static bool knownAnswer(const Message& query, const Record& record) {
    for (const auto& known : query.answers) {
      // The asker's copy counts only with at least half our TTL left: 60 of 120 s for an SRV, 2250
      // of 4500 s for a PTR. An older one is answered, so that it gets renewed.
      if (known.name.same(record.name) && known.type == record.type && same_data(known.data, record.data) &&
          known.ttl >= record.ttl / 2) {
        return true;
      }
    }
    return false;
  }

  // Runs once, as the daemon's last act under the lock. Goodbyes go out while the registrations
  // still exist, and the confirmation comes last, so whoever receives it knows that the browse
  // queues are closed.
  void finish() {
    for (auto& [key, registration] : registrations_) {
      if (registration.phase != Phase::Probing) sendGoodbye(registration);
    }
    registrations_.clear();
    for (auto& [key, browse] : browses_) {
      browse.events->push(SearchStopped{browse.type.text()});
      browse.events->close();
    }
    browses_.clear();
    cache_.clear();
    hosts_.clear();
    cached_ = 0;
    if (confirmation_) {
      confirmation_->push(ShutDown{});
      confirmation_->close();
    }
  }

  Settings settings_;
  std::mt19937 random_;
  int socket_ = -1;
  int wake_ = -1;
  std::mutex lock_;
  bool stopping_ = false;
  // Null until shutdown() is called; finish() then puts the confirmation in.
  std::shared_ptr<Queue<ShutDown>> confirmation_;
  std::vector<Interface> interfaces_;
  Time next_interface_poll_{};
  std::map<std::string, Browse> browses_;
  // By the full name first asked for, not the one in use after renames. Two services registered
  // under the same name both have a place here.
  std::multimap<std::string, Registration> registrations_;
  std::map<std::string, std::vector<CacheEntry>> cache_;
  // Kept in step by store() and forget(), which spares adding up all the lists whenever the limit
  // is checked.
  size_t cached_ = 0;                          // entries in cache_
  std::map<std::string, size_t> hosts_;        // SRV targets in cache_, by name key: how many name each

 public:
  // Started by Client::start() and joined by the Client's destructor; the daemon itself does
  // neither.
  std::thread thread;
};

Outcome<std::unique_ptr<Client>> Client::start(Settings settings) {
  auto daemon = std::make_shared<Daemon>(settings);
  if (auto error = daemon->open()) return Outcome<std::unique_ptr<Client>>::failure(*error);
  try {
    // The thread holds its own reference to the daemon, so the tables and descriptors outlive the
    // loop. If the thread can't be created, that reference goes and the descriptors are closed
    // with the daemon.
    daemon->thread = std::thread([daemon] { daemon->run(); });
  } catch (const std::system_error& e) {
    return Outcome<std::unique_ptr<Client>>::failure(e.what());
  }
  return std::unique_ptr<Client>(new Client(std::move(daemon)));
}

Client::Client(std::shared_ptr<Daemon> daemon) : daemon_(std::move(daemon)) {}

Client::~Client() {
  // The flag must be set before the join, or the loop would never end. The join then waits until
  // finish() has sent the goodbyes, so destroying a client can block for a moment.
  daemon_->shutdown();  // refused when asked before: nothing more to do
  if (daemon_->thread.joinable()) daemon_->thread.join();
}

Outcome<std::shared_ptr<Queue<BrowseEvent>>> Client::browse(std::string_view type) { return daemon_->browse(type); }
std::optional<std::string> Client::stop_browse(std::string_view type) { return daemon_->stop_browse(type); }
std::optional<std::string> Client::register_service(const ServiceInfo& info) { return daemon_->register_service(info); }
Outcome<std::shared_ptr<Queue<Unregistered>>> Client::unregister(std::string_view fullname) {
  return daemon_->unregister(fullname);
}
Outcome<std::shared_ptr<Queue<ShutDown>>> Client::shutdown() { return daemon_->shutdown(); }

}  // namespace tavrin::mdns
