import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import dma_login
from trading_server.control import ServerProcess


def pytest_sessionstart(session):
    """The test trading server needs Python 3.11 (asyncio.timeout, and the
    websockets pip installs for it): on 3.10 every test would fail at its
    server, so the run stops at once instead.

    A build tree's test run names the directory of the module it built in
    ORVIK_MODULE_DIR; a module imported from anywhere else (one installed
    earlier, when the tree has none) would be tested in its place."""
    if sys.version_info < (3, 11):
        pytest.exit("The module needs Python 3.10 or newer; the demo and the tests need Python 3.11 or newer.",
                    returncode=4)
    expected = os.environ.get("ORVIK_MODULE_DIR")
    if not expected:
        return
    try:
        import _orvik_qel
    except ImportError as e:
        pytest.exit(f"no module to test: {e}; expected it in {expected}", returncode=4)
    got = os.path.realpath(_orvik_qel.__file__)
    if os.path.dirname(got) != os.path.realpath(expected):
        pytest.exit(f"the module imported is {got}, not the one built in {expected}", returncode=4)


@pytest.fixture(scope="session")
def trading_server_session(tmp_path_factory):
    """One trading server process shared by the whole test session.

    Set ORVIK_TRADING_SERVER_LOG=<file> to get its verbose log there.
    """
    log_path = os.environ.get("ORVIK_TRADING_SERVER_LOG")
    log_file = open(log_path, "ab") if log_path else None
    server = ServerProcess(
        certdir=tmp_path_factory.mktemp("trading-server-pki"),
        verbose=log_file is not None,
        stderr=log_file,
    )
    try:
        server.start()
        yield server
    finally:
        server.stop()
        if log_file is not None:
            log_file.close()


@pytest.fixture
def trading_server(trading_server_session):
    """The shared trading server with no rules, recordings or connections left over."""
    server = trading_server_session
    assert server.running, "the trading server process has died"
    server.reset(drop_connections=True)
    yield server


# Client sessions: the test module names its user in PTID and PASSWORD.


@pytest.fixture(scope="module")
def client_env(tmp_path_factory, trading_server_session):
    """Log files in a scratch directory; the client trusts the test CA."""
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(tmp_path_factory.mktemp("client-cwd"))
        mp.setenv("SSL_CERT_FILE", trading_server_session.ca_file)
        yield


@pytest.fixture(scope="module")
def cert(request, tmp_path_factory):
    """The module's user certificate."""
    from trading_server import certs

    return certs.make_user_cert(request.module.PTID, tmp_path_factory.mktemp("user-cert"))


@pytest.fixture
def server(request, trading_server, cert):
    """The trading server knowing the module's user."""
    trading_server.control.user(request.module.PTID, request.module.PASSWORD, cert_pem=cert.cert_pem_text())
    return trading_server


@pytest.fixture
def sdk(server):
    from _orvik_qel import CoreSDK

    return CoreSDK(server.wss_url())


def _login(sdk, cert, module):
    result = sdk.login(module.PTID, module.PASSWORD, str(cert.p12_file), cert.password)
    assert result.is_success, result.message
    return result


@pytest.fixture
def account(request, sdk, cert):
    """The first account of the module's user, logged in with the certificate."""
    return _login(sdk, cert, request.module).data[0]


@pytest.fixture
def stale_account(request, server, sdk, cert):
    """An account of a session that has logged out since."""
    result = _login(sdk, cert, request.module)
    sdk.logout()
    server.control.reset()
    return result.data[0]


@pytest.fixture(params=["certificate", "dma"])
def logged_in(request, server, sdk, cert, monkeypatch, tmp_path):
    """(login kind, account) of a session logged in either way."""
    module = request.module
    if request.param == "certificate":
        result = sdk.login(module.PTID, module.PASSWORD, str(cert.p12_file), cert.password)
    else:
        result = dma_login(sdk, module.PTID, module.PASSWORD, monkeypatch, tmp_path)
    assert result.is_success, result.message
    return request.param, result.data[0]


@pytest.fixture
def stock(sdk):
    return sdk.stock


@pytest.fixture(scope="session", autouse=True)
def absolute_python_path():
    """A relative PYTHONPATH made absolute, so that programs the tests run in a
    subprocess from another directory find the module too."""
    entries = os.environ.get("PYTHONPATH", "").split(os.pathsep)
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("PYTHONPATH", os.pathsep.join(os.path.abspath(e) for e in entries if e))
        yield


def _built_shim(tmp_path_factory, name):
    """shims/<name>.c built as a library to preload."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the shim with")
    source = Path(__file__).parent / "shims" / f"{name}.c"
    out = tmp_path_factory.mktemp("shim") / f"{name}.so"
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", str(out), str(source), "-ldl", "-lpthread"], check=True)
    return out


@pytest.fixture(scope="session")
def memory_shim(tmp_path_factory):
    """shims/refuse_memory.c built as a library to preload: memory runs out
    for the threads a test program chooses."""
    return _built_shim(tmp_path_factory, "refuse_memory")


@pytest.fixture(scope="session")
def no_ca_places_shim(tmp_path_factory):
    """shims/no_ca_places.c built as a library to preload: libcurl as one
    built with no trust roots of its own."""
    return _built_shim(tmp_path_factory, "no_ca_places")


@pytest.fixture(scope="session")
def lookup_shim(tmp_path_factory):
    """shims/hold_lookups.c built as a library to preload: every lookup of a
    host name waits until the process ends, told through a pipe."""
    return _built_shim(tmp_path_factory, "hold_lookups")
