#!/usr/bin/python3
"""Reads a report mail with an HTML part as a mail client would, and says what it found.

Given the stored HTML mail and the plain mail of the same report, it parses both with Python's
email package and prints one JSON object:
  structure     the content types, depth first ("multipart/alternative", "text/plain", ...)
  text_equal    the text/plain part's decoded bytes are those of the plain mail's body
  raw_equal     and its encoded bytes (quoted-printable, as on the wire) are too
  images        per image: its Content-ID, whether the HTML links it, its alt text
  html_file     where the HTML was written (cid: links resolved to data: URIs)
  bars          with --screenshot: the bars found in headless Chromium's rendering, top to
                bottom, as [x, y, width, height] in pixels: runs of the chart's bar colour
"""

import argparse
import base64
import email
import email.policy
import html.parser
import json
import os
import struct
import subprocess
import sys
import zlib

BAR_RGB = (0x2F, 0x6F, 0xD1)
TOLERANCE = 6
CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--hide-scrollbars"]


class Images(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags = []

    def handle_starttag(self, tag, attrs):
        if tag == "img":
            self.tags.append(dict(attrs))


def raw_body(message_bytes):
    """The bytes after the header block."""
    end = message_bytes.find(b"\r\n\r\n")
    return message_bytes[end + 4:]


def decode_png(data):
    """RGB rows of an 8-bit, non-interlaced RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, width, height, channels = 8, b"", 0, 0, 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunk = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += chunk
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return rows


def find_bars(rows):
    """Solid runs of the bar colour, merged over consecutive rows."""
    def is_bar(pixel):
        return all(abs(p - q) <= TOLERANCE for p, q in zip(pixel, BAR_RGB))

    bars = []
    for y, row in enumerate(rows):
        runs, x = [], 0
        while x < len(row):
            if is_bar(row[x]):
                start = x
                while x < len(row) and is_bar(row[x]):
                    x += 1
                runs.append((start, x - start))
            else:
                x += 1
        for start, width in runs:
            for bar in bars:
                if bar[0] == start and bar[2] == width and bar[1] + bar[3] == y:
                    bar[3] += 1
                    break
            else:
                bars.append([start, y, width, 1])
    return [bar for bar in bars if bar[3] >= 4]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--html-mail", required=True)
    parser.add_argument("--plain-mail", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--screenshot", action="store_true")
    args = parser.parse_args()

    html_bytes = open(args.html_mail, "rb").read()
    plain_bytes = open(args.plain_mail, "rb").read()
    mail = email.message_from_bytes(html_bytes, policy=email.policy.default)
    plain = email.message_from_bytes(plain_bytes, policy=email.policy.default)
    parts = list(mail.walk())
    text = mail.get_body(preferencelist=("plain",))
    page = mail.get_body(preferencelist=("html",))
    found = {
        "structure": [part.get_content_type() for part in parts],
        "defects": [str(d) for part in parts for d in part.defects],
        "text_equal": text.get_payload(decode=True) == plain.get_payload(decode=True),
        "raw_equal": text.get_payload(decode=False).encode("ascii")
        == raw_body(plain_bytes).removesuffix(b"\r\n.\r\n").removesuffix(b"\r\n")
        or text.get_payload(decode=False).encode("ascii") == raw_body(plain_bytes),
        "text_transfer_encoding": str(text.get("Content-Transfer-Encoding", "")),
        "plain_transfer_encoding": str(plain.get("Content-Transfer-Encoding", "")),
    }
    markup = page.get_content()
    images = {}
    for part in parts:
        if part.get_content_maintype() == "image":
            images[part["Content-ID"].strip("<>")] = part.get_payload(decode=True)
    tags = Images()
    tags.feed(markup)
    linked = {tag.get("src", "")[4:]: tag.get("alt") for tag in tags.tags
              if tag.get("src", "").startswith("cid:")}
    found["images"] = [{"content_id": cid, "linked": cid in linked, "alt": linked.get(cid)}
                       for cid in images]
    found["img_tags"] = len(tags.tags)
    for cid, data in images.items():
        uri = "data:image/png;base64," + base64.b64encode(data).decode("ascii")
        markup = markup.replace('src="cid:' + cid + '"', 'src="' + uri + '"')
    os.makedirs(args.out, exist_ok=True)
    found["html_file"] = os.path.join(args.out, "page.html")
    with open(found["html_file"], "w", encoding="utf-8") as out:
        out.write(markup)
    with open(os.path.join(args.out, "raw.html"), "w", encoding="utf-8") as out:
        out.write(page.get_content())

    if args.screenshot:
        shot = os.path.join(args.out, "shot.png")
        flags = CHROMIUM_FLAGS + ["--user-data-dir=" + os.path.join(args.out, "profile"),
                                  "--screenshot=" + shot, "--window-size=900,1200"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        run = subprocess.run(["/usr/bin/chromium"] + flags + ["file://" + found["html_file"]],
                             capture_output=True, timeout=120)
        if not os.path.exists(shot):
            found["chromium_error"] = run.stderr.decode("utf-8", "replace")[-2000:]
        else:
            found["bars"] = find_bars(decode_png(open(shot, "rb").read()))
    json.dump(found, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
