"""What a trading server sends reaches the log files as one line a record,
with no control byte and no byte that is not UTF-8, wherever it stands in a
frame; the session answers a call afterwards."""

import base64
import json
import re
from pathlib import Path

from helpers import order_record, run_program

PTID = "L123456789"
PASSWORD = "log-lines-secret-1"

# Controls of every kind, a forged record after a line break, and text that
# stays as it is.
CONTROLS = "\x1b[31mEVIL\x07\r\n2026-01-01 00:00:00 [notify] FORGED\tT\x00\x7f\x85\x9b\u2028價Z"
# Bytes that are no UTF-8: a lone byte, an overlong form, a surrogate, a cut sequence.
NOT_UTF8 = b"\xff\xfe\xc0\xaf\xed\xa0\x80\xe5\x83"


def header(**fields):
    return json.dumps(fields, ensure_ascii=False, separators=(",", ":"))


ORDER_HEADER = header(_c="c", _t="notice.XBFTXORD", U=PTID)
FILL_HEADER = header(_c="c", _t="notice.XBFTXFIL", U=PTID)
UNKNOWN_HEADER = header(_c="c", _t="notice.XBFTX" + CONTROLS, U=PTID)


def reply_header(request_id):
    return header(_oprn="GetXBFTXOrd", _requestID=request_id, Z=0, _code=0)


# Each frame as ("text", str) or ("binary", bytes), and a line that must show
# what it held.
FRAMES = {
    "after a fill notice's header, as no JSON": [
        (("text", FILL_HEADER + CONTROLS), "unreadable fill notice"),
        (("binary", FILL_HEADER.encode() + NOT_UTF8 + CONTROLS.encode()), "unreadable fill notice"),
    ],
    "inside a parsed notice's texts": [
        (("text", ORDER_HEADER + json.dumps(order_record(clor="c1" + CONTROLS), ensure_ascii=False)), "[notify"),
        (("text", FILL_HEADER + json.dumps({"symb": CONTROLS, "fxse": 7}, ensure_ascii=False)),
         "unreadable fill notice"),
        (("binary", ORDER_HEADER.encode() + b'{"clor":"c2' + NOT_UTF8 + b'","_oxtp":"x"}'), "[notify"),
    ],
    "as a frame that is no JSON": [
        (("text", "\x1b[2J\x01garbage\x9b\n" + CONTROLS), "Incoming message isn't recognised"),
        (("binary", b"\x00" + NOT_UTF8 + CONTROLS.encode()), "Incoming message isn't recognised"),
    ],
    "in an unknown topic": [
        (("text", UNKNOWN_HEADER + json.dumps({"x": CONTROLS}, ensure_ascii=False)), "notify else"),
    ],
    "as a _requestID": [
        (("text", reply_header("rid" + CONTROLS) + "{}"), "duplicate requestID"),
        # Raw in the JSON text, where JSON takes no control: no reply then.
        (("text", '{"_oprn":"X","_requestID":"rid' + CONTROLS + '","Z":0,"_code":0}{}'),
         "Incoming message isn't recognised"),
        (("binary", b'{"_oprn":"GetXBFTXOrd","_requestID":"rid' + NOT_UTF8 + b'","Z":0,"_code":0}{}'),
         "duplicate requestID, rid\ufffd"),
    ],
}

# The program sends the frames through the control port (its own
# connection's, the only one), then makes a call: its reply comes after
# them, so that every frame has been read once the call returns.
SEND_THEN_CALL = """
    import base64, json, sys
    sys.path.insert(0, os.environ["T_TESTS"])
    from trading_server.control import ControlClient
    with ControlClient(int(os.environ["T_CONTROL"])) as control:
        for kind, data in json.loads(os.environ["T_FRAMES"]):
            if kind == "text":
                assert control.send_text(data) == 1
            else:
                assert control.send_binary(base64.b64decode(data)) == 1
    listed = sdk.stock.get_order_results(account)
    assert listed.is_success, listed.message
"""

