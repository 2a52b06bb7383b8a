"""Slow clients: each sends its upload at a steady rate, as a phone on a
mobile network does, and never catches up on time it lost while the server
was not reading."""
import threading
import time

from cases import SLOW_RATE
from common import REQUEST_TIMEOUT_S
from harness import client
from harness.multipart import form_pieces
from systems import BOUNDARY, FORM_HEADERS

CHUNK = 16 * 1024  # one send; at 2 MiB/s one every 7.8 ms


def names(case, tag):
    return [f"{tag}-{i}.bin" for i in range(case.clients)]


def chunks(pieces, size):
    """The body's bytes in sends of at most size bytes, file ranges read as
    they go."""
    for p in pieces:
        if isinstance(p, bytes):
            for at in range(0, len(p), size):
                yield p[at:at + size]
            continue
        path, offset, count = p
        with open(path, "rb") as f:
            f.seek(offset)
            while count:
                data = f.read(min(size, count))
                if not data:
                    raise ValueError(f"{path} is shorter than the range sent")
                count -= len(data)
                yield data


def paced_send(conn, pieces, rate):
    """Sends pieces at rate bytes per second. A send the server held up
    moves the schedule on: the next one goes at once, the rest at the
    steady rate again, never faster to make up."""
    due = time.monotonic()
    for data in chunks(pieces, CHUNK):
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        conn.sendall(data)
        due = max(due + len(data) / rate, time.monotonic())


def slow_upload(system, src, size, name, out, rate=SLOW_RATE):
    """One slow client: the form with one file part, the answer checked."""
    try:
        pieces = form_pieces(BOUNDARY, [("file", name, [(src, 0, size)])])
        with client.connect(system.port, timeout=REQUEST_TIMEOUT_S, nodelay=True) as c:
            c.sendall(client.request_head("POST", system.form_path, system.port, FORM_HEADERS,
                                          client.pieces_length(pieces)))
            paced_send(c, pieces, rate)
            ans = client.read_answer(c)
        out[name] = None if system.answer_ok(ans) else f"answer {ans.brief()}"
    except (OSError, ValueError) as e:
        out[name] = f"{type(e).__name__}: {e}"


def run_slow(system, case, src, tag):
    """All clients at once; returns None when every one was stored, else
    the first client's error."""
    out = {}
    threads = [threading.Thread(target=slow_upload, args=(system, src, case.size, name, out, case.rate))
               for name in names(case, tag)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    errors = [out.get(name, "no answer") for name in names(case, tag) if out.get(name, "no answer")]
    return errors[0] if errors else None
