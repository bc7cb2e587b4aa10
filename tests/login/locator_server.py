# The locator's services for the locator tests, with the messages of
# locator.proto and the settings of receptionist.proto (compiled by protoc at
# start-up). Arguments: the directory of the .proto files, then optionally
# CERT KEY (PEM files) to serve TLS. Prints its port, then for every call:
#   call <Service/Method> authorization=<the header, or none>
#   request <the request in protobuf text format, one line>
#   parameters <the request as the client's log must render it>
#   response <the response as the client's log must render it>
#   settings <the bridge details sent, as the client's log must render them>
# and "overlap" when a call arrives while another is being answered.
#
# Answers, chosen by the request:
#   ExchangeSteamToken by the ticket: "refuse" aborts UNAUTHENTICATED "bad
#     ticket"; "empty" gives an empty token; "empty-first" an empty token the
#     first time, then "steam-token"; any other "steam-token".
#   ListDeploymentsForProject by the project: "refuse" aborts
#     PERMISSION_DENIED "no access"; "garbage" answers bytes that do not
#     parse; "none" no deployments; "slow" two deployments after 200 ms; any
#     other two deployments.
#   QueueForDeployment by the deployment: "wait" status 0 with the token
#     plus "+", position 3; "script:<steps>@<port>" answers step k (the last
#     one again past the end) to a token of k "+" signs, with the token plus
#     "+", where a step is "<status>/<retry seconds or max>/<position>", or
#     "fail:NAME" aborting with the grpc status NAME; any other status 1,
#     token "admitted".
#   LoginToDeployment by the deployment: "no-settings" an empty response;
#     "script:...@<port>" a runtime on 127.0.0.1 at that port, session token
#     "good", no external port; any other ProtocolSettingsV2 with the details.
#   LocateServiceV2/Login by the player identity token: "refuse:<code>"
#     refuses with that code and "refused <code>"; "bad-port" settings whose
#     internal port is 70000; "slow" the details after 200 ms; "runtime:<port>"
#     a runtime as for a script; "status:NAME" aborts with the grpc status
#     NAME and "status NAME"; any other ProtocolSettingsV2 with the details.
#   ListDeploymentsForProject also: "no-id" one deployment without an id.
import json
import sys
import threading
import time

import grpc
from google.protobuf import text_format
from google.protobuf.descriptor import FieldDescriptor

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
import login_peer  # noqa: E402

pb, settings_pb = login_peer.compile_protos(sys.argv[1], "locator", "receptionist")

SECRETS = {"player_identity_token", "login_token", "steam_ticket", "token"}
TOKEN = b"session-token-9"

lock = threading.Lock()
in_flight = 0
exchanges = {}


def show(tag, value):
    print(tag, value, flush=True)


def dumps(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)


def render(message):
    """The client's rendering: named fields present, secrets as their length."""
    value = {}
    for field, content in message.ListFields():
        if field.name in SECRETS:
            value[field.name] = "<redacted %d bytes>" % len(content.encode()
                                                            if isinstance(content, str) else content)
        elif field.label == FieldDescriptor.LABEL_REPEATED:
            value[field.name] = [render(item) for item in content]
        elif field.type == FieldDescriptor.TYPE_MESSAGE:
            value[field.name] = render(content)
        elif field.type == FieldDescriptor.TYPE_BYTES:
            value[field.name] = "-".join("%02x" % b for b in content)
        else:
            value[field.name] = content
    return value or None


def details(internal_port=7777):
    return settings_pb.BridgeConnectionDetails(
        external_host="runtime.example", internal_host="10.1.2.3", internal_port=internal_port,
        external_port=8888, session=settings_pb.SessionToken(token=TOKEN))


def settings_bytes(internal_port=7777):
    sent = details(internal_port)
    show("settings", dumps(render(sent)))
    return settings_pb.LoginProtocolSettings(
        v2=settings_pb.ProtocolSettingsV2(bridge_connection_details=sent)).SerializeToString()


def runtime_settings(port):
    """Settings naming a test runtime on loopback."""
    runtime = settings_pb.BridgeConnectionDetails(
        external_host="127.0.0.1", internal_host="127.0.0.1", internal_port=int(port),
        session=settings_pb.SessionToken(token=b"good"))
    return settings_pb.LoginProtocolSettings(
        v2=settings_pb.ProtocolSettingsV2(bridge_connection_details=runtime)).SerializeToString()


INT64_MAX = 2 ** 63 - 1


def script_step(request, context):
    steps = request.deployment_id.name[len("script:"):].split("@", 1)[0].split(",")
    step = steps[min(request.queue_token.count("+"), len(steps) - 1)]
    if step.startswith("fail:"):
        name = step.split(":", 1)[1]
        context.abort(getattr(grpc.StatusCode, name), "status " + name)
    status, retry, position = step.split("/")
    return pb.QueueForDeploymentResponse(
        queue_token=request.queue_token + "+", status=int(status),
        retry_in_seconds=INT64_MAX if retry == "max" else int(retry),
        queue_position=int(position))


