#!/usr/bin/python3
"""A stand-in OTLP/gRPC collector for tests, on Debian's python3-grpcio.

    grpc_collector.py FOLDER [CERT KEY]

Listens on 127.0.0.1 (TLS with CERT and KEY when given) and writes the port
it took to FOLDER/port. Every call, whatever its method, is kept: the raw
request message in FOLDER/NNNN.bin, then its method and metadata in
FOLDER/NNNN.txt (the method on the first line, then "key: value" lines).
FOLDER/mode, read at each call, says how to answer: "ok" (the default: an
empty ExportTraceServiceResponse), "unavailable" (status UNAVAILABLE),
"reject" (OK, reporting 2 rejected spans), "hang" (no answer until the
caller gives up or the mode changes). Exits when its parent does.
"""

import os
import sys
import threading
import time
from concurrent import futures

import grpc

folder = sys.argv[1]
lock = threading.Lock()
count = [0]


def mode():
    try:
        with open(os.path.join(folder, "mode")) as f:
            return f.read().strip() or "ok"
    except FileNotFoundError:
        return "ok"


def write(name, data):
    tmp = os.path.join(folder, "." + name)
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, os.path.join(folder, name))


class Collector(grpc.GenericRpcHandler):
    def service(self, details):
        method = details.method

        def answer(request, context):
            with lock:
                n = count[0]
                count[0] += 1
            lines = [method] + ["%s: %s" % (k, v) for k, v in context.invocation_metadata()]
            write("%04d.bin" % n, request)
            write("%04d.txt" % n, ("\n".join(lines) + "\n").encode())
            m = mode()
            while m == "hang" and context.is_active():
                time.sleep(0.01)
                m = mode()
            if m == "unavailable":
                context.abort(grpc.StatusCode.UNAVAILABLE, "the stand-in is down")
            if m == "reject":
                return b"\x0a\x02\x08\x02"
            return b""

        # No (de)serializers: the request and the answer are raw bytes.
        return grpc.unary_unary_rpc_method_handler(answer)


def main():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), handlers=[Collector()])
    if len(sys.argv) == 4:
        with open(sys.argv[2], "rb") as c, open(sys.argv[3], "rb") as k:
            creds = grpc.ssl_server_credentials([(k.read(), c.read())])
        port = server.add_secure_port("127.0.0.1:0", creds)
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    write("port", str(port).encode())
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    server.stop(0)


main()
