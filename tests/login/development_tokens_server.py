# The development token services for the development token tests, with their
# messages from development_tokens.proto (compiled by protoc at start-up).
# Arguments: the directory of the .proto, then optionally a certificate and a
# key file to serve TLS. Prints its port, then for every call:
#   raw <service> <the request as protoc --decode_raw prints it, one line>
#   request <service> <the request in protobuf text format, one line>
# where <service> is "identity" or "login". Text 1 of the request picks the
# answer of either service:
#   refuse      aborts with UNAUTHENTICATED "not allowed"
#   raw:HEX     answers with these bytes as the response message
#   hold        prints "held <service>", then waits (at most 20 s) for a call "release"
#   silent      answers only after 12 s
#   entries:N   N login-token entries (see entries()); the identity service
#               answers as for any other text
#   any other   the identity token "identity:" + text 2; no login tokens
import subprocess
import sys
import threading
import time

import grpc
from google.protobuf import text_format

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
import login_peer  # noqa: E402

pb, = login_peer.compile_protos(sys.argv[1], "development_tokens")

released = threading.Event()


def show(*words):
    print(*words, flush=True)


def entries(count):
    return [pb.LoginTokenDetails(text_1="id-%d" % i, text_2="name-%d" % i,
                                 texts_3=["tag-%d-%d" % (i, k) for k in range(i % 3)],
                                 text_4="token-%d" % i)
            for i in range(count)]


def handle(service, request_type, answer):
    def call(raw, context):
        decoded = subprocess.run(["protoc", "--decode_raw"], input=raw, capture_output=True)
        show("raw", service, " ".join(decoded.stdout.decode("utf-8", "replace").split()))
        request = request_type.FromString(raw)
        show("request", service, text_format.MessageToString(request, as_one_line=True))
        kind = request.text_1
        if kind == "refuse":
            context.abort(grpc.StatusCode.UNAUTHENTICATED, "not allowed")
        if kind.startswith("raw:"):
            return bytes.fromhex(kind[4:])
        if kind == "hold":
            show("held", service)
            released.wait(20)
            released.clear()
        if kind == "release":
            released.set()
        if kind == "silent":
            time.sleep(12)
        return answer(request).SerializeToString()
    return grpc.unary_unary_rpc_method_handler(call)


def identity(request):
    return pb.PlayerIdentityTokenResponse(player_identity_token="identity:" + request.text_2)


def login(request):
    count = int(request.text_1[8:]) if request.text_1.startswith("entries:") else 0
    return pb.LoginTokensResponse(login_tokens=entries(count))


PATHS = {
    "/solvenmark.platform.player_auth.DevelopmentAuthenticationService/"
    "CreateDevelopmentPlayerIdentityToken":
        handle("identity", pb.PlayerIdentityTokenRequest, identity),
    "/solvenmark.platform.player_auth.DevelopmentLoginService/CreateLoginTokens":
        handle("login", pb.LoginTokensRequest, login),
}


class Services(grpc.GenericRpcHandler):
    def service(self, details):
        return PATHS.get(details.method)


login_peer.serve(Services(), max_workers=8, tls_files=sys.argv[2:4])