RECORD = re.compile(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d\d:\d\d (TRACE|DEBUG|INFO|WARN|ERROR)( \S+)?\] ")
# C0, DEL, C1 and the two Unicode line breaks.
UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")


def records(folder):
    """Every line of every log file, program.log's decoded, as (file, text);
    a file or a decoded line that is no UTF-8 fails the test."""
    out = []
    for path in sorted(folder.glob("*.log.*")):
        data = path.read_bytes()
        assert data.endswith(b"\n"), path.name
        for raw in data[:-1].split(b"\n"):
            if path.name.startswith("program.log."):
                raw = base64.b64decode(raw, validate=True)
            out.append((path.name, raw.decode("utf-8")))
    return out


def test_server_bytes_reach_no_log_file_raw(server, cert, tmp_path):
    frames = [frame for cases in FRAMES.values() for frame, _ in cases]
    done = run_program(
        SEND_THEN_CALL, server, cert, PTID, PASSWORD, tmp_path,
        T_TESTS=str(Path(__file__).parent), T_CONTROL=str(server.control_port),
        T_FRAMES=json.dumps([[kind, data if kind == "text" else base64.b64encode(data).decode()]
                             for kind, data in frames]))
    assert done.returncode == 0 and "end of script" in done.stdout, done.stderr
    lines = records(tmp_path / "log")
    for name, text in lines:
        assert RECORD.match(text), (name, text)
        assert not UNSAFE.search(text), (name, text)
    # Each frame's text is there, escaped, on a line of its own record.
    for where, cases in FRAMES.items():
        for _, line in cases:
            assert [text for _, text in lines if line in text], (where, line)
    # The forged record stays inside the line that holds it, its break escaped
    # (as JSON writes one inside a JSON text).
    forged = [(name, text) for name, text in lines if "FORGED" in text]
    assert {name.split(".")[0] for name, _ in forged} == {"notify", "program"}, forged
    assert all(re.search(r"(\\u000a|\\n)2026-01-01 00:00:00 \[notify\] FORGED", text) for _, text in forged), forged
    # Bytes that are no UTF-8 come as a binary frame, read as text.
    assert [text for _, text in lines if "rid\ufffd" in text]


# A second login, once the events are watched: the notice of each goes to
# standard output, and to the event.
NOTICE_TWICE = """
    import json, threading
    told = []
    heard = threading.Event()
    def on_event(code, text):
        if code == "201":
            told.append(text)
            heard.set()
    sdk.set_on_event(on_event)
    login(sdk)
    assert heard.wait(15)
    print("event", json.dumps(told))
"""


def test_the_password_notice_is_one_line_on_standard_output_and_whole_in_its_event(server, cert, tmp_path):
    # A terminal's title, a cleared screen and a forged line, then Chinese text.
    auec = "\x1b]0;OWNED\x07\x1b[2J密碼將於7日後到期\r\nFORGED\tT\x00\x7f\x85\x9b\u2028"
    auea = "請儘速變更"
    server.control.user(PTID, PASSWORD, cert_pem=cert.cert_pem_text(), auec=auec, auea=auea)
    done = run_program(NOTICE_TWICE, server, cert, PTID, PASSWORD, tmp_path)
    assert done.returncode == 0 and "end of script" in done.stdout, done.stderr
    lines = done.stdout.split("\n")
    assert not [line for line in lines if UNSAFE.search(line)], lines
    shown = ("\\u001b]0;OWNED\\u0007\\u001b[2J密碼將於7日後到期\\u000d\\u000aFORGED\\u0009T\\u0000\\u007f\\u0085"
             "\\u009b\\u2028，請儘速變更")
    # One line for each login.
    [event] = [line for line in lines if line.startswith("event ")]
    assert [line for line in lines if "OWNED" in line and line != event] == [shown, shown], lines
    assert json.loads(event[len("event "):]) == [auec + "，" + auea]
