"""The broker's message framing: one text message holds a header JSON value
immediately followed by a body JSON value. The server writes them compact."""

from __future__ import annotations

import json
import re
from typing import Any

_WS = re.compile(r"[ \t\n\r]*")


def compact(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"))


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
