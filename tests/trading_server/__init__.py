"""Test trading server for the orvik client library.

Run it with ``python -m trading_server --certdir DIR`` (with ``tests/`` on the
module path) and drive it through the control channel; see README.md.
``trading_server.control`` has a Python client for that channel and a helper
that runs the server as a subprocess.
"""
