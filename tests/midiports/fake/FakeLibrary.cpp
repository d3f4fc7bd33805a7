/*
 * Implements the port library interface on top of a shared FakeSequencer. The library creates one
 * sequencer client per input or output request and wraps it in an OwnedClient. The input or output
 * client lists ports through Lister, and on connect or create_virtual makes its own port and moves
 * the OwnedClient into the connection. Destroying whichever object holds the client at that point
 * deletes it with its ports and subscriptions. Input connections read their port on a thread of
 * their own, while outputs emit directly on the caller's thread.
 */
#include "FakeLibrary.h"

#include <thread>
#include <utility>

namespace tavrin::test::midiseq {

namespace {

using shell::midi::Error;
using shell::midi::InputConnection;
using shell::midi::LibraryPort;
using shell::midi::MessageCallback;
using shell::midi::OutputConnection;
using shell::midi::Result;
using shell::midi::Status;
namespace midi = shell::midi;

// One of these bits is enough to be listed. kOwnType shares bits with this mask, so ports made
// here show up in listings as well.
constexpr uint32_t kListedTypes = kTypeMidiGeneric | kTypeSynth | kTypeApplication;
constexpr uint32_t kOwnType = kTypeMidiGeneric | kTypeApplication;
// Both bits are needed, the same pair that FakeSequencer::subscribe demands of a sender; kWritable
// is the pair for a destination.
constexpr uint32_t kReadable = kCapRead | kCapSubsRead;
constexpr uint32_t kWritable = kCapWrite | kCapSubsWrite;

// Client in the high half, port in the low half: 24:1 becomes 0x1800000001. The port passes
// through uint32_t so that a negative one could not spread its sign bits over the client.
uint64_t pack(Address address) {
  return (static_cast<uint64_t>(address.client) << 32) | static_cast<uint32_t>(address.port);
}
// Reverses pack(): 0x1800000001 gives client 24 from the shift and port 1 from the mask.
Address unpack(LibraryPort port) {
  return Address{static_cast<int>(port.handle >> 32), static_cast<int>(port.handle & 0xffffffffu)};
}

Error error(std::string_view text) { return Error{std::string(text)}; }

// Owns a sequencer client and deletes it on destruction.
class OwnedClient {
 public:
  OwnedClient(std::shared_ptr<FakeSequencer> sequencer, int number)
      : sequencer_(std::move(sequencer)), number_(number) {}
  // A moved-from object holds -1 and a null sequencer pointer, so this check prevents both a
  // second delete and a null dereference.
  ~OwnedClient() {
    if (number_ >= 0) sequencer_->delete_client(number_);
  }
  OwnedClient(OwnedClient&& other) noexcept
      : sequencer_(std::move(other.sequencer_)), number_(std::exchange(other.number_, -1)) {}
  // Assigning would have to delete the client already held; only move construction is needed to
  // hand a client on.
  OwnedClient& operator=(OwnedClient&&) = delete;
  FakeSequencer& sequencer() const { return *sequencer_; }
  int number() const { return number_; }

 private:
  std::shared_ptr<FakeSequencer> sequencer_;
  int number_;
};

// Listing and naming shared by both client kinds. caps_ holds the capabilities a port must have to
// be of use to that kind.
class Lister {
 public:
  Lister(OwnedClient client, uint32_t caps) : client_(std::move(client)), caps_(caps) {}

  std::vector<LibraryPort> ports() const {
    std::vector<LibraryPort> listed;
    for (const auto& info : client_.sequencer().enumerate()) {
      // Any listed type bit will do, but the capabilities must all be there: a port with kCapRead
      // alone gives 0x1 where 0x21 is required and is left out.
      if ((info.type & kListedTypes) != 0 && (info.caps & caps_) == caps_) listed.push_back(LibraryPort{pack(info.address)});
    }
    return listed;
  }
  std::string port_id(LibraryPort port) const { return unpack(port).text(); }
  Result<std::string> port_name(LibraryPort port) const {
    // A port can vanish or become unreadable between listing and naming, which gives the invalid
    // port error instead of a name.
    auto info = client_.sequencer().port_info(unpack(port));
    if (!info) return error(midi::kInvalidPort);
    // Client name, port name, then address: client "Synth" with port "Out" at 24:0 reads
    // "Synth:Out 24:0".
    return info->client_name + ":" + info->port_name + " " + info->address.text();
  }

