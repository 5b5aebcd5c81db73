"""Example session against the test trading server.

Starts the server in its own process, registers a test user with a login
certificate made here, then opens a CoreSDK session: logs in, shows the
accounts, logs out and shows the session events that arrived meanwhile.
"""
import os
import sys
import tempfile
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from _orvik_qel import CoreSDK, version  # noqa: E402
from trading_server import certs  # noqa: E402
from trading_server.control import ServerProcess  # noqa: E402

PERSONAL_ID = "A123456789"
PASSWORD = "demo-password"


class EventLog:
    """Prints every session event as it arrives and keeps them."""

    def __init__(self):
        self.events = []
        self._cond = threading.Condition()

    def __call__(self, code, message):
        print(f"  event {code}: {message}")
        with self._cond:
            self.events.append((code, message))
            self._cond.notify_all()

    def wait_for(self, code, timeout=10.0):
        with self._cond:
            return self._cond.wait_for(lambda: any(c == code for c, _ in self.events), timeout)


def main() -> int:
    print(f"orvik {version()}")
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        with ServerProcess(scratch / "pki") as server:
            # The client trusts the test server's authority only.
            os.environ["SSL_CERT_FILE"] = server.ca_file
            os.chdir(scratch)  # the session's log files go under ./log here
            cert = certs.make_user_cert(PERSONAL_ID, scratch / "user")
            server.control.user(PERSONAL_ID, PASSWORD, cert_pem=cert.cert_pem_text())
            url = server.wss_url()
            print(f"test trading server at {url}")

            sdk = CoreSDK(url)
            events = EventLog()
            sdk.set_on_event(events)

            result = sdk.login(PERSONAL_ID, PASSWORD, str(cert.p12_file), cert.password)
            if not result.is_success:
                print(f"login failed: {result.message}")
                return 1
            print("accounts:")
            for account in result.data:
                print(f"  {account.branch_no}-{account.account} {account.name} ({account.account_type})")

            print(f"logout: {sdk.logout()}")
            events.wait_for("302")
            print("events received:")
            for code, message in events.events:
                print(f"  {code} {message}")
            ok = any(code == "200" for code, _ in events.events)
            os.chdir(ROOT)
            return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
