import subprocess
import sys
import textwrap

import _orvik_qel

EXPORTED = ["CoreSDK", "Order", "TimeInForce", "OrderType", "PriceType", "MarketType", "BSAction", "version"]


def test_version():
    assert _orvik_qel.version() == "1.0.3"
    assert _orvik_qel.version.__text_signature__ == "()"


def test_all_lists_the_exported_names_in_order():
    assert _orvik_qel.__all__ == EXPORTED


def test_module_offers_nothing_else():
    public = {name for name in dir(_orvik_qel) if not name.startswith("__")}
    assert public == set(EXPORTED)


def test_no_exception_class_is_exported():
    for name in _orvik_qel.__all__:
        obj = getattr(_orvik_qel, name)
        assert not (isinstance(obj, type) and issubclass(obj, BaseException))


def test_class_docs_carry_the_constructor_signatures():
    assert _orvik_qel.CoreSDK.__text_signature__ == "(url=None)"
    assert _orvik_qel.CoreSDK.__doc__ == ""
    assert _orvik_qel.Order.__text_signature__ == (
        "(buy_sell, symbol, quantity, market_type, price_type, time_in_force, order_type, price=None, user_def=None)"
    )
    assert _orvik_qel.Order.__doc__ == ""
    assert _orvik_qel.BSAction.__doc__ is None


def test_core_sdk_method_signatures():
    expected = {
        "dma_login": "($self, personal_id, pass)",
        "logout": "($self)",
        "login": "($self, personal_id, pass, cert_path, cert_pass)",
        "set_on_order": "($self, callback)",
        "set_on_order_changed": "($self, callback)",
        "set_on_filled": "($self, callback)",
        "set_on_event": "($self, callback)",
    }
    cls = _orvik_qel.CoreSDK
    for name, signature in expected.items():
        assert getattr(cls, name).__text_signature__ == signature, name
    # Only login carries a help text besides its signature.
    assert "cert_path" in cls.login.__doc__
    for name in expected.keys() - {"login"}:
        assert not getattr(cls, name).__doc__, name


def test_classes_report_module_builtins():
    for name in ["CoreSDK", "Order", "TimeInForce", "OrderType", "PriceType", "MarketType", "BSAction"]:
        cls = getattr(_orvik_qel, name)
        assert cls.__module__ == "builtins"
        assert cls.__qualname__ == name


def test_the_abandoned_operation_exception_type_is_made_on_import():
    # Made at its first use instead, its making could fail once memory has
    # run out. A fresh process: this one may have used it already.
    program = textwrap.dedent("""
        import _orvik_qel
        print(_orvik_qel.__file__)
        print([(t.__module__, t.__qualname__) for t in BaseException.__subclasses__()
               if t.__module__.startswith("_orvik_qel")])
    """)
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    module_file, types = done.stdout.splitlines()
    assert module_file == _orvik_qel.__file__
    assert types == "[('_orvik_qel', 'InternalFailure')]"
