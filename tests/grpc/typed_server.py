# A gRPC server for the typed call tests: raw-byte handlers under
# /test.Typed/. Prints its port, then the method name of every call it gets.
#   Echo       the request back
#   Garbage    a body that is not protobuf wire format (a cut-off field)
#   Refuse     aborts with UNAUTHENTICATED "bad token"
#   Sleep      sleeps 5 s, then answers nothing
import sys
import time
from concurrent import futures

import grpc


def sleep(request, context):
    time.sleep(5)
    return b""


HANDLERS = {
    "Echo": lambda request, context: request,
    "Garbage": lambda request, context: b"\x0a\x05ab",
    "Refuse": lambda request, context: context.abort(grpc.StatusCode.UNAUTHENTICATED, "bad token"),
    "Sleep": sleep,
}


def observed(method):
    def handler(request, context):
        print(method, flush=True)
        return HANDLERS[method](request, context)
    return handler


class Generic(grpc.GenericRpcHandler):
    def service(self, details):
        service, _, method = details.method.rpartition("/")
        if service != "/test.Typed" or method not in HANDLERS:
            return None
        return grpc.unary_unary_rpc_method_handler(observed(method))


server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
server.add_generic_rpc_handlers((Generic(),))
port = server.add_insecure_port("127.0.0.1:0")
server.start()
print(port, flush=True)
server.wait_for_termination()
