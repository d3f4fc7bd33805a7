// libasound's sequencer functions with ALSA's calling contract, over the fake sequencer. Built twice: whole,
// and (FAKE_ASOUND_LACKING) without two UMP functions, as an older alsa-lib would be.
#include "FakeAsound.h"

#include <poll.h>

#include <cerrno>
#include <string>

using tavrin::shell::midi::ump::SeqUmpEvent;
using tavrin::test::midiseq::Address;
using tavrin::test::umpfake::Control;

namespace {

// Set by fake_asound_attach and dereferenced without a check, so attaching has to come before the
// first sequencer call.
Control* control = nullptr;

// What a sequencer handle points to. `received` is the storage behind the event pointer handed out
// by snd_seq_ump_event_input, so that pointer holds only until the next event is read or the
// handle is closed.
struct Seq {
  int client = 0;
  int waker = -1;
  bool nonblocking = false;
  SeqUmpEvent received{};
};

// `client` starts at -1 so that a fresh record makes the first snd_seq_query_next_client call
// accept client 0.
struct ClientRecord {
  int client = -1;
  std::string name;
  int midi_version = 0;
};

struct PortRecord {
  int client = 0;
  int port = -1;
  std::string name;
  unsigned capability = 0;
};

// Allocation adds 1 and freeing takes 1 away, so a test that reads anything but 0 from
// Control::records() afterwards has found a leaked record.
void count_record(int change) {
  std::lock_guard guard(control->lock);
  control->live_records += change;
}

// Only snd_seq_ump_event_input calls this, and the lacking build compiles that function out, hence
// the attribute.
[[maybe_unused]] std::vector<int> own_ports(int client) {
  std::vector<int> ports;
  for (const auto& info : control->sequencer->enumerate()) {
    if (info.address.client == client) ports.push_back(info.address.port);
  }
  return ports;
}

}  // namespace