 protected:
  OwnedClient client_;
  uint32_t caps_;
};

// Runs the callback on its own thread for messages arriving at the own port, until that port is
// gone.
class FakeInputConnection final : public InputConnection {
 public:
  FakeInputConnection(OwnedClient client, Address own, uint8_t filter, MessageCallback callback)
      : client_(std::move(client)) {
    // The thread uses a plain pointer, which stays valid because client_ keeps the sequencer alive
    // until after the join.
    FakeSequencer* sequencer = &client_.sequencer();
    thread_ = std::thread([sequencer, own, filter, callback = std::move(callback)] {
      while (auto event = sequencer->next_event(own)) {
        // Filtered messages are taken off the queue and dropped here, so they do not reappear
        // later.
        if (!midi::filtered(filter, event->bytes)) callback(event->micros, event->bytes);
      }
    });
  }
  ~FakeInputConnection() override {
    // Deleting the client ends the thread's wait.
    client_.sequencer().delete_client(client_.number());
    // Waits for a callback in progress to return, so the connection must not be destroyed from
    // inside its own callback. Afterwards client_ deletes the same number again, which finds
    // nothing to remove.
    thread_.join();
  }

 private:
  OwnedClient client_;
  std::thread thread_;
};

class FakeOutputConnection final : public OutputConnection {
 public:
  FakeOutputConnection(OwnedClient client, Address own) : client_(std::move(client)), own_(own) {}
  Status send(std::span<const uint8_t> message) override {
    // The own port is looked up first because emit() reports nothing. Having no subscribers is not
    // an error: the message is then dropped and send still succeeds.
    if (!client_.sequencer().port_info(own_)) return error("could not send MIDI message");
    client_.sequencer().emit(own_, {message.begin(), message.end()}, client_.sequencer().now_micros());
    return midi::done();
  }

 private:
  OwnedClient client_;
  Address own_;
};

// A string_view may carry a null character in its middle. An empty name passes this check.
bool has_null(std::string_view name) { return name.find('\0') != std::string_view::npos; }

// Lists ports that can be read from, while its own port is writable, since it is the receiving
// end. A successful connect or create_virtual moves client_ away, so the object must not be used
// after that.
class FakeInputClient final : public midi::InputClient, Lister {
 public:
  explicit FakeInputClient(OwnedClient client) : Lister(std::move(client), kReadable) {}
  std::vector<LibraryPort> ports() override { return Lister::ports(); }
  std::string port_id(LibraryPort port) override { return Lister::port_id(port); }
  Result<std::string> port_name(LibraryPort port) override { return Lister::port_name(port); }
  // The value is copied into the connection when it is made, so it has to be set before
  // connecting.
  void set_filter(uint8_t filter) override { filter_ = filter; }

  Result<std::unique_ptr<InputConnection>> connect(LibraryPort port, std::string_view port_name,
                                                   MessageCallback callback) override {
    // The name is checked before the port, so a bad name on a missing port reports the name.
    if (has_null(port_name)) return error(midi::kNullInName);
    FakeSequencer& sequencer = client_.sequencer();
    if (!sequencer.port_info(unpack(port))) return error(midi::kInvalidPort);
    auto own = sequencer.create_port(client_.number(), std::string(port_name), kOwnType, kWritable);
    if (!own) return error(midi::kNoInputPort);
    // The chosen port is the sender here. If this fails, client_ has not been moved, and the new
    // port goes when the client is deleted.
    if (!sequencer.subscribe(unpack(port), *own)) return error(midi::kNoInputSubscription);
    return std::unique_ptr<InputConnection>(
        std::make_unique<FakeInputConnection>(std::move(client_), *own, filter_, std::move(callback)));
  }

