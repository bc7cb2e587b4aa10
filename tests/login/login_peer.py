# What the login test servers share. Each server runs from a temporary copy
# and is given this folder as its first argument; it puts that on sys.path to
# import this module.
import importlib
import os
import subprocess
import sys
import tempfile
from concurrent import futures

import grpc


def compile_protos(proto_dir, *names):
    """Compiles <name>.proto of proto_dir with protoc; returns the modules."""
    out_dir = tempfile.mkdtemp()
    subprocess.run(["protoc", "-I", proto_dir, "--python_out=" + out_dir] +
                   [os.path.join(proto_dir, name + ".proto") for name in names], check=True)
    sys.path.insert(0, out_dir)
    return [importlib.import_module(name + "_pb2") for name in names]


def serve(handler, max_workers, tls_files=()):
    """Serves handler on a free port of 127.0.0.1, over TLS when given a
    certificate and a key file, prints the port and runs until ended."""
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=max_workers))
    server.add_generic_rpc_handlers((handler,))
    if len(tls_files) >= 2:
        with open(tls_files[0], "rb") as cert, open(tls_files[1], "rb") as key:
            credentials = grpc.ssl_server_credentials([(key.read(), cert.read())])
        port = server.add_secure_port("127.0.0.1:0", credentials)
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    server.wait_for_termination()
