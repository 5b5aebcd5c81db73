"""Memory that runs out while a login's result object is made fails the
login and leaves the session as the earlier login left it: its clerk, and
its certificate signing the orders."""

import json

import pytest

from helpers import run_program
from trading_server import certs
from trading_server.logins import OPRN_CERT_LOGIN, OPRN_DMA_LOGIN, PHASE2_AUCA

# Python's allocators are made to fail through CPython's own test module.
pytest.importorskip("_testcapi")

PTID = "A123456789"
PASSWORD = "memory-login-secret-1"
OTHER = "B987654321"
CERT_CLERK, DMA_CLERK = "36860", "36861"

pytestmark = pytest.mark.usefixtures("client_env")

# Each try logs the session in as the module's user again, then runs the
# other user's login with every allocation of Python's from the $start-th
# on refused, then places an order, whose frame tells who signs. What each
# try gave goes to found.json as it comes, should the process end.
TRIES = """
    import _testcapi, json
    from pathlib import Path
    OTHER, OTHER_CERT, OTHER_CERT_PASS = os.environ["T_OTHER"], os.environ["T_OTHER_CERT"], os.environ["T_OTHER_PASS"]
    found = []
    for start in range(1000):
        account = login(sdk)
        got = None
        _testcapi.set_nomemory(start, 0)
        try:
            got = $call
        except MemoryError:
            pass
        finally:
            _testcapi.remove_mem_hooks()
        found.append("MemoryError" if got is None else [got.is_success, got.message])
        Path("found.json").write_text(json.dumps(found))
        sdk.stock.place_order(account, ORDER)
        if got is not None and got.is_success:
            break
"""

# kind: (the other user's login, its request that the server lets it in by,
# the clerk it takes on, whether its certificate signs then)
KINDS = {
    "certificate login": ("sdk.login(OTHER, PASSWORD, OTHER_CERT, OTHER_CERT_PASS)", OPRN_CERT_LOGIN, CERT_CLERK,
                          True),
    "DMA login": ("sdk.dma_login(OTHER, PASSWORD)", OPRN_DMA_LOGIN, DMA_CLERK, False),
}


@pytest.fixture(scope="module")
def other_cert(tmp_path_factory):
    """The other user's certificate, with a serial of its own."""
    return certs.make_user_cert(OTHER, tmp_path_factory.mktemp("other-cert"), serial=certs.DEFAULT_USER_SERIAL + 1)


def tries(frames, oprn):
    """Per try, from the server's frames in order: whether the other user's
    login was let in, and the body of the order placed after it."""
    out, let_in = [], False
    for frame in frames:
        oprn_of, body = frame["header"].get("_oprn"), frame["body"]
        if oprn_of == "SetXBFTXOrd":
            out.append((let_in, body))
            let_in = False
        elif oprn_of == oprn and body.get("ptid") == OTHER and body.get("auca", PHASE2_AUCA) == PHASE2_AUCA:
            let_in = True
    return out


@pytest.mark.parametrize("kind", KINDS)
def test_memory_running_out_in_a_logins_result_leaves_the_earlier_login(server, cert, other_cert, tmp_path, kind):
    call, oprn, clerk, signs = KINDS[kind]
    server.control.user(OTHER, PASSWORD, cert_pem=other_cert.cert_pem_text())
    server.control.set(push_orders=False)
    (tmp_path / "dma_setting.json").write_text("{}")
    done = run_program(TRIES.replace("$call", call), server, cert, PTID, PASSWORD, tmp_path, T_OTHER=OTHER,
                       T_OTHER_CERT=str(other_cert.p12_file), T_OTHER_PASS=other_cert.password)
    found_file = tmp_path / "found.json"
    found = json.loads(found_file.read_text()) if found_file.exists() else []
    assert done.returncode == 0 and "end of script" in done.stdout, (
        f"the process ended ({done.returncode}) after {found}\n{done.stderr[-400:]}")
    assert found[-1] == [True, None] and all(f == "MemoryError" for f in found[:-1]), found
    placed = tries(server.control.frames(), oprn)
    assert len(placed) == len(found)
    mine = str(cert.serial)
    expected = [(CERT_CLERK, mine)] * (len(found) - 1) + [(clerk, str(other_cert.serial) if signs else mine)]
    assert [(body.get("clerk"), body.get("_sigs")) for _, body in placed] == expected, found
    # Some tries ran out once the server had let the login in: in its result.
    assert any(let_in for let_in, _ in placed[:-1]), found
