#!/usr/bin/python3
"""Times the two transfers the client's benchmarks lean on: a put of an
8 MiB part (a new object each time, written durably) and a ranged read of
768 KiB, over one keep-alive loopback connection to an in-process service.

  /usr/bin/python3 devservice/transfer_timing.py [rounds]
"""

import os
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import testkit  # noqa: E402
import wire  # noqa: E402
from testkit import stmt  # noqa: E402

PART = 8 * 1024 * 1024
READ = 768 * 1024


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = self.sock.makefile("rb")

    def post(self, path, data):
        """Milliseconds from the first byte sent to the last byte received."""
        started = time.perf_counter()
        self.sock.sendall(b"POST /%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Content-Type: application/octet-stream\r\n"
                          b"Accept-Encoding: identity\r\nContent-Length: %d\r\n\r\n"
                          % (path.encode(), len(data)))
        self.sock.sendall(data)
        status = self.reader.readline()
        length = 0
        while (line := self.reader.readline()) != b"\r\n":
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        body = self.reader.read(length)
        if b" 200 " not in status:
            raise RuntimeError(status)
        return (time.perf_counter() - started) * 1000, body


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    running = testkit.Running()
    try:
        client = testkit.created_client(running, allowance=10 ** 12)
        connection = Connection(running.port)
        puts = []
        for _ in range(rounds):
            # A file whose ciphertext is exactly one 8 MiB part.
            revision = testkit.file_revision(client.acc, [wire.plaintext_size(PART - 200)])
            client.prepare(revision)
            part_id, part = revision.uploads[0]
            assert len(part) == PART
            key = wire.sha(bytes.fromhex(revision.oid) + part_id)[:16].hex()
            body = stmt("riduve-transfer-v1", "put", client.acc.hex, revision.oid,
                        part_id.hex(), key)
            data = client.envelope("riduve-transfer-v1", "put", body, contents=part)
            puts.append(connection.post("v3/transfer", data)[0])
        reads = []
        for index in range(rounds * 2):
            body = stmt("riduve-transfer-v1", "read", client.acc.hex, part_id.hex(),
                        str(index * 4096), str(READ), "open")
            # The last part was put but not published: publish it first.
            if index == 0:
                for object_id, contents in revision.uploads[1:]:
                    client.put(revision, object_id, contents)
                assert client.publish(revision)[3] == "committed"
            elapsed, answer = connection.post("v3/transfer", client.envelope(
                "riduve-transfer-v1", "read", body))
            assert len(answer) == READ
            reads.append(elapsed)
        server = [e["ms"] for e in running.service.log if e.get("purpose") == "put"][:rounds]
        print(f"put 8 MiB:   median {statistics.median(puts):.1f} ms end to end, "
              f"{statistics.median(server):.1f} ms in the service "
              f"(min {min(puts):.1f}, max {max(puts):.1f})")
        print(f"read 768 KiB: median {statistics.median(reads):.1f} ms end to end "
              f"(min {min(reads):.1f}, max {max(reads):.1f})")
    finally:
        running.stop()


if __name__ == "__main__":
    main()
