# The login services of a worker's day, on one plain-TCP port: the
# development token services, the locator (login, queueing, deployment list)
# and the receptionist, with the messages of this folder's .proto files
# (compiled by protoc at start-up). Arguments: the directory of the .proto
# files, then the test runtime's details file (one JSON line: host, token,
# certificate and ports), read at every login so that the runtime may start
# after this service. Prints its port, then one line per call:
#   call <method> <what decided the answer>
#
# Every login answers with bridge details naming the runtime: for a worker
# whose protocol capabilities are legacy, ProtocolSettingsV1 with the port of
# its link (RakNet, TCP, or KCP with DTLS or insecure); otherwise ProtocolSettingsV2 with the modular
# port. Host, session token and deployment certificate are the runtime's.
#
#   CreateDevelopmentPlayerIdentityToken  "day-identity:" + the player id
#   CreateLoginTokens                     one token, "day-login-token", for
#                                         deployment "day"
#   ListDeploymentsForProject             deployment "day" of the project
#   LocateServiceV2/Login                 needs "day-identity:" tokens and
#                                         the login token; else refused
#   QueueForDeployment                    "day": positions 2 and 1, then
#                                         admitted; "slow-queue": position 9,
#                                         retry in 100000 s
#   LoginToDeployment                     the details
#   ReceptionistService/Login             the details; worker type
#                                         "unknown-token" gets a session
#                                         token the runtime does not know
import json
import sys

import grpc

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
import login_peer  # noqa: E402

locator, settings, tokens = login_peer.compile_protos(
    sys.argv[1], "locator", "receptionist", "development_tokens")
DETAILS_FILE = sys.argv[2]

LOGIN_TOKEN = "day-login-token"
IDENTITY_PREFIX = "day-identity:"
QUEUE = {"": ("q-2", 0, 2), "q-2": ("q-1", 0, 1), "q-1": ("q-admitted", 1, 0)}


def show(*words):
    print(*words, flush=True)


def runtime_details():
    with open(DETAILS_FILE) as details:
        return json.loads(details.readline())


def login_settings(capabilities_bytes, token=None):
    """LoginProtocolSettings naming the runtime, V1 or V2 by the capabilities."""
    runtime = runtime_details()
    capabilities = settings.ProtocolCapabilities.FromString(capabilities_bytes)
    if capabilities.HasField("legacy"):
        link = capabilities.legacy.link.WhichOneof("link") or "tcp"
        if link == "kcp" and capabilities.legacy.link.kcp.insecure:
            link = "kcp_insecure"
        port = runtime["legacy_%s_port" % link]
        kind = "legacy " + link
    else:
        port = runtime["modular_port"]
        kind = "modular"
    details = settings.BridgeConnectionDetails(
        external_host=runtime["host"], internal_host=runtime["host"], internal_port=port,
        session=settings.SessionToken(token=(token or runtime["token"]).encode()),
        deployment_certificate=runtime["certificate"].encode())
    if kind == "modular":
        made = settings.LoginProtocolSettings(
            v2=settings.ProtocolSettingsV2(bridge_connection_details=details))
    else:
        made = settings.LoginProtocolSettings(
            v1=settings.ProtocolSettingsV1(bridge_connection_details=details))
    return kind, made.SerializeToString()


def identity(request, context):
    show("call", "CreateDevelopmentPlayerIdentityToken", request.text_2)
    return tokens.PlayerIdentityTokenResponse(player_identity_token=IDENTITY_PREFIX + request.text_2)


def login_tokens(request, context):
    show("call", "CreateLoginTokens")
    return tokens.LoginTokensResponse(login_tokens=[tokens.LoginTokenDetails(
        text_1="day-deployment-id", text_2="day", texts_3=["dev_login"], text_4=LOGIN_TOKEN)])


def list_deployments(request, context):
    show("call", "ListDeploymentsForProject", request.project_id.name)
    return locator.ListDeploymentsForProjectResponse(deployments=[locator.Deployment(
        deployment_id=locator.DeploymentId(project_id=request.project_id, name="day"),
        description="a worker's day", assembly_name="day-assembly", users_queueing=0,
        users_logged=1, users_capacity=10)])


def locator_login(request, context):
    if (not request.player_identity_token.startswith(IDENTITY_PREFIX)
            or request.login_token != LOGIN_TOKEN):
        show("call", "LocateServiceV2/Login", "refused")
        context.abort(grpc.StatusCode.UNAUTHENTICATED, "unknown player identity or login token")
    kind, made = login_settings(request.protocol_capabilities)
    show("call", "LocateServiceV2/Login", kind)
    return locator.LocateServiceV2LoginResponse(protocol_settings=made)


def queue(request, context):
    name = request.deployment_id.name
    if name == "slow-queue":
        show("call", "QueueForDeployment", name, 9)
        return locator.QueueForDeploymentResponse(queue_token="q-slow", status=0,
                                                  retry_in_seconds=100000, queue_position=9)
    token, status, position = QUEUE.get(request.queue_token, ("q-admitted", 1, 0))
    show("call", "QueueForDeployment", name, position)
    return locator.QueueForDeploymentResponse(queue_token=token, status=status,
                                              retry_in_seconds=0, queue_position=position)


def login_to_deployment(request, context):
    kind, made = login_settings(request.protocol_capabilities)
    show("call", "LoginToDeployment", request.deployment_id.name, kind)
    return locator.LoginToDeploymentResponse(protocol_settings=made)


def receptionist_login(request, context):
    token = "not-the-session-token" if request.worker_type == "unknown-token" else None
    kind, made = login_settings(request.protocol_capabilities, token)
    show("call", "ReceptionistService/Login", request.worker_type, kind)
    return settings.ReceptionistLoginResponse(protocol_settings=made)


METHODS = {
    "/solvenmark.platform.player_auth.DevelopmentAuthenticationService/"
    "CreateDevelopmentPlayerIdentityToken": (identity, tokens.PlayerIdentityTokenRequest),
    "/solvenmark.platform.player_auth.DevelopmentLoginService/CreateLoginTokens":
        (login_tokens, tokens.LoginTokensRequest),
    "/solvenmark.platform.locator.LocateService/ListDeploymentsForProject":
        (list_deployments, locator.ListDeploymentsForProjectRequest),
    "/solvenmark.platform.locator.LocateService/QueueForDeployment":
        (queue, locator.QueueForDeploymentRequest),
    "/solvenmark.platform.locator.LocateService/LoginToDeployment":
        (login_to_deployment, locator.LoginToDeploymentRequest),
    "/solvenmark.platform.locator.LocateServiceV2/Login":
        (locator_login, locator.LocateServiceV2LoginRequest),
    "/solvenmark.platform.runtime.ReceptionistService/Login":
        (receptionist_login, settings.ReceptionistLoginRequest),
}


class Services(grpc.GenericRpcHandler):
    def service(self, details):
        if details.method not in METHODS:
            return None
        answer, request_type = METHODS[details.method]
        return grpc.unary_unary_rpc_method_handler(
            answer, request_deserializer=request_type.FromString,
            response_serializer=lambda response: response.SerializeToString())


login_peer.serve(Services(), max_workers=4)
