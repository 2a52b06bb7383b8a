"""multipart/form-data bodies as a browser sends them."""


def form_pieces(boundary, parts):
    """A body as pieces (see client.send_pieces). parts: (field name, file
    name or None for a text field, list of pieces). Neighbouring bytes pieces
    are merged so that they go out in one send."""
    if isinstance(boundary, str):
        boundary = boundary.encode("latin-1")
    out = []

    def add(piece):
        if out and isinstance(piece, bytes) and isinstance(out[-1], bytes):
            out[-1] += piece
        else:
            out.append(piece)

    for name, filename, data in parts:
        disp = b'Content-Disposition: form-data; name="' + name.encode() + b'"'
        if filename is not None:
            disp += b'; filename="' + filename.encode() + b'"\r\nContent-Type: application/octet-stream'
        add(b"--" + boundary + b"\r\n" + disp + b"\r\n\r\n")
        for piece in data:
            add(bytes(piece) if isinstance(piece, bytearray) else piece)
        add(b"\r\n")
    add(b"--" + boundary + b"--\r\n")
    return out


def form_body(boundary, files, fields=()):
    """The whole body as bytes: fields as (name, value) first, then files as
    (field, file name, bytes)."""
    parts = [(name, None, [value.encode()]) for name, value in fields]
    parts += [(field, filename, [data]) for field, filename, data in files]
    return b"".join(form_pieces(boundary, parts))


def form_type(boundary):
    """The Content-Type header value for a body with this boundary."""
    if isinstance(boundary, bytes):
        boundary = boundary.decode("latin-1")
    return "multipart/form-data; boundary=" + boundary
