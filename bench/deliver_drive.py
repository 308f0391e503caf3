#!/usr/bin/python3
"""Drives one object-store destination program for the upload benchmarks.

usage: objstore_upload_drive.py PROGRAM LOCAL_FILE REMOTE_PATH CONNECTION_JSON

Speaks the plugin protocol (4-byte big-endian length, then "J" and JSON)
over the program's standard input and output: hello, one deliver, close.
Prints the deliver's wall time in seconds and the program's peak resident
memory (VmHWM) in kB, read before it closes.
"""
import json
import struct
import subprocess
import sys
import time


def send(pipe, message):
    body = b"J" + json.dumps(message).encode()
    pipe.write(struct.pack(">I", len(body)) + body)
    pipe.flush()


def receive(pipe):
    length = struct.unpack(">I", pipe.read(4))[0]
    body = pipe.read(length)
    return json.loads(body[1:])


def main():
    program, local, remote, connection = sys.argv[1:5]
    child = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    send(child.stdin, {"type": "hello", "min_version": 0, "max_version": 0, "core_version": "bench"})
    receive(child.stdout)
    start = time.monotonic()
    send(child.stdin, {"type": "deliver", "local_path": local, "remote_path": remote,
                       "connection": json.loads(connection)})
    answer = receive(child.stdout)
    elapsed = time.monotonic() - start
    if answer.get("type") != "delivered":
        sys.exit("delivery failed: %s" % answer)
    with open("/proc/%d/status" % child.pid) as status:
        peak = next(line.split()[1] for line in status if line.startswith("VmHWM:"))
    send(child.stdin, {"type": "close"})
    receive(child.stdout)
    child.stdin.close()
    child.wait()
    print("%.3f %s" % (elapsed, peak))


if __name__ == "__main__":
    main()