  // Subscribes to nothing: the port waits for others to subscribe to it, and the reading thread
  // starts at once.
  Result<std::unique_ptr<InputConnection>> create_virtual(std::string_view port_name,
                                                          MessageCallback callback) override {
    if (has_null(port_name)) return error(midi::kNullInName);
    auto own = client_.sequencer().create_port(client_.number(), std::string(port_name), kOwnType, kWritable);
    if (!own) return error(midi::kNoInputPort);
    return std::unique_ptr<InputConnection>(
        std::make_unique<FakeInputConnection>(std::move(client_), *own, filter_, std::move(callback)));
  }

 private:
  uint8_t filter_ = 0;
};

// Mirror image of the input client: it lists writable ports and makes a readable port of its own
// to send from.
class FakeOutputClient final : public midi::OutputClient, Lister {
 public:
  explicit FakeOutputClient(OwnedClient client) : Lister(std::move(client), kWritable) {}
  std::vector<LibraryPort> ports() override { return Lister::ports(); }
  std::string port_id(LibraryPort port) override { return Lister::port_id(port); }
  Result<std::string> port_name(LibraryPort port) override { return Lister::port_name(port); }

  Result<std::unique_ptr<OutputConnection>> connect(LibraryPort port, std::string_view port_name) override {
    if (has_null(port_name)) return error(midi::kNullInName);
    FakeSequencer& sequencer = client_.sequencer();
    if (!sequencer.port_info(unpack(port))) return error(midi::kInvalidPort);
    auto own = sequencer.create_port(client_.number(), std::string(port_name), kOwnType, kReadable);
    if (!own) return error(midi::kNoOutputPort);
    // The own port is the sender this time, so the arguments are the other way round from the
    // input side.
    if (!sequencer.subscribe(*own, unpack(port))) return error(midi::kNoOutputSubscription);
    return std::unique_ptr<OutputConnection>(std::make_unique<FakeOutputConnection>(std::move(client_), *own));
  }

  Result<std::unique_ptr<OutputConnection>> create_virtual(std::string_view port_name) override {
    if (has_null(port_name)) return error(midi::kNullInName);
    auto own = client_.sequencer().create_port(client_.number(), std::string(port_name), kOwnType, kReadable);
    if (!own) return error(midi::kNoOutputPort);
    return std::unique_ptr<OutputConnection>(std::make_unique<FakeOutputConnection>(std::move(client_), *own));
  }
};

class FakeLibrary final : public midi::PortLibrary {
 public:
  explicit FakeLibrary(std::shared_ptr<FakeSequencer> sequencer) : sequencer_(std::move(sequencer)) {}

  Result<std::unique_ptr<midi::InputClient>> input(std::string_view client_name) override {
    auto number = sequencer_->create_client(std::string(client_name));
    // Reached when the test has made client creation fail or has used up its allowance.
    if (!number) return error(midi::kInitFailed);
    return std::unique_ptr<midi::InputClient>(std::make_unique<FakeInputClient>(OwnedClient(sequencer_, *number)));
  }
  Result<std::unique_ptr<midi::OutputClient>> output(std::string_view client_name) override {
    auto number = sequencer_->create_client(std::string(client_name));
    if (!number) return error(midi::kInitFailed);
    return std::unique_ptr<midi::OutputClient>(std::make_unique<FakeOutputClient>(OwnedClient(sequencer_, *number)));
  }

 private:
  std::shared_ptr<FakeSequencer> sequencer_;
};

}  // namespace

// The caller can keep its own pointer to the same sequencer and watch or change what the library
// sees.
std::shared_ptr<midi::PortLibrary> fake_library(std::shared_ptr<FakeSequencer> sequencer) {
  return std::make_shared<FakeLibrary>(std::move(sequencer));
}

}  // namespace tavrin::test::midiseq
