#!/usr/bin/env python3
"""Writes the LPD benchmark's A4 PDF documents, deterministic, without other tools.

    bench/lpd-docs.py KIND PAGES OUT.pdf

KIND text:  vector pages, lines of 8-point Helvetica in three columns and a rule box, as an
            office document prints.
KIND photo: one 1654 x 2339 RGB image a page (A4 at 200 dpi: smooth colour gradients with
            mild noise, Flate-compressed), as a scanned or photo document prints.
"""
import random
import sys
import zlib


def text_page(n):
    rng = random.Random(n)
    words = ["printer", "driver", "raster", "paper", "toner", "duplex", "spooler", "queue",
             "filter", "page", "colour", "job", "network", "settings", "model", "tray"]
    ops = ["0 0 0 rg 1 w 36 36 523 770 re S BT /F1 8 Tf"]
    for column in range(3):
        x = 48 + column * 172
        ops.append(f"1 0 0 1 {x} 790 Tm 11 TL")
        for _ in range(68):
            line = " ".join(rng.choice(words) for _ in range(4))
            ops.append(f"({line}) '")
    ops.append("ET")
    return "\n".join(ops).encode(), None


def photo_page(n, width=1654, height=2339):
    # Rows are sums of big integers, one byte a sample, no sum above 255: gradients across
    # and down the page (shifted for every page) plus one of a few rows of noise.
    rng = random.Random(n)
    across = bytearray(width * 3)
    ones_g = bytearray(width * 3)
    ones_b = bytearray(width * 3)
    for x in range(width):
        gx = x * 200 // width
        across[x * 3] = gx
        across[x * 3 + 2] = gx // 2
        ones_g[x * 3 + 1] = 1
        ones_b[x * 3 + 2] = 1
    big = lambda b: int.from_bytes(b, "big")
    base, g1, b1 = big(across), big(ones_g), big(ones_b)
    noise = [big(bytes(rng.randrange(0, 4) for _ in range(width * 3))) for _ in range(16)]
    rows = bytearray()
    for y in range(height):
        gy = (y * 200 // height + n * 23) % 200
        row = base + gy * g1 + (gy // 2) * b1 + noise[y % 16]
        rows += row.to_bytes(width * 3, "big")
    image = zlib.compress(bytes(rows), 6)
    content = b"q 523 0 0 770 36 36 cm /Im1 Do Q"
    return content, (width, height, image)


def write_pdf(pages, out):
    objects = []  # bodies, numbered from 1

    def add(body):
        objects.append(body)
        return len(objects)

    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    pages_id = len(objects) + 1
    add(b"")  # the page tree, filled in below
    kids = []
    for content, image in pages:
        resources = b"/Font << /F1 %d 0 R >>" % font
        if image is not None:
            w, h, data = image
            im = add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace "
                     b"/DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length %d >>\nstream\n"
                     % (w, h, len(data)) + data + b"\nendstream")
            resources += b" /XObject << /Im1 %d 0 R >>" % im
        stream = zlib.compress(content)
        c = add(b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(stream) + stream +
                b"\nendstream")
        kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 595 842] /Resources << %s "
                        b">> /Contents %d 0 R >>" % (pages_id, resources, c)))
    objects[pages_id - 1] = (b"<< /Type /Pages /Count %d /Kids [%s] >>"
                             % (len(kids), b" ".join(b"%d 0 R" % k for k in kids)))
    catalog = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)
    body = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, obj in enumerate(objects, 1):
        offsets.append(len(body))
        body += b"%d 0 obj\n" % i + obj + b"\nendobj\n"
    xref = len(body)
    body += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        body += b"%010d 00000 n \n" % off
    body += (b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n"
             % (len(objects) + 1, catalog, xref))
    with open(out, "wb") as f:
        f.write(body)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("text", "photo"):
        sys.exit(__doc__)
    kind, count, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    make = text_page if kind == "text" else photo_page
    write_pdf([make(n) for n in range(count)], out)


if __name__ == "__main__":
    main()
