#!/usr/bin/python3
"""Signs requests with botocore's SigV4 signers, as the reference for ours.

Reads a JSON list of requests on standard input: method, url, headers
([name, value] pairs), body, access_key, secret_key, token (or null),
region, service ("s3" uses S3SigV4Auth), time (seconds since the epoch).
Prints a JSON list: for each request the headers botocore added, by name.
"""
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(case):
    moment = datetime.datetime.utcfromtimestamp(case["time"])

    class FixedClock(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return moment

    botocore.auth.datetime.datetime = FixedClock
    request = AWSRequest(method=case["method"], url=case["url"], data=case["body"].encode("latin-1"))
    for name, value in case["headers"]:
        request.headers[name] = value
    credentials = Credentials(case["access_key"], case["secret_key"], case["token"])
    signer_class = botocore.auth.S3SigV4Auth if case["service"] == "s3" else botocore.auth.SigV4Auth
    signer_class(credentials, case["service"], case["region"]).add_auth(request)
    return {name.lower(): value for name, value in request.headers.items()}


def main():
    real_datetime = datetime.datetime
    out = []
    for case in json.load(sys.stdin):
        out.append(sign(case))
        botocore.auth.datetime.datetime = real_datetime
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
