#!/usr/bin/python3
"""A client of the control panel for the shell tests: the address it printed, then

    panel_client.py URL state              prints the state (JSON)
    panel_client.py URL post PATH JSON     posts JSON to PATH, prints the reply

Exit status 0 for a 2xx answer, 1 otherwise (the status and body are printed)."""
import http.client
import sys
import urllib.parse


def main():
    url = urllib.parse.urlparse(sys.argv[1])
    key = urllib.parse.parse_qs(url.query)["key"][0]
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
    headers = {"X-Dunmorel-Key": key}
    if sys.argv[2] == "state":
        conn.request("GET", "/api/state", headers=headers)
    else:
        headers["Content-Type"] = "application/json"
        conn.request("POST", sys.argv[3], body=sys.argv[4].encode(), headers=headers)
    res = conn.getresponse()
    body = res.read().decode()
    print(body if 200 <= res.status < 300 else f"HTTP {res.status}: {body}")
    return 0 if 200 <= res.status < 300 else 1


if __name__ == "__main__":
    sys.exit(main())
