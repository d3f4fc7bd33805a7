"""An independent mDNS peer for the tests: zeroconf on one IPv4 address. One line out per step, flushed.

register ADDRESS NAME PORT SERVER [KEY=VALUE...]: publishes NAME._midi2._udp.local. on SERVER; prints
    "registered"; on a line "quit" unregisters (goodbye packets) and prints "unregistered".
serve ADDRESS NAME PORT SERVER [KEY=VALUE...]: as register, and a UDP peer on ADDRESS:PORT, bound before it
    registers: prints "datagram HOST:PORT HEX" for each datagram and sends it back to its sender unchanged.
resolve ADDRESS: prints a JSON line for every service of the type it resolves, and "removed NAME" for every
    one that goes; ends on a line "quit".
"""
import json
import queue
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

TYPE = "_midi2._udp.local."


def say(line):
    print(line, flush=True)


def register(zc, address, name, port, server, pairs):
    properties = dict(pair.split("=", 1) for pair in pairs)
    info = ServiceInfo(TYPE, f"{name}.{TYPE}", addresses=[socket.inet_aton(address)], port=int(port),
                       properties=properties, server=server)
    zc.register_service(info, allow_name_change=False)
    say("registered")
    sys.stdin.readline()
    zc.unregister_service(info)
    say("unregistered")


def serve(zc, address, name, port, server, pairs):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((address, int(port)))

    def answer():
        while True:
            data, sender = udp.recvfrom(2048)
            say(f"datagram {sender[0]}:{sender[1]} {data.hex(' ')}")
            udp.sendto(data, sender)

    threading.Thread(target=answer, daemon=True).start()
    register(zc, address, name, port, server, pairs)


def resolve(zc):
    changes = queue.Queue()

    def on_change(zeroconf, service_type, name, state_change):
        changes.put((name, state_change))

    threading.Thread(target=lambda: (sys.stdin.readline(), changes.put(None)), daemon=True).start()
    browser = ServiceBrowser(zc, TYPE, handlers=[on_change])
    while True:
        change = changes.get()
        if change is None:
            break
        name, state = change
        if state is ServiceStateChange.Removed:
            say(f"removed {name}")
            continue
        info = ServiceInfo(TYPE, name)
        if not info.request(zc, 3000):
            say(f"unresolved {name}")
            continue
        say(json.dumps({
            "name": name,
            "server": info.server,
            "port": info.port,
            "addresses": info.parsed_addresses(),
            "properties": {k.decode(): (v.decode() if v is not None else None)
                           for k, v in info.properties.items()},
        }, sort_keys=True))
    browser.cancel()


def main():
    mode, address = sys.argv[1], sys.argv[2]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    try:
        if mode in ("register", "serve"):
            (register if mode == "register" else serve)(zc, address, *sys.argv[3:6], sys.argv[6:])
        else:
            resolve(zc)
    finally:
        zc.close()


if __name__ == "__main__":
    main()
