#!/usr/bin/python3
"""What a hostile or careless peer sends to one of the shell's listeners, as fast as it can, as a process of
its own. Prints "flooded" and how much it sent when done.

  listener_flood.py udp PORT SIZE SECONDS      datagrams of SIZE bytes (an OSC message padded out)
  listener_flood.py bundle PORT COUNT          one length-framed OSC bundle of COUNT messages on TCP
  listener_flood.py header PORT BYTES          a TCP length header of 0x7fffffff, then BYTES of zeros
  listener_flood.py launch NAME PATH IFACE COUNT SIZE   COUNT Launch calls, each with a link of SIZE bytes
  listener_flood.py press COUNT METHOD         COUNT calls of a media-player method
  listener_flood.py invent PACKETS             mDNS responses announcing 13 invented instances each
"""
import socket
import struct
import sys
import time


def osc_message(size):
    address = b'/flood\0\0'
    tags = b',b\0\0'
    blob = max(0, size - len(address) - len(tags) - 4)
    blob -= blob % 4
    return address + tags + struct.pack('>i', blob) + b'\x5a' * blob


def udp(port, size, seconds):
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    datagram = osc_message(size) if size <= 65507 else b'\0' * size
    if len(datagram) < size:
        datagram += b'\0' * (size - len(datagram))
    end = time.monotonic() + seconds
    sent = 0
    while time.monotonic() < end:
        for _ in range(64):
            try:
                out.sendto(datagram, ('127.0.0.1', port))
                sent += 1
            except OSError:
                time.sleep(0.001)
    print(f'flooded {sent}', flush=True)


def framed(packet):
    return struct.pack('>I', len(packet)) + packet


def bundle(port, count):
    message = b'/m\0\0,i\0\0' + struct.pack('>i', 7)
    body = b''.join(struct.pack('>i', len(message)) + message for _ in range(count))
    packet = b'#bundle\0' + struct.pack('>Q', 1) + body
    with socket.create_connection(('127.0.0.1', port)) as stream:
        stream.sendall(framed(packet))
        time.sleep(0.5)
    print(f'flooded {len(packet)}', flush=True)


def header(port, size):
    with socket.create_connection(('127.0.0.1', port)) as stream:
        stream.sendall(struct.pack('>I', 0x7fffffff))
        chunk = b'\0' * 65536
        sent = 0
        while sent < size:
            stream.sendall(chunk)
            sent += len(chunk)
    print(f'flooded {sent}', flush=True)


def calls(make, count):
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()
    # As many calls on their way at once as the bus lets one client queue without refusing it.
    state = {'next': 0, 'left': count, 'failed': 0}

    def send():
        name, path, interface, method, parameters = make(state['next'])
        state['next'] += 1
        bus.call(name, path, interface, method, parameters, None, Gio.DBusCallFlags.NO_AUTO_START, 120000, None,
                 done)

    def done(connection, result):
        try:
            connection.call_finish(result)
        except GLib.Error:
            state['failed'] += 1
        state['left'] -= 1
        if state['next'] < count:
            send()
        if state['left'] == 0:
            loop.quit()

    for _ in range(min(count, 64)):
        send()
    loop.run()
    print(f'flooded {count} failed {state["failed"]}', flush=True)


def launch(name, path, interface, count, size):
    from gi.repository import GLib
    link = 'tavrin://flood/' + 'a' * max(0, size - len('tavrin://flood/'))
    calls(lambda i: (name, path, interface, 'Launch', GLib.Variant('(ass)', (['tavrin', link], '/'))), count)


def press(count, method):
    calls(lambda i: ('org.mpris.MediaPlayer2.tavrin', '/org/mpris/MediaPlayer2', 'org.mpris.MediaPlayer2.Player',
                     method, None), count)


def dns_name(text):
    out = b''
    for label in text.rstrip('.').split('.'):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b'\0'


def record(name, kind, ttl, data):
    return dns_name(name) + struct.pack('>HHIH', kind, 1, ttl, len(data)) + data


def invent(packets):
    kind = '_midi2._udp.local.'
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    out.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    out.bind(('', 5353))
    for serial in range(packets):
        answers, extras = [], []
        for i in range(13):
            instance = f'Invented {serial}-{i}.{kind}'
            answers.append(record(kind, 12, 4500, dns_name(instance)))
            extras.append(record(instance, 33, 4500, struct.pack('>HHH', 0, 0, 9) + dns_name(f'nowhere-{serial}-{i}.local.')))
            text = b'pad=' + b'x' * 200
            extras.append(record(instance, 16, 4500, bytes([len(text)]) + text))
        packet = struct.pack('>HHHHHH', 0, 0x8400, 0, len(answers), 0, len(extras)) + b''.join(answers + extras)
        out.sendto(packet, ('224.0.0.251', 5353))
        time.sleep(0.02)
    print(f'flooded {packets * 13}', flush=True)


def main(argv):
    what, args = argv[1], argv[2:]
    if what == 'udp':
        udp(int(args[0]), int(args[1]), float(args[2]))
    elif what == 'bundle':
        bundle(int(args[0]), int(args[1]))
    elif what == 'header':
        header(int(args[0]), int(args[1]))
    elif what == 'launch':
        launch(args[0], args[1], args[2], int(args[3]), int(args[4]))
    elif what == 'press':
        press(int(args[0]), args[1])
    elif what == 'invent':
        invent(int(args[0]))
    else:
        raise SystemExit(f'no flood {what}')


if __name__ == '__main__':
    main(sys.argv)
