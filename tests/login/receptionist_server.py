# A receptionist login service for the login tests, with its messages from
# receptionist.proto (compiled by protoc at start-up). The argument is the
# directory of the .proto. Prints its port, then for every call:
#   request <request in protobuf text format, one line>
#   capabilities <its protocol capabilities in text format, one line>
#   parameters <the request as the client's log must render it>
#   settings <the details sent, as the client's log must render them>
# The worker type picks the answer:
#   legacy      ProtocolSettingsV1 with the details
#   refuse      aborts with UNAUTHENTICATED "not allowed"
#   empty       an empty response
#   bad-port    ProtocolSettingsV2 whose internal port is 70000
#   status:NAME aborts with the grpc status NAME and "status NAME"
#   runtime:P   ProtocolSettingsV2 naming a runtime on 127.0.0.1, port P,
#               session token "good"
#   runtime-no-session:P   the same without a session
#   external:P  internal host 192.0.2.1 (unroutable), external host
#               127.0.0.1, internal port P, no external port, token "good"
#   any other   ProtocolSettingsV2 with the details
import json
import sys

import grpc
from google.protobuf import text_format

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
import login_peer  # noqa: E402

pb, = login_peer.compile_protos(sys.argv[1], "receptionist")

TOKEN = b"session-token-1"
CERTIFICATE = b"\x30\x82\xff"


def details(internal_port=7777):
    return pb.BridgeConnectionDetails(
        external_host="runtime.example", internal_host="10.1.2.3",
        internal_port=internal_port, external_port=8888,
        session=pb.SessionToken(token=TOKEN), deployment_certificate=CERTIFICATE)


def hex_dashes(data):
    return "-".join("%02x" % b for b in data)


def one_line(message):
    return text_format.MessageToString(message, as_one_line=True)


def show(tag, value):
    print(tag, value, flush=True)


def dumps(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)


def login(request, context):
    show("request", one_line(request))
    show("capabilities", one_line(pb.ProtocolCapabilities.FromString(request.protocol_capabilities)))
    show("parameters", dumps({"worker_type": request.worker_type, "worker_id": request.worker_id,
                              "protocol_capabilities": hex_dashes(request.protocol_capabilities)}))
    kind = request.worker_type
    if kind == "refuse":
        context.abort(grpc.StatusCode.UNAUTHENTICATED, "not allowed")
    if kind == "empty":
        return pb.ReceptionistLoginResponse()
    if kind.startswith("status:"):
        name = kind.split(":", 1)[1]
        context.abort(getattr(grpc.StatusCode, name), "status " + name)
    if ":" in kind:
        shape, port = kind.split(":", 1)
        runtime = pb.BridgeConnectionDetails(
            external_host="127.0.0.1",
            internal_host="192.0.2.1" if shape == "external" else "127.0.0.1",
            internal_port=int(port))
        if shape != "runtime-no-session":
            runtime.session.token = b"good"
        settings = pb.LoginProtocolSettings(
            v2=pb.ProtocolSettingsV2(bridge_connection_details=runtime))
        return pb.ReceptionistLoginResponse(protocol_settings=settings.SerializeToString())
    sent = details(70000 if kind == "bad-port" else 7777)
    show("settings", dumps({"external_host": sent.external_host, "internal_host": sent.internal_host,
                            "internal_port": sent.internal_port, "external_port": sent.external_port,
                            "session": {"token": "<redacted %d bytes>" % len(TOKEN)},
                            "deployment_certificate": hex_dashes(CERTIFICATE)}))
    if kind == "legacy":
        settings = pb.LoginProtocolSettings(v1=pb.ProtocolSettingsV1(bridge_connection_details=sent))
    else:
        settings = pb.LoginProtocolSettings(v2=pb.ProtocolSettingsV2(bridge_connection_details=sent))
    return pb.ReceptionistLoginResponse(protocol_settings=settings.SerializeToString())


class Receptionist(grpc.GenericRpcHandler):
    def service(self, details):
        if details.method != "/solvenmark.platform.runtime.ReceptionistService/Login":
            return None
        return grpc.unary_unary_rpc_method_handler(
            login, request_deserializer=pb.ReceptionistLoginRequest.FromString,
            response_serializer=pb.ReceptionistLoginResponse.SerializeToString)


login_peer.serve(Receptionist(), max_workers=4)
