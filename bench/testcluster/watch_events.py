#!/usr/bin/env python3
"""Opens a watch and returns once it has delivered N events: watch_events.py URL CA TOKEN N"""
import http.client
import ssl
import sys
import urllib.parse


def main():
    url, ca, token, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    u = urllib.parse.urlsplit(url)
    ctx = ssl.create_default_context(cafile=ca)
    conn = http.client.HTTPSConnection(u.hostname, u.port, context=ctx, timeout=120)
    conn.request("GET", u.path + "?" + u.query, headers={"Authorization": "Bearer " + token})
    resp = conn.getresponse()
    if resp.status != 200:
        sys.exit(f"watch failed: {resp.status}")
    for seen in range(n):
        if not resp.readline():
            sys.exit(f"watch ended after {seen} events")
    conn.close()


if __name__ == "__main__":
    main()
