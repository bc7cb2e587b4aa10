# A one-connection TLS server for the transport's closing tests. Arguments:
# CERT KEY MODE. Prints its port, completes the handshake, writes "response"
# and ends the connection at once: MODE "notify" sends close_notify first,
# MODE "tcp" closes the socket without it.
import socket
import ssl
import sys

cert, key, mode = sys.argv[1:4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
raw, _ = listener.accept()
connection = context.wrap_socket(raw, server_side=True)
connection.recv(1)  # the client's first byte carries its last handshake flight
connection.sendall(b"response")
if mode == "notify":
    # unwrap sends close_notify, then waits for the client's, which never
    # comes: the time-out ends that wait.
    connection.settimeout(0.2)
    try:
        connection.unwrap()
    except (OSError, ValueError):
        pass
connection.close()
raw.close()
print("closed", flush=True)
