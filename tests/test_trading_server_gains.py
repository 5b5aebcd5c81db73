"""The test trading server's positions and gains, replayed from fills."""

from __future__ import annotations

from trading_server import gains


def fill(side, qty, price, symb="2330", txtr=0, date="20240308", sett="9809789"):
    return {"date": date, "comp": 6460, "sett": sett, "symb": symb, "losh": side, "txtr": txtr, "agsh": qty,
            "fxpr": price}


def test_closing_and_reversing():
    fills = [
        fill(1, 1000, 10.0, date="20240307"), fill(1, 1000, 12.0),  # long 2000 at 11
        fill(2, 3000, 10.0),  # closes 2000 at a loss, opens a short of 1000 at 10
        fill(1, 400, 9.0),  # covers 400 of the short at a profit
        fill(2, 500, 20.0, txtr=10),  # another order type: a position of its own
        fill(1, 100, 50.0, symb="1101", sett="other"),  # another account
    ]
    positions, realized = gains.replay(gains.account_fills(fills, "6460", "9809789"), "20240308")
    assert [(l["losh"], l["opsh"], l["oppr"], l["XBBOPAST"]) for l in realized] == [
        (2, 2000, 10.0, [{"jodo10060": 0, "joco10060": 2000}]),
        (1, 400, 9.0, [{"jodo10060": 400, "joco10060": 0}]),
    ]
    short = positions[("2330", 0)]
    assert (short.side, short.quantity, short.cost, short.today) == (2, 600, 10.0, 600)
    assert gains.realized_lines(fills, "6460", "9809789", "20240309", "20240310", "20240308") == []

    body = gains.unrealized_body(fills, "6460", "9809789", "20240308")
    lines = body["XBBASLDRS"]["XBBASLDRS"][0]["XBBASSETS"]["XBBASSETS"]
    # Both marked at the stock's last fill price, 20, whatever the order type.
    assert [(l["symb"], l["losh"], l["astr"], l["aspr"], l["asvs"], l["assh"], l["jodo30060"], l["joco30060"])
            for l in lines] == [("2330", 2, 0, 10.0, 600, 600, 0, 6000), ("2330", 2, 10, 20.0, 500, 500, 0, 0)]
