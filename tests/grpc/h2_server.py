# A scripted HTTP/2 server for what a gRPC server will not send. It answers
# each request by its path; prints its port, then "headers <json list>" for
# every request it receives. An argument N sets the server's limit of
# concurrent streams.
#   /h/headers          trailers-only status 0
#   /h/rst/<code>       RST_STREAM with the code
#   /h/message-only     trailers with grpc-message but no grpc-status
#   /h/no-status        END_STREAM without any status
#   /h/split            "hello" with the prefix split over three DATA frames
#   /h/exact5           the 5-byte prefix alone, then the body, then status 0
#   /h/overlong         prefix 3, then 5 bytes, status 0
#   /h/short            prefix 10, then 4 bytes, status 0
#   /h/short-status     prefix 10, then 4 bytes, status 5 "x"
#   /h/escapes          status 3 with a message holding good and malformed escapes
#   /h/hold             never answered
#   /h/short-prefix     3 body bytes, then status 0
#   /h/huge             prefix 0xFFFFFFFF, then status 0
#   /h/early-ok         status 0 before the request body is read (window never opened)
#   /h/close            closes the connection without answering
import json
import socket
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(8)
print(listener.getsockname()[1], flush=True)

OK_TRAILERS = [(b"grpc-status", b"0")]
RESPONSE_HEADERS = [(b":status", b"200"), (b"content-type", b"application/grpc")]


def prefix(length):
    return b"\x00" + length.to_bytes(4, "big")


def answer(conn, sock, stream_id, path):
    send = lambda: sock.sendall(conn.data_to_send())
    if path == "/h/headers":
        conn.send_headers(stream_id, RESPONSE_HEADERS + OK_TRAILERS, end_stream=True)
    elif path.startswith("/h/rst/"):
        conn.reset_stream(stream_id, error_code=int(path[len("/h/rst/"):]))
    elif path == "/h/message-only":
        conn.send_headers(stream_id, RESPONSE_HEADERS)
        conn.send_headers(stream_id, [(b"grpc-message", b"oops")], end_stream=True)
    elif path == "/h/no-status":
        conn.send_headers(stream_id, RESPONSE_HEADERS)
        conn.send_data(stream_id, prefix(2) + b"hi", end_stream=True)
    elif path == "/h/split":
        conn.send_headers(stream_id, RESPONSE_HEADERS)
        body = prefix(5) + b"hello"
        for piece in (body[:2], body[2:4], body[4:]):
            conn.send_data(stream_id, piece)
            send()
        conn.send_headers(stream_id, OK_TRAILERS, end_stream=True)
    elif path == "/h/exact5":
        conn.send_headers(stream_id, RESPONSE_HEADERS)
        conn.send_data(stream_id, prefix(3))
        send()
        conn.send_data(stream_id, b"abc")
        conn.send_headers(stream_id, OK_TRAILERS, end_stream=True)
    elif path == "/h/overlong":
        conn.send_headers(stream_id, RESPONSE_HEADERS)
        conn.send_data(stream_id, prefix(3) + b"abcde")
        conn.send_headers(stream_id, OK_TRAILERS, end_stream=True)
    elif path == "/h/short":
        conn.send_headers(stream_id, RESPONSE_HEADERS)
        conn.send_data(stream_id, prefix(10) + b"abcd")
        conn.send_headers(stream_id, OK_TRAILERS, end_stream=True)
    elif path == "/h/short-status":
        conn.send_headers(stream_id, RESPONSE_HEADERS)
        conn.send_data(stream_id, prefix(10) + b"abcd")
        conn.send_headers(stream_id, [(b"grpc-status", b"5"), (b"grpc-message", b"x")], end_stream=True)
    elif path == "/h/escapes":
        conn.send_headers(stream_id, RESPONSE_HEADERS + [(b"grpc-status", b"3"),
                                                         (b"grpc-message", b"%41%e2%9C%93 %zz %4 100%")],
                          end_stream=True)
    elif path == "/h/hold":
        return True
    elif path == "/h/short-prefix":
        conn.send_headers(stream_id, RESPONSE_HEADERS)
        conn.send_data(stream_id, b"\x00\x00\x00")
        conn.send_headers(stream_id, OK_TRAILERS, end_stream=True)
    elif path == "/h/huge":
        conn.send_headers(stream_id, RESPONSE_HEADERS)
        conn.send_data(stream_id, prefix(0xFFFFFFFF))
        conn.send_headers(stream_id, OK_TRAILERS, end_stream=True)
    elif path == "/h/early-ok":
        conn.send_headers(stream_id, RESPONSE_HEADERS + OK_TRAILERS, end_stream=True)
    elif path == "/h/close":
        return False
    send()
    return True


def serve(sock):
    config = h2.config.H2Configuration(client_side=False, header_encoding=None,
                                       normalize_inbound_headers=False,
                                       validate_inbound_headers=False)
    conn = h2.connection.H2Connection(config=config)
    # The default windows (65,535 bytes): the server opens them again as it
    # reads, except for /h/early-ok, whose larger request therefore never
    # completes.
    conn.initiate_connection()
    if len(sys.argv) > 1:
        conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: int(sys.argv[1])})
    sock.sendall(conn.data_to_send())
    paths = {}
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                headers = [(k.decode(), v.decode()) for k, v in event.headers]
                print("headers " + json.dumps(headers), flush=True)
                path = dict(headers)[":path"]
                paths[event.stream_id] = path
                if path in ("/h/early-ok", "/h/close"):
                    if not answer(conn, sock, event.stream_id, path):
                        sock.close()
                        return
            elif isinstance(event, h2.events.DataReceived):
                if paths.get(event.stream_id) != "/h/early-ok":
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                path = paths.get(event.stream_id)
                if path not in ("/h/early-ok", "/h/close"):
                    answer(conn, sock, event.stream_id, path)
        sock.sendall(conn.data_to_send())


while True:
    client, _ = listener.accept()
    try:
        serve(client)
    except Exception as error:  # a test ended its connection
        print("error " + repr(error), flush=True)
    finally:
        client.close()
