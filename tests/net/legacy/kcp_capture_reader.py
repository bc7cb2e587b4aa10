"""Reads datagrams captured between two legacy KCP transports (insecure
sessions) and reports what KCP carried in them, as JSON on stdout.

Input on stdin: records of [direction byte (0 client to server, 1 back)]
[u32 big-endian length][datagram]. The session headers in front of the KCP
segments are not parsed: the reader takes the first offset from which the
rest of the datagram is an exact chain of KCP segments (24-byte little-endian
header: conversation, command, fragment, window, time, sequence number,
unacknowledged, length). Data segments (command 81) are joined per direction
and conversation by sequence number into KCP messages.

Output: {"convs": [...], "messages": {"<dir>:<conv>": [...]}} where a data
conversation's entry lists each message's first byte (the remaining count,
0 for an end marker) and the control conversation's the messages as text.
"""

import json
import struct
import sys

HEADER = struct.Struct("<IBBHIIII")


def chain(datagram, offset):
    segments = []
    position = offset
    while position < len(datagram):
        if position + HEADER.size > len(datagram):
            return None
        conv, cmd, frg, wnd, ts, sn, una, length = HEADER.unpack_from(datagram, position)
        if cmd not in (81, 82, 83, 84) or conv > 4096:
            return None
        end = position + HEADER.size + length
        if end > len(datagram):
            return None
        segments.append((conv, cmd, frg, sn, datagram[position + HEADER.size:end]))
        position = end
    return segments if segments else None


def main():
    data = sys.stdin.buffer.read()
    position = 0
    pushes = {}
    convs = set()
    while position + 5 <= len(data):
        direction = data[position]
        (length,) = struct.unpack_from(">I", data, position + 1)
        datagram = data[position + 5:position + 5 + length]
        position += 5 + length
        for offset in range(0, min(len(datagram), 48)):
            segments = chain(datagram, offset)
            if segments is None:
                continue
            for conv, cmd, frg, sn, payload in segments:
                convs.add(conv)
                if cmd == 81:
                    pushes.setdefault((direction, conv), {})[sn] = (frg, payload)
            break
    messages = {}
    for (direction, conv), by_sn in sorted(pushes.items()):
        out = []
        current = b""
        sn = 0
        while sn in by_sn:
            frg, payload = by_sn[sn]
            current += payload
            if frg == 0:
                if conv == 0:
                    out.append(current.decode("latin-1"))
                elif current:
                    out.append(current[0])
                current = b""
            sn += 1
        messages["%d:%d" % (direction, conv)] = out
    json.dump({"convs": sorted(convs), "messages": messages}, sys.stdout)


main()
