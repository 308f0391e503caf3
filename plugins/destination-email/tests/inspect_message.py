"""Prints what the SMTP peer recorded for one message as JSON, read with
Python's email parser, for the plugin tests (run with /usr/bin/python3).

usage: inspect_message.py <peer dir> <message-id>
"""

import hashlib
import json
import re
import sys
from email import policy
from email.parser import BytesParser

directory, message_id = sys.argv[1], sys.argv[2]
name = re.sub(r"[^A-Za-z0-9@._-]", "_", message_id.strip("<> "))
base = f"{directory}/messages/{name}"
with open(base + ".json") as f:
    record = json.load(f)
with open(base + ".eml", "rb") as f:
    raw = f.read()

message = BytesParser(policy=policy.default).parsebytes(raw)
lines = raw.split(b"\r\n")
record["raw"] = {
    "bare_lf": any(b"\n" in line for line in lines),
    "bare_cr": any(b"\r" in line for line in lines),
    "longest_line": max(len(line) for line in lines),
    "eight_bit_headers": any(b > 127 for b in raw.split(b"\r\n\r\n", 1)[0]),
    "header_names": [k for k, _ in message.raw_items()],
    "headers": raw.split(b"\r\n\r\n", 1)[0].decode("ascii", "replace"),
}
record["headers"] = {k: str(v) for k, v in message.items()}
record["defects"] = [str(d) for d in message.defects]
parts = []
for part in message.iter_parts():
    entry = {
        "content_type": part.get_content_type(),
        "charset": part.get_content_charset(),
        "disposition": part.get_content_disposition(),
        "filename": part.get_filename(),
        "transfer_encoding": part.get("Content-Transfer-Encoding"),
        "defects": [str(d) for d in part.defects],
    }
    if part.get_content_maintype() == "text" and part.get_content_disposition() != "attachment":
        entry["text"] = part.get_payload(decode=True).decode("utf-8")
    else:
        entry["sha256"] = hashlib.sha256(part.get_payload(decode=True)).hexdigest()
    parts.append(entry)
record["parts"] = parts
record["multipart"] = message.get_content_type()
print(json.dumps(record))
