import _orvik_qel


def test_version():
    assert _orvik_qel.version() == "1.0.3"
