#!/usr/bin/python3
"""A bare HTTP/2 server for the client conformance tests: it speaks gRPC's framing by hand, so that it
can also send what a gRPC server library never would. It answers every POST by the request's
"x-behaviour" header:

  (none)               a reply whose field 1 is the text "h2", grpc-status 0
  http:<status>        that HTTP status, text/plain, no grpc-status
  not-grpc             HTTP 200 with content-type text/html and no grpc-status
  no-status            a gRPC reply whose stream ends after its DATA, without trailers
  two-messages         two reply messages, grpc-status 0
  compressed           the reply compressed (flag 1, grpc-encoding gzip), grpc-status 0
  rst:<code>           RST_STREAM with that HTTP/2 error code
  goaway-refuse        on the first connection: GOAWAY with a last stream id below this stream, and
                       no answer; later connections answer plainly
  reply-size:<n>       a reply message of exactly n bytes
  echo-headers         the plain reply; its trailers repeat every request header as "x-seen-<name>"
                       (pseudo-headers without their colon)

Every answer's trailers carry "x-connection": the number of the connection (1 for the first), and
"x-window-waited": "yes" when the reply had to wait for the client's flow-control window.
It prints its port on standard output and serves until it is killed or the process that started it
ends.
"""
import gzip
import os
import socket
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events

connections = 0
connections_lock = threading.Lock()


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def message_of_size(total):
    length = total - 2
    while 1 + len(varint(length)) + length > total:
        length -= 1
    return b"\x0a" + varint(length) + b"x" * length


def framed(message, compressed=False):
    return bytes([1 if compressed else 0]) + len(message).to_bytes(4, "big") + message


PLAIN = b"\x0a\x02h2"
GRPC_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]


class Connection:
    def __init__(self, sock, number):
        self.sock = sock
        self.number = number
        self.conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.requests = {}  # stream id -> request headers
        self.pending = {}  # stream id -> [bytes left to send, trailers]
        self.waited = set()

    def send(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def run(self):
        self.conn.initiate_connection()
        self.send()
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    self.requests[event.stream_id] = event.headers
                elif isinstance(event, h2.events.DataReceived):
                    self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    self.answer(event.stream_id)
                elif isinstance(event, h2.events.WindowUpdated):
                    self.push_pending()
                elif isinstance(event, h2.events.ConnectionTerminated):
                    self.send()
                    return
            self.send()

    def trailers(self, stream_id, extra=()):
        return [("grpc-status", "0"), ("x-connection", str(self.number)),
                ("x-window-waited", "yes" if stream_id in self.waited else "no")] + list(extra)

    def reply(self, stream_id, body, headers=GRPC_HEADERS, trailers=None):
        self.conn.send_headers(stream_id, headers)
        self.pending[stream_id] = [body, trailers]
        self.push_pending()

    def push_pending(self):
        for stream_id in list(self.pending):
            body, trailers = self.pending[stream_id]
            while body:
                window = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
                if window <= 0:
                    self.waited.add(stream_id)
                    break
                chunk, body = body[:window], body[window:]
                self.conn.send_data(stream_id, chunk)
            self.pending[stream_id][0] = body
            if body:
                continue
            del self.pending[stream_id]
            if trailers is None:
                self.conn.end_stream(stream_id)
            else:
                self.conn.send_headers(stream_id, trailers if trailers else self.trailers(stream_id), end_stream=True)
        self.send()

    def answer(self, stream_id):
        headers = dict(self.requests.pop(stream_id, []))
        behaviour = headers.get("x-behaviour", "")
        if behaviour.startswith("http:"):
            self.reply(stream_id, b"not grpc", [(":status", behaviour[5:]), ("content-type", "text/plain")], None)
        elif behaviour == "not-grpc":
            self.reply(stream_id, b"<html></html>", [(":status", "200"), ("content-type", "text/html")], None)
        elif behaviour == "no-status":
            self.reply(stream_id, framed(PLAIN), GRPC_HEADERS, None)
        elif behaviour == "two-messages":
            self.reply(stream_id, framed(PLAIN) + framed(PLAIN), GRPC_HEADERS, self.trailers(stream_id))
        elif behaviour == "compressed":
            self.reply(stream_id, framed(gzip.compress(PLAIN), compressed=True),
                       GRPC_HEADERS + [("grpc-encoding", "gzip")], self.trailers(stream_id))
        elif behaviour.startswith("rst:"):
            self.conn.reset_stream(stream_id, int(behaviour[4:]))
        elif behaviour == "goaway-refuse" and self.number == 1:
            self.conn.close_connection(last_stream_id=max(0, stream_id - 2))
        elif behaviour.startswith("reply-size:"):
            self.reply(stream_id, framed(message_of_size(int(behaviour[11:]))), GRPC_HEADERS, [])
        elif behaviour == "echo-headers":
            seen = [("x-seen-" + k.lstrip(":"), v) for k, v in headers.items()]
            self.reply(stream_id, framed(PLAIN), GRPC_HEADERS, self.trailers(stream_id, seen))
        else:
            self.reply(stream_id, framed(PLAIN), GRPC_HEADERS, [])


def serve(sock, number):
    try:
        Connection(sock, number).run()
    finally:
        sock.close()


def main():
    global connections
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)

    def accept():
        global connections
        while True:
            sock, _ = listener.accept()
            with connections_lock:
                connections += 1
                number = connections
            threading.Thread(target=serve, args=(sock, number), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