extern "C" {

void fake_asound_attach(Control* attached) { control = attached; }

int snd_seq_open(void** seq, const char* name, int streams, int mode) {
  // enter() counts the call even when it is scripted to fail. Its error number is positive and is
  // negated here: after fail("snd_seq_open", 2) the caller gets -2.
  if (int error = control->enter("snd_seq_open")) return -error;
  if (std::string(name) != "default" || streams != 3 || mode != 0) return -EINVAL;
  auto client = control->sequencer->create_client("", 0);
  if (!client) return -ENOENT;
  // The default name contains the client number, which is known only after creation, so the client
  // is first created with an empty name.
  control->sequencer->set_client_name(*client, "Client-" + std::to_string(*client));
  auto* made = new Seq;
  made->client = *client;
  // Non-blocking, so that draining it in snd_seq_ump_event_input returns at once when no wake is
  // pending.
  made->waker = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  {
    std::lock_guard guard(control->lock);
    control->wakers[made->client] = made->waker;
  }
  *seq = made;
  return 0;
}

int snd_seq_close(void* handle) {
  auto* seq = static_cast<Seq*>(handle);
  // The scripted error is ignored: a close is counted but always goes through, so the client and
  // its descriptor are released.
  control->enter("snd_seq_close");
  control->sequencer->delete_client(seq->client);
  {
    std::lock_guard guard(control->lock);
    // The entry goes before the descriptor is closed. Control::wake writes under the same lock, so
    // it cannot pick up a number that is already closed or reused.
    control->wakers.erase(seq->client);
  }
  close(seq->waker);
  delete seq;
  return 0;
}

int snd_seq_set_client_name(void* handle, const char* name) {
  if (int error = control->enter("snd_seq_set_client_name")) return -error;
  control->sequencer->set_client_name(static_cast<Seq*>(handle)->client, name);
  return 0;
}

int snd_seq_set_client_midi_version(void* handle, int version) {
  if (int error = control->enter("snd_seq_set_client_midi_version")) return -error;
  control->sequencer->set_client_midi_version(static_cast<Seq*>(handle)->client, version);
  return 0;
}

int snd_seq_client_id(void* handle) {
  control->enter("snd_seq_client_id");
  return static_cast<Seq*>(handle)->client;
}

int snd_seq_client_info_malloc(void** info) {
  if (int error = control->enter("snd_seq_client_info_malloc")) return -error;
  *info = new ClientRecord;
  count_record(1);
  return 0;
}

void snd_seq_client_info_free(void* info) {
  control->enter("snd_seq_client_info_free");
  delete static_cast<ClientRecord*>(info);
  count_record(-1);
}

void snd_seq_client_info_set_client(void* info, int client) { static_cast<ClientRecord*>(info)->client = client; }
int snd_seq_client_info_get_client(const void* info) { return static_cast<const ClientRecord*>(info)->client; }
const char* snd_seq_client_info_get_name(void* info) { return static_cast<ClientRecord*>(info)->name.c_str(); }
int snd_seq_client_info_get_midi_version(const void* info) {
  return static_cast<const ClientRecord*>(info)->midi_version;
}

// The record is both cursor and result: the first client numbered above it overwrites it. With
// clients 0 and 24, a fresh record gives 0, then 24, then -ENOENT. The walk reaches every client
// only if clients() lists them in ascending order.
int snd_seq_query_next_client(void*, void* info) {
  auto* record = static_cast<ClientRecord*>(info);
  for (const auto& client : control->sequencer->clients()) {
    if (client.number <= record->client) continue;
    *record = ClientRecord{client.number, client.name, client.midi_version};
    return 0;
  }
  return -ENOENT;
}

int snd_seq_port_info_malloc(void** info) {
  if (int error = control->enter("snd_seq_port_info_malloc")) return -error;
  *info = new PortRecord;
  count_record(1);
  return 0;
}

void snd_seq_port_info_free(void* info) {
  control->enter("snd_seq_port_info_free");
  delete static_cast<PortRecord*>(info);
  count_record(-1);
}

void snd_seq_port_info_set_client(void* info, int client) { static_cast<PortRecord*>(info)->client = client; }
void snd_seq_port_info_set_port(void* info, int port) { static_cast<PortRecord*>(info)->port = port; }
int snd_seq_port_info_get_port(const void* info) { return static_cast<const PortRecord*>(info)->port; }
const char* snd_seq_port_info_get_name(const void* info) { return static_cast<const PortRecord*>(info)->name.c_str(); }
unsigned snd_seq_port_info_get_capability(const void* info) {
  return static_cast<const PortRecord*>(info)->capability;
}

// Works like the client walk but stays within the record's client. The caller sets the client and
// puts the port to -1 to start from port 0.
int snd_seq_query_next_port(void*, void* info) {
  auto* record = static_cast<PortRecord*>(info);
  for (const auto& port : control->sequencer->enumerate()) {
    if (port.address.client != record->client || port.address.port <= record->port) continue;
    *record = PortRecord{record->client, port.address.port, port.port_name, port.caps};
    return 0;
  }
  return -ENOENT;
}

int snd_seq_create_simple_port(void* handle, const char* name, unsigned caps, unsigned type) {
  if (int error = control->enter("snd_seq_create_simple_port")) return -error;
  const int client = static_cast<Seq*>(handle)->client;
  // A forced number bypasses the sequencer's own choice. It is not cleared here, so later ports
  // ask for the same number until the test changes it or resets the Control.
  if (control->forced_port >= 0) return control->sequencer->add_port(client, control->forced_port, name, type, caps).port;
  auto made = control->sequencer->create_port(client, name, type, caps);
  return made ? made->port : -ENOMEM;
}

#ifndef FAKE_ASOUND_LACKING
// Events flow from the other client's port into ours, so the foreign address is the first argument
// of subscribe. snd_seq_connect_to passes the two the other way round.
int snd_seq_connect_from(void* handle, int my_port, int src_client, int src_port) {
  if (int error = control->enter("snd_seq_connect_from")) return -error;
  const int client = static_cast<Seq*>(handle)->client;
  return control->sequencer->subscribe(Address{src_client, src_port}, Address{client, my_port}) ? 0 : -ENOENT;
}
#endif

int snd_seq_connect_to(void* handle, int my_port, int dest_client, int dest_port) {
  if (int error = control->enter("snd_seq_connect_to")) return -error;
  const int client = static_cast<Seq*>(handle)->client;
  return control->sequencer->subscribe(Address{client, my_port}, Address{dest_client, dest_port}) ? 0 : -ENOENT;
}

int snd_seq_nonblock(void* handle, int nonblock) {
  if (int error = control->enter("snd_seq_nonblock")) return -error;
  static_cast<Seq*>(handle)->nonblocking = nonblock != 0;
  return 0;
}

int snd_seq_poll_descriptors(void* handle, pollfd* fds, unsigned space, short events) {
  if (int error = control->enter("snd_seq_poll_descriptors")) return -error;
  // With no room in the array nothing is written and 0 descriptors are reported.
  if (space < 1) return 0;
  fds[0] = pollfd{static_cast<Seq*>(handle)->waker, events, 0};
  return 1;
}

#ifndef FAKE_ASOUND_LACKING
// Hands out one event per call and returns 1, or sets the pointer to null and returns -EAGAIN when
// no port has any. A scripted error returns before the event pointer is touched.
int snd_seq_ump_event_input(void* handle, SeqUmpEvent** event) {
  auto* seq = static_cast<Seq*>(handle);
  if (int error = control->enter("snd_seq_ump_event_input")) return -error;
  // Reading in blocking mode is only noted as a fault, and the read still proceeds. The test sees
  // it by looking at `faults`.
  if (!seq->nonblocking) {
    std::lock_guard guard(control->lock);
    control->faults.push_back("input read while blocking");
  }
  // Ports are tried in enumeration order, so events waiting on an earlier port come out before
  // those of a later one, whichever arrived first.
  for (int port : own_ports(seq->client)) {
    if (auto next = control->sequencer->try_next_event(Address{seq->client, port})) {
      // The copy takes a whole event's size, so the queued bytes must be at least that long.
      // Control::deliver builds them at exactly that size.
      std::memcpy(&seq->received, next->bytes.data(), sizeof seq->received);
      *event = &seq->received;
      return 1;
    }
  }
  // Reached when no port had an event. One read takes the eventfd back to 0 however many wakes
  // were added, so poll does not keep reporting old ones.
  uint64_t count = 0;
  (void)!read(seq->waker, &count, sizeof count);
  *event = nullptr;
  return -EAGAIN;
}
#endif

// A broken rule is recorded in `faults` but does not stop the send: the event is still stored,
// counted and delivered, and the result is 0. Tests must therefore check `faults` as well as the
// return value.
int snd_seq_ump_event_output_direct(void* handle, SeqUmpEvent* event) {
  auto* seq = static_cast<Seq*>(handle);
  if (int error = control->enter("snd_seq_ump_event_output_direct")) return -error;
  const SeqUmpEvent& e = *event;
  auto fault = [](const char* text) {
    std::lock_guard guard(control->lock);
    control->faults.push_back(text);
  };
  if (e.type != 0 || e.flags != 0x20 || e.tag != 0 || e.queue != 253) fault("header");
  if (e.time[0] != 0 || e.time[1] != 0) fault("time");
  // The sender leaves its client number at 0. The real one comes from the handle, both for the
  // port check below and for the delivery address.
  if (e.source.client != 0) fault("source client");
  if (!control->sequencer->port_info(Address{seq->client, e.source.port})) fault("source port is not ours");
  if (e.dest.client != 254 || e.dest.port != 253) fault("destination");
  // Only the words the packet type calls for may be set. A first word of 0x40903C00 starts a
  // two-word packet, so ump[2] and ump[3] must be 0.
  const size_t words = tavrin::shell::midi::ump::packet_words(e.ump[0]);
  for (size_t i = words; i < 4; ++i) {
    if (e.ump[i] != 0) fault("words beyond the packet");
  }
  {
    // The lock is released before deliver() is called, because deliver() reaches wake(), which
    // takes the same non-recursive mutex and would deadlock.
    std::lock_guard guard(control->lock);
    std::memcpy(control->last_sent.data(), event, sizeof *event);
    ++control->sent;
  }
  const Address from{seq->client, e.source.port};
  // Without subscribers the event is counted as sent but never emitted.
  if (!control->sequencer->subscribers_of(from).empty()) control->deliver(from, e);
  return 0;
}

}  // extern "C"