def exchange(request, context):
    ticket = request.steam_ticket
    with lock:
        exchanges[ticket] = exchanges.get(ticket, 0) + 1
        count = exchanges[ticket]
    if ticket == "refuse":
        context.abort(grpc.StatusCode.UNAUTHENTICATED, "bad ticket")
    empty = ticket == "empty" or (ticket == "empty-first" and count == 1)
    return pb.ExchangeSteamTokenResponse(login_token="" if empty else "steam-token")


def deployment(name, queueing):
    return pb.Deployment(
        deployment_id=pb.DeploymentId(project_id=pb.ProjectId(name="p"), name=name),
        description="the " + name + " deployment \u00e9", assembly_name="a1",
        users_queueing=queueing, users_logged=2, users_capacity=100)


def list_deployments(request, context):
    project = request.project_id.name
    if project == "refuse":
        context.abort(grpc.StatusCode.PERMISSION_DENIED, "no access")
    if project == "garbage":
        return b"\x0a\x05ab"
    if project == "slow":
        time.sleep(0.2)
    if project == "none":
        return pb.ListDeploymentsForProjectResponse()
    if project == "no-id":
        return pb.ListDeploymentsForProjectResponse(deployments=[
            pb.Deployment(description="nameless", assembly_name="a2", users_logged=1,
                          users_capacity=4)])
    return pb.ListDeploymentsForProjectResponse(
        deployments=[deployment("alpha", 0), deployment("beta", -3)])


def queue(request, context):
    if request.deployment_id.name.startswith("script:"):
        return script_step(request, context)
    if request.deployment_id.name == "wait":
        return pb.QueueForDeploymentResponse(queue_token=request.queue_token + "+", status=0,
                                             retry_in_seconds=0, queue_position=3)
    return pb.QueueForDeploymentResponse(queue_token="admitted", status=1, retry_in_seconds=0,
                                         queue_position=0)


def login_to_deployment(request, context):
    if request.deployment_id.name == "no-settings":
        return pb.LoginToDeploymentResponse()
    if request.deployment_id.name.startswith("script:"):
        port = request.deployment_id.name.rsplit("@", 1)[1]
        return pb.LoginToDeploymentResponse(protocol_settings=runtime_settings(port))
    return pb.LoginToDeploymentResponse(protocol_settings=settings_bytes())


def login_v2(request, context):
    token = request.player_identity_token
    if token.startswith("refuse:"):
        code = int(token.split(":", 1)[1])
        return pb.LocateServiceV2LoginResponse(
            login_status=pb.LocatorLoginStatus(code=code, message="refused %d" % code),
            protocol_settings=settings_bytes())
    if token == "slow":
        time.sleep(0.2)
    if token.startswith("runtime:"):
        return pb.LocateServiceV2LoginResponse(
            protocol_settings=runtime_settings(token.split(":", 1)[1]))
    if token.startswith("status:"):
        name = token.split(":", 1)[1]
        context.abort(getattr(grpc.StatusCode, name), "status " + name)
    return pb.LocateServiceV2LoginResponse(
        protocol_settings=settings_bytes(70000 if token == "bad-port" else 7777))


METHODS = {
    "/solvenmark.platform.locator.AuthService/ExchangeSteamToken":
        (exchange, pb.ExchangeSteamTokenRequest, False),
    "/solvenmark.platform.locator.LocateService/ListDeploymentsForProject":
        (list_deployments, pb.ListDeploymentsForProjectRequest, True),
    "/solvenmark.platform.locator.LocateService/QueueForDeployment":
        (queue, pb.QueueForDeploymentRequest, True),
    "/solvenmark.platform.locator.LocateService/LoginToDeployment":
        (login_to_deployment, pb.LoginToDeploymentRequest, True),
    "/solvenmark.platform.locator.LocateServiceV2/Login":
        (login_v2, pb.LocateServiceV2LoginRequest, True),
}


def handler(method):
    answer, request_type, logged = METHODS[method]

    def handle(raw, context):
        global in_flight
        with lock:
            in_flight += 1
            if in_flight > 1:
                show("overlap", method)
        try:
            request = request_type.FromString(raw)
            headers = [v for k, v in context.invocation_metadata() if k == "authorization"]
            show("call", "%s authorization=%s" % (method.split(".")[-1],
                                                   ",".join(headers) if headers else "none"))
            show("request", text_format.MessageToString(request, as_one_line=True))
            if logged:
                show("parameters", dumps(render(request)))
            response = answer(request, context)
            if isinstance(response, bytes):
                return response
            show("response", dumps(render(response)))
            return response.SerializeToString()
        finally:
            with lock:
                in_flight -= 1

    return handle


class Locator(grpc.GenericRpcHandler):
    def service(self, details):
        if details.method not in METHODS:
            return None
        return grpc.unary_unary_rpc_method_handler(handler(details.method))


login_peer.serve(Locator(), max_workers=4, tls_files=sys.argv[2:4])
