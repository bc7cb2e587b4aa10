#!/usr/bin/env python3
"""Checks the connection records of worker.h against declarations made here
from the record tables (ctypes, natural alignment): every size and field
offset that the C99 program abi_layout prints must match, and
Worker_DefaultConnectionParameters, called by value through ctypes, must give
every tabled default.

Usage: abi_check.py <abi_layout program> <libworker_sdk.so>
"""
import ctypes as C
import subprocess
import sys

u8, u32, u64, i64, f64 = C.c_uint8, C.c_uint32, C.c_uint64, C.c_int64, C.c_double
ptr, text = C.c_void_p, C.c_char_p


def record(name, fields):
    return type(name, (C.Structure,), {"_fields_": fields})


LogData = record("Worker_LogData", [
    ("timestamp", text), ("categories", u32), ("log_level", u8), ("content", text)])
RotatingFile = record("Worker_RotatingFileLogsinkParameters", [
    ("log_prefix", text), ("max_log_files", u32), ("max_log_file_size_bytes", u32)])
Logsink = record("Worker_LogsinkParameters", [
    ("logsink_type", u8), ("filter_categories", u32), ("filter_level", u32),
    ("filter_callback", ptr), ("filter_user_data", ptr), ("rotating_logfile", RotatingFile),
    ("log_callback", ptr), ("log_callback_user_data", ptr)])
RakNet = record("Worker_RakNetParameters", [("link_timeout_millis", u32)])
Tcp = record("Worker_TcpParameters", [
    ("multiplex_level", u8), ("send_buffer_size", u32), ("receive_buffer_size", u32),
    ("no_delay", u8)])
ErasureCodec = record("Worker_ErasureCodecParameters", [
    ("original_packets", u8), ("recovery_packets", u8), ("window_size", u8)])
Heartbeat = record("Worker_HeartbeatParameters", [
    ("interval_millis", u64), ("timeout_millis", u64)])
Kcp = record("Worker_KcpParameters", [
    ("fast_retransmission", u8), ("early_retransmission", u8),
    ("non_concessional_flow_control", u8), ("multiplex_level", u32),
    ("update_interval_millis", u32), ("min_rto_millis", u32), ("send_window_size", u32),
    ("receive_window_size", u32), ("enable_erasure_codec", u8), ("erasure_codec", ErasureCodec),
    ("heartbeat", Heartbeat), ("security_type", u8)])
KcpTransport = record("Worker_KcpTransportParameters", [
    ("update_interval_millis", u32), ("fast_retransmission", u8), ("early_retransmission", u8),
    ("non_concessional_flow_control", u8), ("min_rto_millis", u32)])
FlowControl = record("Worker_FlowControlParameters", [
    ("downstream_window_size_bytes", u32), ("upstream_window_size_bytes", u32)])
ModularKcp = record("Worker_ModularKcpParameters", [
    ("security_type", u8), ("multiplex_level", u8), ("downstream_kcp", KcpTransport),
    ("upstream_kcp", KcpTransport), ("downstream_erasure_codec", C.POINTER(ErasureCodec)),
    ("upstream_erasure_codec", C.POINTER(ErasureCodec)),
    ("downstream_heartbeat", C.POINTER(Heartbeat)), ("upstream_heartbeat", C.POINTER(Heartbeat)),
    ("downstream_compression", ptr), ("upstream_compression", ptr),
    ("flow_control", C.POINTER(FlowControl))])
ModularTcp = record("Worker_ModularTcpParameters", [
    ("security_type", u8), ("multiplex_level", u8), ("downstream_flush_delay_millis", u32),
    ("upstream_flush_delay_millis", u32), ("downstream_heartbeat", C.POINTER(Heartbeat)),
    ("upstream_heartbeat", C.POINTER(Heartbeat)), ("downstream_compression", ptr),
    ("upstream_compression", ptr), ("flow_control", C.POINTER(FlowControl))])
Network = record("Worker_NetworkParameters", [
    ("use_external_ip", u8), ("connection_type", u8), ("raknet", RakNet), ("tcp", Tcp),
    ("kcp", Kcp), ("modular_kcp", ModularKcp), ("modular_tcp", ModularTcp),
    ("connection_timeout_millis", u64), ("default_command_timeout_millis", u64)])
ProtocolLogging = record("Worker_ProtocolLoggingParameters", [
    ("log_prefix", text), ("max_log_files", u32), ("max_log_file_size_bytes", u32)])
ThreadAffinity = record("Worker_ThreadAffinityParameters", [
    ("receive_threads_affinity_mask", u64), ("send_threads_affinity_mask", u64),
    ("legacy_threads_affinity_mask", u64)])
