"""Frames for the host's fake plugins: small programs that speak, or break,
the plugin protocol on purpose. Each qel-* file here is one of them."""

import json
import os
import struct
import sys
import time

stdin = sys.stdin.buffer
stdout = sys.stdout.buffer


def write_frame(body):
    stdout.write(struct.pack(">I", len(body)) + body)
    stdout.flush()


def send(message):
    write_frame(b"J" + json.dumps(message, separators=(",", ":")).encode())


def send_arrow(payload):
    write_frame(b"A" + payload)


def read_frame():
    """The next frame as ("J", value) or ("A", bytes); None at the end of input."""
    header = stdin.read(4)
    if len(header) < 4:
        return None
    (length,) = struct.unpack(">I", header)
    body = stdin.read(length)
    if len(body) < length:
        return None
    if body[:1] == b"J":
        return "J", json.loads(body[1:])
    return "A", body[1:]


def log(*lines):
    for line in lines:
        sys.stderr.write(line + "\n")
    sys.stderr.flush()


def hello(capabilities=()):
    frame = read_frame()
    assert frame and frame[1]["type"] == "hello"
    send({"type": "hello", "protocol_version": 0, "kind": "source", "name": "fake",
          "version": "0.1.0", "capabilities": list(capabilities)})


def hang():
    while True:
        time.sleep(60)


def emit(item):
    """Sends one script item: a message, "arrow:<path>" or "raw:<hex>"."""
    if isinstance(item, str) and item.startswith("arrow:"):
        with open(item[6:], "rb") as f:
            send_arrow(f.read())
    elif isinstance(item, str) and item.startswith("raw:"):
        stdout.write(bytes.fromhex(item[4:]))
        stdout.flush()
    else:
        send(item)


def run_script():
    """Answers requests from the JSON steps in FAKE_SCRIPT, one step per J
    frame received (A frames take none), and notes every frame received in
    the file FAKE_RECORD when set. A step may hold: "log" (lines for
    standard error), "send" (messages; a text "arrow:<path>" sends that
    file as an A frame, "raw:<hex>" writes bytes as they are), "stderr_raw"
    (text written as it is), "echo_env" (a variable whose value comes back
    as an error reply), "echo_cwd" (the same with the working directory), "touch" (a file created once all is sent), "sleep"
    (seconds), "close_output", "hang", "exit" (a status), "flood" (a
    message sent again and again, reading nothing more, until the host
    goes away). Once the script
    is used up, `close` is answered as a plugin does: `ok`, then the end."""
    steps = json.loads(os.environ.get("FAKE_SCRIPT", "[]"))
    record = open(os.environ["FAKE_RECORD"], "a") if os.environ.get("FAKE_RECORD") else None
    while True:
        frame = read_frame()
        if frame is None:
            return
        if record:
            if frame[0] == "J":
                record.write(json.dumps(frame[1], separators=(",", ":")) + "\n")
            else:
                record.write("A %d\n" % len(frame[1]))
            record.flush()
        if frame[0] == "A":
            continue
        if frame[1].get("type") == "close" and not steps:
            send({"type": "ok"})
            return
        step = steps.pop(0) if steps else {}
        log(*step.get("log", []))
        if "stderr_raw" in step:
            sys.stderr.write(step["stderr_raw"])
            sys.stderr.flush()
        if step.get("echo_cwd"):
            send({"type": "error", "message": os.getcwd()})
        if "echo_env" in step:
            send({"type": "error", "message": os.environ.get(step["echo_env"], "<unset>")})
        for item in step.get("send", []):
            emit(item)
        if "touch" in step:
            open(step["touch"], "w").close()
        if "sleep" in step:
            time.sleep(step["sleep"])
        if "flood" in step:
            try:
                while True:
                    emit(step["flood"])
            except (BrokenPipeError, OSError):
                sys.exit(0)
        if step.get("close_output"):
            os.close(1)
        if step.get("hang"):
            hang()
        if "exit" in step:
            sys.exit(step["exit"])
