#!/usr/bin/python3
"""Drives one destination program for the upload benchmarks.

usage: deliver_drive.py [--quiet] PROGRAM LOCAL_FILE REMOTE_PATH CONNECTION_JSON [OPTIONS_JSON]

Speaks the plugin protocol (4-byte big-endian length, then "J" and JSON)
over the program's standard input and output: hello, one deliver (with
`options` when OPTIONS_JSON is given), close. Prints the deliver's wall time
in seconds and the program's peak resident memory (VmHWM) in kB, read before
it closes. --quiet drops what the program writes to standard error (its
warnings).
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
    args = sys.argv[1:]
    quiet = args[:1] == ["--quiet"]
    if quiet:
        args = args[1:]
    program, local, remote, connection = args[:4]
    child = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL if quiet else None)
    send(child.stdin, {"type": "hello", "min_version": 0, "max_version": 0, "core_version": "bench"})
    receive(child.stdout)
    start = time.monotonic()
    request = {"type": "deliver", "local_path": local, "remote_path": remote,
               "connection": json.loads(connection)}
    if len(args) > 4:
        request["options"] = json.loads(args[4])
    send(child.stdin, request)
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