Vtable = record("Worker_ComponentVtable", [("component_id", u32), ("user_data", ptr)] + [
    (kind + "_" + callback, ptr)
    for kind in ("command_request", "command_response", "component_data", "component_update")
    for callback in ("free", "copy", "deserialize", "serialize")])
ConnectionParameters = record("Worker_ConnectionParameters", [
    ("worker_type", text), ("network", Network), ("send_queue_capacity", u32),
    ("receive_queue_capacity", u32), ("log_message_queue_capacity", u32),
    ("built_in_metrics_report_period_millis", u32), ("protocol_logging", ProtocolLogging),
    ("enable_protocol_logging_at_startup", u8), ("logsink_count", u32),
    ("logsinks", C.POINTER(Logsink)), ("enable_logging_at_startup", u8),
    ("enable_dynamic_components", u8), ("thread_affinity", ThreadAffinity),
    ("component_vtable_count", u32), ("component_vtables", C.POINTER(Vtable)),
    ("default_component_vtable", C.POINTER(Vtable))])
LoginToken = record("Worker_LoginTokenCredentials", [("token", text)])
Steam = record("Worker_SteamCredentials", [("ticket", text), ("deployment_tag", text)])
PlayerIdentity = record("Worker_PlayerIdentityCredentials", [
    ("player_identity_token", text), ("login_token", text)])
LocatorParameters = record("Worker_LocatorParameters", [
    ("project_name", text), ("credentials_type", u8), ("login_token", LoginToken),
    ("steam", Steam), ("player_identity", PlayerIdentity), ("use_insecure_connection", u8),
    ("logging", ProtocolLogging), ("enable_protocol_logging", u8), ("logsink_count", u32),
    ("logsinks", C.POINTER(Logsink))])
ConnectionStatus = record("Worker_ConnectionStatus", [("code", u8), ("detail", text)])

ComponentData = record("Worker_ComponentData", [
    ("reserved", ptr), ("component_id", u32), ("schema_data", ptr), ("user_handle", ptr)])
ComponentUpdate = record("Worker_ComponentUpdate", [
    ("reserved", ptr), ("component_id", u32), ("schema_update", ptr), ("user_handle", ptr)])
CommandRequest = record("Worker_CommandRequest", [
    ("reserved", ptr), ("component_id", u32), ("command_index", u32), ("schema_request", ptr),
    ("user_handle", ptr)])
CommandResponse = record("Worker_CommandResponse", [
    ("reserved", ptr), ("component_id", u32), ("command_index", u32), ("schema_response", ptr),
    ("user_handle", ptr)])
Entity = record("Worker_Entity", [
    ("entity_id", i64), ("component_count", u32), ("components", C.POINTER(ComponentData))])
GaugeMetric = record("Worker_GaugeMetric", [("key", text), ("value", f64)])
Bucket = record("Worker_HistogramMetricBucket", [("upper_bound", f64), ("samples", u32)])
HistogramMetric = record("Worker_HistogramMetric", [
    ("key", text), ("sum", f64), ("bucket_count", u32), ("buckets", C.POINTER(Bucket))])
Metrics = record("Worker_Metrics", [
    ("load", C.POINTER(f64)), ("gauge_metric_count", u32),
    ("gauge_metrics", C.POINTER(GaugeMetric)), ("histogram_metric_count", u32),
    ("histogram_metrics", C.POINTER(HistogramMetric))])
Attributes = record("Worker_WorkerAttributes", [("attribute_count", u32), ("attributes", ptr)])

OPS = [
    ("disconnect", record("Worker_DisconnectOp", [("connection_status_code", u8), ("reason", text)])),
    ("flag_update", record("Worker_FlagUpdateOp", [("name", text), ("value", text)])),
    ("log_message", record("Worker_LogMessageOp", [("level", u8), ("message", text)])),
    ("metrics", record("Worker_MetricsOp", [("metrics", Metrics)])),
    ("critical_section", record("Worker_CriticalSectionOp", [("in_critical_section", u8)])),
    ("add_entity", record("Worker_AddEntityOp", [("entity_id", i64)])),
    ("remove_entity", record("Worker_RemoveEntityOp", [("entity_id", i64)])),
    ("reserve_entity_ids_response", record("Worker_ReserveEntityIdsResponseOp", [
        ("request_id", i64), ("status_code", u8), ("message", text), ("first_entity_id", i64),
        ("number_of_entity_ids", u32)])),
    ("create_entity_response", record("Worker_CreateEntityResponseOp", [
        ("request_id", i64), ("status_code", u8), ("message", text), ("entity_id", i64)])),
    ("delete_entity_response", record("Worker_DeleteEntityResponseOp", [
        ("request_id", i64), ("entity_id", i64), ("status_code", u8), ("message", text)])),
    ("entity_query_response", record("Worker_EntityQueryResponseOp", [
        ("request_id", i64), ("status_code", u8), ("message", text), ("result_count", u32),
        ("results", C.POINTER(Entity))])),
    ("add_component", record("Worker_AddComponentOp", [("entity_id", i64), ("data", ComponentData)])),
    ("remove_component", record("Worker_RemoveComponentOp", [
        ("entity_id", i64), ("component_id", u32)])),
    ("authority_change", record("Worker_AuthorityChangeOp", [
        ("entity_id", i64), ("component_id", u32), ("authority", u8)])),
    ("component_update", record("Worker_ComponentUpdateOp", [
        ("entity_id", i64), ("update", ComponentUpdate)])),
    ("command_request", record("Worker_CommandRequestOp", [
        ("request_id", i64), ("entity_id", i64), ("timeout_millis", u32),
        ("caller_worker_id", text), ("caller_attribute_set", Attributes),
        ("request", CommandRequest)])),
    ("command_response", record("Worker_CommandResponseOp", [
        ("request_id", i64), ("entity_id", i64), ("status_code", u8), ("message", text),
        ("response", CommandResponse)])),
]
OpUnion = type("Worker_OpUnion", (C.Union,), {"_fields_": OPS})
Op = record("Worker_Op", [("op_type", u8), ("op", OpUnion)])
OpList = record("Worker_OpList", [
    ("ops", C.POINTER(Op)), ("op_count", u32), ("internal_payload", ptr),
    ("internal_local_echoes", ptr)])

