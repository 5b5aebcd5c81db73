import os

import pytest

from trading_server.control import ServerProcess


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
