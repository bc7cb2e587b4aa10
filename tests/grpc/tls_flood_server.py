# A TLS server that keeps sending. Arguments: CERT KEY MODE. Prints its port
# and serves one connection at a time; each connection ends when the client
# goes away or after 60 seconds.
#   MODE "frames": the HTTP/2 SETTINGS frame and its acknowledgement, then
#                  16 KiB frames of an unknown type on stream 0 (legal, and
#                  not flow-controlled)
#   MODE "bytes":  64 MiB of application data as fast as the client takes
#                  it, then the line "sent"
import socket
import ssl
import sys
import time

cert, key, mode = sys.argv[1:4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.set_alpn_protocols(["h2"])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(4)
print(listener.getsockname()[1], flush=True)

SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00" + b"\x00\x00\x00\x04\x01\x00\x00\x00\x00"
UNKNOWN = (16384).to_bytes(3, "big") + b"\xee\x00\x00\x00\x00\x00" + b"u" * 16384
DATA = b"d" * 65536

while True:
    raw, _ = listener.accept()
    try:
        connection = context.wrap_socket(raw, server_side=True)
        if mode == "frames":
            connection.sendall(SETTINGS)
        if mode == "bytes":
            for _ in range(1024):
                connection.sendall(DATA)
            print("sent", flush=True)
        end = time.monotonic() + 60
        while mode == "frames" and time.monotonic() < end:
            connection.sendall(UNKNOWN)
    except (OSError, ValueError):
        pass
    finally:
        raw.close()