SendUpdateOptions = record("Worker_SendUpdateOptions", [("loopback", u8)])
SendCommandOptions = record("Worker_SendCommandOptions", [("allow_short_circuit", u8)])
InterestEntry = record("Worker_ComponentInterestEntry", [
    ("component_id", u32), ("is_interested", u8)])
LogMessageRecord = record("Worker_LogMessageRecord", [
    ("level", u8), ("logger_name", text), ("message", text), ("entity_id", C.POINTER(i64))])
QueryConstraint = type("Worker_QueryConstraint", (C.Structure,), {})
EntityIdConstraint = record("Worker_EntityIdConstraint", [("entity_id", i64)])
ComponentConstraint = record("Worker_ComponentConstraint", [("component_id", u32)])
SphereConstraint = record("Worker_SphereConstraint", [
    ("x", f64), ("y", f64), ("z", f64), ("radius", f64)])
AndConstraint = record("Worker_AndConstraint", [
    ("constraint_count", u32), ("constraints", C.POINTER(QueryConstraint))])
OrConstraint = record("Worker_OrConstraint", [
    ("constraint_count", u32), ("constraints", C.POINTER(QueryConstraint))])
NotConstraint = record("Worker_NotConstraint", [("constraint", C.POINTER(QueryConstraint))])
QueryConstraint._fields_ = [
    ("constraint_type", u8),
    ("constraint", type("Worker_QueryConstraintUnion", (C.Union,), {"_fields_": [
        ("entity_id_constraint", EntityIdConstraint),
        ("component_constraint", ComponentConstraint),
        ("sphere_constraint", SphereConstraint), ("and_constraint", AndConstraint),
        ("or_constraint", OrConstraint), ("not_constraint", NotConstraint)]}))]
EntityQueryRecord = record("Worker_EntityQueryRecord", [
    ("constraint", QueryConstraint), ("result_type", u8), ("snapshot_component_id_count", u32),
    ("snapshot_component_ids", C.POINTER(u32))])

RECORDS = [LogData, RotatingFile, Logsink, RakNet, Tcp, ErasureCodec, Heartbeat, Kcp,
           KcpTransport, FlowControl, ModularKcp, ModularTcp, Network, ProtocolLogging,
           ThreadAffinity, Vtable, ConnectionParameters, LoginToken, Steam, PlayerIdentity,
           LocatorParameters, ConnectionStatus, ComponentData, ComponentUpdate, CommandRequest,
           CommandResponse, Entity, GaugeMetric, Bucket, HistogramMetric, Metrics,
           Attributes] + [r for _, r in OPS] + [Op, OpList] + [
               SendUpdateOptions, SendCommandOptions, InterestEntry, LogMessageRecord,
               EntityIdConstraint, ComponentConstraint, SphereConstraint, AndConstraint,
               OrConstraint, NotConstraint, QueryConstraint, EntityQueryRecord]

failures = []


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: got {got!r}, expected {expected!r}")


