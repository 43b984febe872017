#!/usr/bin/python3
"""A second gRPC server for the client conformance tests, on Python's grpcio: every method of the
management and monitor services, answering by the request's "x-behaviour" metadata:

  (none)                 a reply whose field 1 is the text "py"
  status:<code>:<text>   that status with that message, trailers-only; the text "~" stands for a
                         message with non-ASCII characters, a per cent sign and a tab
  delay:<ms>             the plain reply after ms
  hang                   no answer until the call is cancelled
  reply-size:<n>         a reply message of exactly n bytes (field 1, a string)
  echo                   request metadata whose key starts with "x-echo" back in the initial metadata,
                         and again in the trailing metadata with "trailer-" before the key

It prints its port on standard output, the line "call" on standard error as each call arrives, and serves until SIGTERM comes, then stops, giving calls in
flight --grace seconds (a graceful stop: GOAWAY first); it also ends when the process that started it
does.

  grpc_server.py [--port N] [--grace S] [--max-concurrent-streams N] [--only SERVICE]
"""
import argparse
import os
import signal
import sys
import threading
import time
from concurrent import futures

import grpc

SERVICES = ("orvel.service.tav.management.Management", "orvel.service.tav.monitor.Monitor")
UNICODE_TEXT = "état 100% – ünïcode\tand a tab"
CODES = {c.value[0]: c for c in grpc.StatusCode}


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
    """A message of exactly total bytes: field 1, length-delimited."""
    length = total - 2
    while 1 + len(varint(length)) + length > total:
        length -= 1
    return b"\x0a" + varint(length) + b"x" * length


def plain_reply():
    return b"\x0a\x02py"


def answer(request, context):
    # Each call is announced on standard error as it arrives, for tests that wait for it.
    print("call", file=sys.stderr, flush=True)
    metadata = context.invocation_metadata()
    behaviour = ""
    for key, value in metadata:
        if key == "x-behaviour":
            behaviour = value
    if behaviour.startswith("status:"):
        _, code, text = behaviour.split(":", 2)
        context.abort(CODES[int(code)], UNICODE_TEXT if text == "~" else text)
    if behaviour.startswith("delay:"):
        time.sleep(int(behaviour[6:]) / 1000.0)
        return plain_reply()
    if behaviour == "hang":
        while context.is_active():
            time.sleep(0.01)
        return plain_reply()
    if behaviour.startswith("reply-size:"):
        return message_of_size(int(behaviour[11:]))
    if behaviour == "echo":
        echoed = [(k, v) for k, v in metadata if k.startswith("x-echo")]
        context.send_initial_metadata(echoed)
        context.set_trailing_metadata([("trailer-" + k, v) for k, v in echoed])
    return plain_reply()


class Handler(grpc.GenericRpcHandler):
    def __init__(self, services):
        self.services = services

    def service(self, details):
        parts = details.method.split("/")
        if len(parts) != 3 or parts[1] not in self.services:
            return None  # grpcio answers UNIMPLEMENTED
        return grpc.unary_unary_rpc_method_handler(answer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--grace", type=float, default=5.0)
    parser.add_argument("--max-concurrent-streams", type=int, default=0)
    parser.add_argument("--only", default="")
    args = parser.parse_args()

    options = [("grpc.so_reuseport", 0)]
    if args.max_concurrent_streams:
        options.append(("grpc.max_concurrent_streams", args.max_concurrent_streams))
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=64), options=options)
    server.add_generic_rpc_handlers((Handler((args.only,) if args.only else SERVICES),))
    port = server.add_insecure_port("127.0.0.1:%d" % args.port)
    if not port:
        print("cannot listen on port %d" % args.port, file=sys.stderr)
        return 1
    server.start()
    print(port, flush=True)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    parent = os.getppid()
    while not done.wait(0.2):
        if os.getppid() != parent:
            os._exit(1)
    server.stop(args.grace).wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
