# A gRPC server for the channel tests: generic handlers with identity
# serializers, so requests and responses are raw bytes. Prints its port,
# then one line per observation. With the arguments CERT KEY it serves TLS
# with that certificate chain and key (PEM files); with --max-streams=N it
# allows N concurrent streams on a connection.
#   /test.Echo/Echo      the request back
#   /test.Echo/Abort     request "code:message": aborts with them
#   /test.Echo/Sleep     request "ms": sleeps, then answers "slept"
#   /test.Echo/Metadata  answers the invocation metadata as "key=value" lines
#   /test.Echo/Deadline  answers the time remaining in whole milliseconds
import sys
import time
from concurrent import futures

import grpc


def echo(request, context):
    return request


def abort(request, context):
    code, _, message = request.decode().partition(":")
    status = next(s for s in grpc.StatusCode if s.value[0] == int(code))
    context.abort(status, message)


def sleep(request, context):
    time.sleep(int(request.decode()) / 1000.0)
    return b"slept"


def metadata(request, context):
    lines = ["%s=%s" % (k, v) for k, v in context.invocation_metadata()]
    return "\n".join(lines).encode()


def deadline(request, context):
    remaining = context.time_remaining()
    return str(-1 if remaining is None else int(remaining * 1000)).encode()


HANDLERS = {"Echo": echo, "Abort": abort, "Sleep": sleep, "Metadata": metadata,
            "Deadline": deadline}


class Generic(grpc.GenericRpcHandler):
    def service(self, details):
        service, _, method = details.method.rpartition("/")
        if service != "/test.Echo" or method not in HANDLERS:
            return None
        return grpc.unary_unary_rpc_method_handler(HANDLERS[method])


options = [("grpc.max_receive_message_length", 64 << 20),
           ("grpc.max_send_message_length", 64 << 20)]
files = [argument for argument in sys.argv[1:] if not argument.startswith("--")]
for argument in sys.argv[1:]:
    if argument.startswith("--max-streams="):
        options.append(("grpc.max_concurrent_streams", int(argument.split("=", 1)[1])))
server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), options=options)
server.add_generic_rpc_handlers((Generic(),))
if len(files) >= 2:
    with open(files[0], "rb") as cert, open(files[1], "rb") as key:
        credentials = grpc.ssl_server_credentials([(key.read(), cert.read())])
    port = server.add_secure_port("127.0.0.1:0", credentials)
else:
    port = server.add_insecure_port("127.0.0.1:0")
server.start()
print(port, flush=True)
server.wait_for_termination()