def check_layout(program):
    printed = {}
    for line in subprocess.run([program], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        kind, name, value = line.split()
        printed[(kind, name)] = int(value)
    declared = {}
    for r in RECORDS:
        declared[("size", r.__name__)] = C.sizeof(r)
        for field, _ in r._fields_:
            declared[("offset", f"{r.__name__}.{field}")] = getattr(r, field).offset
    for key in sorted(set(printed) | set(declared)):
        check(" ".join(key), printed.get(key), declared.get(key))
    return len(declared)


def check_defaults(library):
    lib = C.CDLL(library)
    lib.Worker_DefaultConnectionParameters.restype = ConnectionParameters
    lib.Worker_DefaultConnectionParameters.argtypes = []
    p = lib.Worker_DefaultConnectionParameters()
    n = p.network
    expected = {
        "worker_type": b"", "send_queue_capacity": 4096, "receive_queue_capacity": 4096,
        "log_message_queue_capacity": 256, "built_in_metrics_report_period_millis": 5000,
        "enable_protocol_logging_at_startup": 0, "logsink_count": 0,
        "enable_logging_at_startup": 0, "enable_dynamic_components": 0,
        "component_vtable_count": 0,
    }
    for field, value in expected.items():
        check(field, getattr(p, field), value)
    for field in ("logsinks", "component_vtables", "default_component_vtable"):
        check(field, bool(getattr(p, field)), False)
    check("protocol_logging", (p.protocol_logging.log_prefix, p.protocol_logging.max_log_files,
                               p.protocol_logging.max_log_file_size_bytes),
          (b"protocol-log-", 10, 1048576))
    check("thread_affinity", (p.thread_affinity.receive_threads_affinity_mask,
                              p.thread_affinity.send_threads_affinity_mask,
                              p.thread_affinity.legacy_threads_affinity_mask), (0, 0, 0))
    check("network", (n.use_external_ip, n.connection_type, n.connection_timeout_millis,
                      n.default_command_timeout_millis), (0, 4, 60000, 5000))
    check("raknet", n.raknet.link_timeout_millis, 60000)
    check("tcp", (n.tcp.multiplex_level, n.tcp.send_buffer_size, n.tcp.receive_buffer_size,
                  n.tcp.no_delay), (32, 65536, 65536, 0))
    k = n.kcp
    check("kcp", (k.fast_retransmission, k.early_retransmission,
                  k.non_concessional_flow_control, k.multiplex_level, k.update_interval_millis,
                  k.min_rto_millis, k.send_window_size, k.receive_window_size,
                  k.enable_erasure_codec, k.security_type),
          (1, 1, 1, 1, 10, 10, 500, 1000, 0, 1))
    check("kcp.erasure_codec", (k.erasure_codec.original_packets, k.erasure_codec.recovery_packets,
                                k.erasure_codec.window_size), (10, 2, 16))
    check("kcp.heartbeat", (k.heartbeat.interval_millis, k.heartbeat.timeout_millis),
          (10000, 60000))

    def transport(t):
        return (t.update_interval_millis, t.fast_retransmission, t.early_retransmission,
                t.non_concessional_flow_control, t.min_rto_millis)

    mk, mt = n.modular_kcp, n.modular_tcp
    check("modular_kcp", (mk.security_type, mk.multiplex_level, transport(mk.downstream_kcp),
                          transport(mk.upstream_kcp)), (1, 1, (1, 1, 1, 1, 10), (1, 1, 1, 1, 10)))
    check("modular_tcp", (mt.security_type, mt.multiplex_level, mt.downstream_flush_delay_millis,
                          mt.upstream_flush_delay_millis), (1, 1, 1, 1))
    for block, name in ((mk, "modular_kcp"), (mt, "modular_tcp")):
        for field in ("downstream_compression", "upstream_compression"):
            check(f"{name}.{field}", bool(getattr(block, field)), False)
    check("erasure codec pointers", (bool(mk.downstream_erasure_codec),
                                     bool(mk.upstream_erasure_codec)), (False, False))

    def address(pointer):
        return C.cast(pointer, C.c_void_p).value

    heartbeats = {address(b.downstream_heartbeat) for b in (mk, mt)} | {
        address(b.upstream_heartbeat) for b in (mk, mt)}
    flows = {address(mk.flow_control), address(mt.flow_control)}
    check("one shared heartbeat record", len(heartbeats), 1)
    check("one shared flow-control record", len(flows), 1)
    check("heartbeat", (mk.downstream_heartbeat.contents.interval_millis,
                        mk.downstream_heartbeat.contents.timeout_millis), (10000, 60000))
    check("flow control", (mt.flow_control.contents.downstream_window_size_bytes,
                           mt.flow_control.contents.upstream_window_size_bytes), (262144, 262144))
    # A second call points at the same two records.
    again = lib.Worker_DefaultConnectionParameters()
    check("same heartbeat record", address(again.network.modular_tcp.upstream_heartbeat),
          heartbeats.pop())


def main():
    count = check_layout(sys.argv[1])
    if not failures:  # reading through a wrong layout could crash
        check_defaults(sys.argv[2])
    for failure in failures:
        print("FAIL", failure)
    if failures:
        sys.exit(1)
    print(f"ok: {count} sizes and offsets agree; every default as tabled")


main()
