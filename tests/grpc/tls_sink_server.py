# A one-connection TLS server that reads late and slowly. Arguments: CERT KEY
# COUNT. Prints its port, completes the handshake, waits a moment so that the
# client's socket fills up, then reads COUNT bytes a few hundred at a time
# and prints their number and SHA-256 digest.
import hashlib
import socket
import ssl
import sys
import time

cert, key, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
raw, _ = listener.accept()
connection = context.wrap_socket(raw, server_side=True)
time.sleep(0.3)
digest = hashlib.sha256()
received = 0
while received < count:
    chunk = connection.recv(min(700, count - received))
    if not chunk:
        break
    digest.update(chunk)
    received += len(chunk)
print(received, digest.hexdigest(), flush=True)
connection.close()
raw.close()
