"""The broker's message framing: one text message holds a header JSON value
immediately followed by a body JSON value. The server writes them compact."""

from __future__ import annotations

import json
import re
from typing import Any

_WS = re.compile(r"[ \t\n\r]*")


def compact(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"))


# A list longer than this is written a slice at a time.
_SLICE = 256


def larger_than(value: Any, count: int) -> bool:
    """Whether `value` holds more than `count` values, looked at no further."""
    pending = [value]
    seen = 0
    while pending:
        item = pending.pop()
        seen += 1
        if seen > count:
            return True
        if isinstance(item, dict):
            pending.extend(item.values())
        elif isinstance(item, list):
            pending.extend(item)
    return False


def compact_in_pieces(value: Any) -> str:
    """compact(value), made in pieces that each take the interpreter only a
    moment: made on a thread of its own, a reply of millions of values leaves
    the event loop its turns meanwhile, to answer pings."""
    out: list[str] = []

    def put(item: Any) -> None:
        if isinstance(item, dict) and all(isinstance(key, str) for key in item):
            out.append("{")
            for n, (key, member) in enumerate(item.items()):
                out.append(("," if n else "") + compact(key) + ":")
                put(member)
            out.append("}")
        elif isinstance(item, list) and len(item) > _SLICE:
            out.append("[")
            for start in range(0, len(item), _SLICE):
                out.append(("," if start else "") + compact(item[start:start + _SLICE])[1:-1])
            out.append("]")
        elif isinstance(item, list):
            out.append("[")
            for n, element in enumerate(item):
                if n:
                    out.append(",")
                put(element)
            out.append("]")
        else:
            out.append(compact(item))

    put(value)
    return "".join(out)


def reject_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


# Strict decoder: NaN/Infinity would not survive the trip back to a C++ test.
_DECODER = json.JSONDecoder(parse_constant=reject_constant)


def split_message(text: str) -> tuple[Any, Any, bool]:
    """Split ``text`` into (header, body, complete).

    header/body are None where they don't parse; complete is True only when
    the text is exactly a header and a body with optional whitespace around.
    """
    pos = _WS.match(text, 0).end()
    try:
        header, pos = _DECODER.raw_decode(text, pos)
    except (ValueError, RecursionError):
        return None, None, False
    pos = _WS.match(text, pos).end()
    try:
        body, pos = _DECODER.raw_decode(text, pos)
    except (ValueError, RecursionError):
        return header, None, False
    pos = _WS.match(text, pos).end()
    return header, body, pos == len(text)


def default_reply_header(oprn: Any, request_id: Any) -> dict[str, Any]:
    return {"_oprn": oprn, "_requestID": request_id, "Z": 0, "_code": 0}
