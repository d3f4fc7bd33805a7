#!/usr/bin/python3
"""A peer that works by the rules, as a process of its own: COUNT messages at RATE a second (0: as fast as
the other side answers), the first numbered FIRST. Prints "sent COUNT" when done.

  delivery_peer.py udp PORT SIZE COUNT RATE            OSC datagrams of SIZE bytes
  delivery_peer.py tcp PORT SIZE COUNT RATE            length-framed OSC packets of SIZE bytes on one stream
  delivery_peer.py launch NAME PATH IFACE LINKS SIZE FIRST COUNT   COUNT Launch calls at once, LINKS links each
                                                       of SIZE bytes, numbered from FIRST
  delivery_peer.py press METHOD COUNT                  COUNT calls of a media-player method at once
  delivery_peer.py mdns ADDRESS FIRST COUNT HOLD       COUNT services "Delivery <n>" published on ADDRESS at once
                                                       (python3-zeroconf), numbered from FIRST, kept HOLD seconds,
                                                       then withdrawn (goodbyes, said twice) and HOLD seconds more
"""
import socket
import struct
import sys
import time


def osc_message(size):
    address = b'/peer\0\0\0'
    tags = b',b\0\0'
    blob = max(0, size - len(address) - len(tags) - 4)
    blob -= blob % 4
    packet = address + tags + struct.pack('>i', blob) + b'\x5a' * blob
    return packet + b'\0' * (size - len(packet))


def paced(count, rate, send):
    start = time.monotonic()
    for i in range(count):
        if rate > 0:
            due = start + i / rate
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
        send(i)


def udp(port, size, count, rate):
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    datagram = osc_message(size)
    paced(count, rate, lambda i: out.sendto(datagram, ('127.0.0.1', port)))


def tcp(port, size, count, rate):
    packet = osc_message(size)
    framed = struct.pack('>I', len(packet)) + packet
    with socket.create_connection(('127.0.0.1', port)) as stream:
        paced(count, rate, lambda i: stream.sendall(framed))
        stream.shutdown(socket.SHUT_WR)
        stream.settimeout(30)
        while stream.recv(4096):
            pass


def calls(make, count):
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()
    state = {'left': count, 'failed': []}

    def done(connection, result):
        try:
            connection.call_finish(result)
        except GLib.Error as error:
            state['failed'].append(error.message)
        state['left'] -= 1
        if state['left'] == 0:
            loop.quit()

    # All on their way at once, on one connection: the bus keeps their order.
    for i in range(count):
        name, path, interface, method, parameters = make(i)
        bus.call(name, path, interface, method, parameters, None, Gio.DBusCallFlags.NO_AUTO_START, 60000, None, done)
    if count:
        loop.run()
    if state['failed']:
        raise SystemExit(f'{len(state["failed"])} calls failed: {state["failed"][0]}')


def link(number, size):
    text = f'tavrin://d/{number}/'
    return text + 'a' * max(0, size - len(text))


def launch(name, path, interface, links, size, first, count):
    from gi.repository import GLib

    def make(i):
        line = ['tavrin'] + [link(first + i * links + k, size) for k in range(links)]
        return name, path, interface, 'Launch', GLib.Variant('(ass)', (line, '/'))

    calls(make, count)


def press(method, count):
    calls(lambda i: ('org.mpris.MediaPlayer2.tavrin', '/org/mpris/MediaPlayer2', 'org.mpris.MediaPlayer2.Player',
                     method, None), count)


def mdns(address, first, count, hold):
    import asyncio
    import socket as sockets
    from zeroconf import DNSOutgoing, IPVersion, ServiceInfo
    from zeroconf.asyncio import AsyncZeroconf
    from zeroconf.const import _FLAGS_AA, _FLAGS_QR_RESPONSE

    kind = '_midi2._udp.local.'

    async def publish():
        zc = AsyncZeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
        infos = [ServiceInfo(kind, f'Delivery {n}.{kind}', addresses=[sockets.inet_aton(address)], port=5004,
                             server=f'delivery-{n}.local.') for n in range(first, first + count)]
        # Names of their own: no probing, all announced at once.
        announced = await asyncio.gather(*[zc.async_register_service(info, cooperating_responders=True)
                                           for info in infos])
        await asyncio.gather(*announced)
        await asyncio.sleep(hold)
        await zc.async_unregister_all_services()
        # zeroconf holds a multicast answer back a little: one to a query heard just before the goodbyes can
        # land after them and bring the services back. A second goodbye, as the rules allow, outlasts it.
        await asyncio.sleep(1)
        goodbye = DNSOutgoing(_FLAGS_QR_RESPONSE | _FLAGS_AA)
        for info in infos:
            goodbye.add_answer_at_time(info.dns_pointer(override_ttl=0), 0)
        zc.zeroconf.async_send(goodbye)
        await asyncio.sleep(hold)
        await zc.async_close()

    asyncio.run(publish())


def main(argv):
    what, args = argv[1], argv[2:]
    if what == 'udp':
        udp(int(args[0]), int(args[1]), int(args[2]), float(args[3]))
        count = int(args[2])
    elif what == 'tcp':
        tcp(int(args[0]), int(args[1]), int(args[2]), float(args[3]))
        count = int(args[2])
    elif what == 'launch':
        launch(args[0], args[1], args[2], int(args[3]), int(args[4]), int(args[5]), int(args[6]))
        count = int(args[6])
    elif what == 'press':
        press(args[0], int(args[1]))
        count = int(args[1])
    elif what == 'mdns':
        mdns(args[0], int(args[1]), int(args[2]), float(args[3]))
        count = int(args[2])
    else:
        raise SystemExit(f'no peer {what}')
    print(f'sent {count}', flush=True)


if __name__ == '__main__':
    main(sys.argv)
