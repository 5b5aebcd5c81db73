"""Example session against the test trading server.

Starts the server in its own process, then shows the library's version and
one round trip over the transport.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import _orvik_qel  # noqa: E402
from trading_server.control import ServerProcess  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tool", required=True, help="the transport-demo program")
    args = parser.parse_args()

    print(f"orvik {_orvik_qel.version()}")
    with tempfile.TemporaryDirectory() as certdir, ServerProcess(certdir) as server:
        url = server.wss_url()
        print(f"test trading server at {url}")
        frame = json.dumps({"_oprn": "Echo", "_requestID": "0"}, separators=(",", ":")) + '{"hello":"server"}'
        env = dict(os.environ, SSL_CERT_FILE=server.ca_file)
        done = subprocess.run([args.tool, url, frame], env=env, text=True, capture_output=True, timeout=60)
        sys.stdout.write(done.stdout)
        sys.stderr.write(done.stderr)
        return done.returncode


if __name__ == "__main__":
    sys.exit(main())
