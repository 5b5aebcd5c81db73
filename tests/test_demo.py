"""The demo's output: notices printed on the library's threads never land
inside a line that the main thread is printing."""

import importlib.util
import sys
import threading
from pathlib import Path
from types import SimpleNamespace

import pytest

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"

ORDER = SimpleNamespace(order_no="A0001", seq_no="00000001", buy_sell="BSAction.Buy", stock_no="2330", quantity=2000,
                        price=580.0, after_price=None, status=10)
SHOWN = "place_order: order A0001 (00000001) BSAction.Buy 2330 2000 @ 580.0 status 10"
NOTICE = "  order notice: order A0001 (00000001) 2330 2000 @ 580.0 status 10"


@pytest.fixture(scope="module")
def demo():
    spec = importlib.util.spec_from_file_location("orvik_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class CutIn:
    """Standard output on which, the first time a write leaves a line
    unfinished, a notice is printed on another thread before the line goes on."""

    def __init__(self, notice):
        self.text = ""
        self._notice = notice
        self.other = None

    def write(self, s):
        self.text += s
        if not s.endswith("\n") and self.other is None:
            self.other = threading.Thread(target=self._notice)
            self.other.start()
            self.other.join(timeout=5)  # a printer holding a lock over the line makes the notice wait for it
        return len(s)

    def flush(self):
        pass


def test_a_notice_never_lands_inside_a_line(demo, monkeypatch):
    notices = demo.NoticeLog()
    out = CutIn(lambda: notices.callback("order")(None, ORDER))
    monkeypatch.setattr(sys, "stdout", out)
    demo.show("place_order", SimpleNamespace(is_success=True, data=ORDER))
    if out.other is not None:
        out.other.join(timeout=5)
    monkeypatch.undo()
    lines = out.text.splitlines()
    assert SHOWN in lines and set(lines) <= {SHOWN, NOTICE} and out.text.endswith("\n")
