#!/usr/bin/python3
"""Signs S3 requests with botocore's own SigV4 signer, as a second opinion.

Run with Debian's /usr/bin/python3 (python3-botocore). Reads a JSON list of cases on standard input, each with "method", "scheme",
"host", "path" (decoded), "query" (list of [name, value], decoded),
"payload" (the body as text), "date" ("YYYYMMDDTHHMMSSZ"), "region",
"access_key" and "secret_key"; writes a JSON list of the Authorization
headers botocore computes. The path is encoded the way botocore's REST
serializer encodes an object key.
"""
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode


class FixedClock(datetime.datetime):
    now_value = None

    @classmethod
    def utcnow(cls):
        return cls.now_value


botocore.auth.datetime.datetime = FixedClock

out = []
for case in json.load(sys.stdin):
    FixedClock.now_value = datetime.datetime.strptime(case["date"], "%Y%m%dT%H%M%SZ")
    url = "%s://%s%s" % (case["scheme"], case["host"], percent_encode(case["path"], safe="/~"))
    request = AWSRequest(method=case["method"], url=url, data=case["payload"].encode(),
                         params=[tuple(p) for p in case["query"]])
    creds = Credentials(case["access_key"], case["secret_key"])
    botocore.auth.S3SigV4Auth(creds, "s3", case["region"]).add_auth(request)
    out.append(request.headers["Authorization"])
json.dump(out, sys.stdout)
