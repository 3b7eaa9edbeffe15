#!/usr/bin/env python3
"""Draws the launcher's pictures and writes them into res/.

    python3 tools/make_skin.py [output folder]

The pictures are committed; run this only after changing it. Everything is
drawn from shapes given by distance functions, with the standard library only,
and the output is the same at every run.

Fixed by the program: the sizes and formats, the key colour RGB(58,58,58)
around the background's outline, and where the program draws on top of the
background (status line at 181,156 and counter at 220,220 in RGB(224,175,98),
progress track at 50,180, fill at 52,182).
"""

import math
import os
import random
import struct
import sys
import zlib

KEY = (58, 58, 58)
TEXT = (224, 175, 98)
WHITE = (255, 255, 255)

# Gold tones shared by the frame, the title and the ornaments.
GOLD_LIGHT = (255, 228, 158)
GOLD = (226, 172, 84)
GOLD_DARK = (138, 88, 34)
BRONZE_EDGE = (64, 40, 16)


# --- small maths -----------------------------------------------------------

def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    return tuple(lerp(a, b, t) for a, b in zip(c1, c2))


def smoothstep(e0, e1, x):
    t = clamp((x - e0) / (e1 - e0))
    return t * t * (3 - 2 * t)


def gradient(stops, t):
    """Colour at t of a list of (position, colour) stops."""
    if t <= stops[0][0]:
        return stops[0][1]
    for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
        if t <= p1:
            return mix(c0, c1, (t - p0) / (p1 - p0))
    return stops[-1][1]


def coverage(d, softness=1.0):
    """Share of a pixel inside a shape whose distance at its centre is d."""
    return clamp(0.5 - d / softness)


# --- distance functions (negative inside) ----------------------------------

def sd_round_box(x, y, cx, cy, hw, hh, r):
    qx = abs(x - cx) - hw + r
    qy = abs(y - cy) - hh + r
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - r


def sd_circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def sd_segment(x, y, ax, ay, bx, by):
    ex, ey = bx - ax, by - ay
    wx, wy = x - ax, y - ay
    t = clamp((wx * ex + wy * ey) / (ex * ex + ey * ey)) if (ex or ey) else 0.0
    return math.hypot(wx - ex * t, wy - ey * t)


def sd_polygon(x, y, points):
    d = (x - points[0][0]) ** 2 + (y - points[0][1]) ** 2
    sign = 1.0
    j = len(points) - 1
    for i in range(len(points)):
        vix, viy = points[i]
        vjx, vjy = points[j]
        ex, ey = vjx - vix, vjy - viy
        wx, wy = x - vix, y - viy
        t = clamp((wx * ex + wy * ey) / (ex * ex + ey * ey))
        bx, by = wx - ex * t, wy - ey * t
        d = min(d, bx * bx + by * by)
        c1, c2, c3 = y >= viy, y < vjy, ex * wy > ey * wx
        if (c1 and c2 and c3) or (not c1 and not c2 and not c3):
            sign = -sign
        j = i
    return sign * math.sqrt(d)


def smooth_union(a, b, k):
    h = clamp(0.5 + 0.5 * (b - a) / k)
    return lerp(b, a, h) - k * h * (1 - h)


# --- value noise -------------------------------------------------------------

def _hash(ix, iy, seed):
    n = (ix * 374761393 + iy * 668265263 + seed * 2147483647) & 0xFFFFFFFF
    n = ((n ^ (n >> 13)) * 1274126177) & 0xFFFFFFFF
    return ((n ^ (n >> 16)) & 0xFFFF) / 65535.0


def noise(x, y, seed=0):
    ix, iy = math.floor(x), math.floor(y)
    fx, fy = x - ix, y - iy
    fx, fy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
    a, b = _hash(ix, iy, seed), _hash(ix + 1, iy, seed)
    c, d = _hash(ix, iy + 1, seed), _hash(ix + 1, iy + 1, seed)
    return lerp(lerp(a, b, fx), lerp(c, d, fx), fy)


def fbm(x, y, seed=0, octaves=4):
    total, amplitude, norm = 0.0, 1.0, 0.0
    for o in range(octaves):
        total += amplitude * noise(x, y, seed + o * 17)
        norm += amplitude
        x, y, amplitude = x * 2.03, y * 2.03, amplitude * 0.5
    return total / norm


# --- canvas --------------------------------------------------------------------

class Canvas:
    """Premultiplied RGBA in floats: colour channels 0-255, alpha 0-1."""

    def __init__(self, width, height, colour=(0, 0, 0), alpha=0.0):
        self.width, self.height = width, height
        self.px = [[c * alpha for c in colour] + [alpha] for _ in range(width * height)]

    def blend(self, x, y, colour, alpha):
        if alpha <= 0.0 or not (0 <= x < self.width and 0 <= y < self.height):
            return
        p = self.px[y * self.width + x]
        keep = 1.0 - alpha
        p[0] = colour[0] * alpha + p[0] * keep
        p[1] = colour[1] * alpha + p[1] * keep
        p[2] = colour[2] * alpha + p[2] * keep
        p[3] = alpha + p[3] * keep

    def paint(self, box, shader):
        """Calls shader(x, y) for every pixel centre in box = (x0, y0, x1, y1);
        it returns (colour, alpha) or None."""
        x0, y0, x1, y1 = box
        for y in range(max(0, int(y0)), min(self.height, int(math.ceil(y1)))):
            for x in range(max(0, int(x0)), min(self.width, int(math.ceil(x1)))):
                result = shader(x + 0.5, y + 0.5)
                if result is not None:
                    self.blend(x, y, result[0], result[1])

    def rgba(self, x, y):
        """Straight 8-bit RGBA, with a little dither against banding."""
        r, g, b, a = self.px[y * self.width + x]
        if a <= 0.0:
            return (0, 0, 0, 0)
        dither = (_hash(x, y, 99) - 0.5) * 0.9
        channels = [int(clamp(c / a + dither, 0, 255) + 0.5) for c in (r, g, b)]
        return (*channels, int(a * 255 + 0.5))


# --- file writers ------------------------------------------------------------------

def write_bmp24(path, width, height, rgb_at):
    """A bottom-up 24-bit BMP with rows padded to four bytes."""
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(height - 1, -1, -1):
        row = bytearray()
        for x in range(width):
            r, g, b = rgb_at(x, y)
            row += bytes((b, g, r))
        row += b"\0" * (stride - len(row))
        rows.append(bytes(row))
    pixels = b"".join(rows)
    header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    file_header = struct.pack("<2sIHHI", b"BM", 14 + len(header) + len(pixels), 0, 0, 14 + len(header))
    with open(path, "wb") as out:
        out.write(file_header + header + pixels)


def write_png_rgba(path, width, height, rgba_at):
    """An 8-bit RGBA PNG (colour type 6), every row with the Paeth filter."""
    def paeth(a, b, c):
        p = a + b - c
        pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
        return a if pa <= pb and pa <= pc else b if pb <= pc else c

    raw = bytearray()
    previous = bytes(width * 4)
    for y in range(height):
        row = bytes(c for x in range(width) for c in rgba_at(x, y))
        raw.append(4)
        for i, value in enumerate(row):
            left = row[i - 4] if i >= 4 else 0
            up_left = previous[i - 4] if i >= 4 else 0
            raw.append((value - paeth(left, previous[i], up_left)) & 0xFF)
        previous = row

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(bytes(raw), 9)))
        out.write(chunk(b"IEND", b""))


def write_ico32(path, size, rgba_at):
    """An icon file with one 32-bit image with alpha, and its AND mask."""
    pixels = bytearray()
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for y in range(size - 1, -1, -1):
        bits = bytearray(mask_stride)
        for x in range(size):
            r, g, b, a = rgba_at(x, y)
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = header + bytes(pixels) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), 6 + 16)
    with open(path, "wb") as out:
        out.write(directory + entry + image)


# --- stroke lettering ------------------------------------------------------------------

def _arc(cx, cy, rx, ry, a0, a1, steps=14):
    return [(cx + rx * math.cos(math.radians(a0 + (a1 - a0) * i / steps)),
             cy + ry * math.sin(math.radians(a0 + (a1 - a0) * i / steps))) for i in range(steps + 1)]


# Letters in a box one unit high (y down): polylines, and the letter's width.
LETTERS = {
    "Q": ([_arc(0.39, 0.5, 0.39, 0.5, 0, 360, 28), [(0.5, 0.7), (0.84, 1.06)]], 0.78),
    "U": ([[(0, 0)] + _arc(0.35, 0.62, 0.35, 0.38, 180, 0, 12) + [(0.7, 0)]], 0.7),
    "O": ([_arc(0.39, 0.5, 0.39, 0.5, 0, 360, 28)], 0.78),
    "R": ([[(0, 1), (0, 0), (0.38, 0)] + _arc(0.38, 0.25, 0.26, 0.25, -90, 90, 10) + [(0, 0.5)],
           [(0.3, 0.5), (0.66, 1)]], 0.66),
    "V": ([[(0, 0), (0.36, 1), (0.72, 0)]], 0.72),
    "I": ([[(0, 0), (0, 1)]], 0.0),
    "N": ([[(0, 1), (0, 0), (0.66, 1), (0.66, 0)]], 0.66),
}


def word_segments(word, left, top, height, tracking):
    """The strokes of a word as segments in pixels, and its width."""
    segments = []
    x = left
    for letter in word:
        lines, width = LETTERS[letter]
        for line in lines:
            for (ax, ay), (bx, by) in zip(line, line[1:]):
                segments.append((x + ax * height, top + ay * height, x + bx * height, top + by * height))
        x += width * height + tracking
    return segments, x - tracking - left


def draw_title(canvas, word, centre_x, top, height, stroke):
    tracking = height * 0.42
    _, width = word_segments(word, 0, 0, height, tracking)
    segments, _ = word_segments(word, centre_x - width / 2, top, height, tracking)
    half = stroke / 2
    box = (centre_x - width / 2 - 8, top - 8, centre_x + width / 2 + 8, top + height * 1.1 + 8)

    def distance(x, y):
        return min(sd_segment(x, y, *s) for s in segments) - half

    def glow(x, y):
        d = distance(x, y)
        if d > 6:
            return None
        return (255, 190, 96), 0.22 * (1 - smoothstep(0, 6, d))

    def shadow(x, y):
        d = distance(x - 1.0, y - 1.6)
        return (0, 0, 0), 0.75 * coverage(d - 0.8, 1.6)

    def outline(x, y):
        return (40, 22, 6), coverage(distance(x, y) - 1.1)

    def face(x, y):
        c = coverage(distance(x, y))
        if c <= 0:
            return None
        t = (y - top) / height
        colour = gradient([(0.0, (255, 246, 210)), (0.45, GOLD_LIGHT), (0.55, GOLD), (1.0, (176, 110, 40))], t)
        return colour, c

    for shader in (glow, shadow, outline, face):
        canvas.paint(box, shader)


# --- the background ---------------------------------------------------------------------

BG_W, BG_H = 570, 269
PANEL_TOP = 127  # the divider between the picture and the panel


def outline_distance(x, y):
    body = sd_round_box(x, y, 285, 149, 278, 113, 18)
    crest = sd_polygon(x, y, [(176, 46), (216, 14), (354, 14), (394, 46)]) - 7
    shape = smooth_union(body, crest, 10)
    # Small studs halfway down each side.
    for cx in (9, 561):
        stud = sd_polygon(x, y, [(cx - 7, 149), (cx, 142), (cx + 7, 149), (cx, 156)]) - 1.5
        shape = smooth_union(shape, stud, 3)
    return shape


def ridge(x, base, seed, scale):
    return (base - scale * (0.55 * math.sin(x * 0.019 + seed) + 0.3 * math.sin(x * 0.047 + seed * 2.3)
                            + 0.5 * (fbm(x / 23.0, seed, int(seed * 10)) - 0.5)))


def draw_sky(c):
    def sky(x, y):
        t = y / PANEL_TOP
        colour = gradient([(0.0, (8, 10, 28)), (0.45, (30, 26, 66)), (0.8, (78, 48, 92)), (1.0, (150, 86, 80))], t)
        # Warm light behind the mountains, strongest at the centre.
        warmth = math.exp(-((x - 285) / 210.0) ** 2) * smoothstep(40, PANEL_TOP, y)
        colour = mix(colour, (214, 124, 78), 0.45 * warmth)
        haze = fbm(x / 60.0, y / 18.0, 5)
        colour = mix(colour, (120, 96, 150), 0.12 * haze * smoothstep(20, 100, y))
        return colour, 1.0
    c.paint((0, 0, BG_W, PANEL_TOP + 2), sky)

    rng = random.Random(7)
    for _ in range(150):
        sx, sy = rng.uniform(14, 556), rng.uniform(8, 100)
        brightness = rng.random() ** 2.2
        fade = 1 - smoothstep(55, 105, sy)
        c.blend(int(sx), int(sy), (255, 246, 226), clamp(0.25 + 0.75 * brightness) * fade)
        if brightness > 0.72:
            size = 2.5 + 3.5 * brightness

            def sparkle(x, y, sx=sx, sy=sy, size=size, fade=fade):
                dx, dy = abs(x - sx), abs(y - sy)
                glow = math.exp(-(dx * dx + dy * dy) / 3.0)
                ray = max(math.exp(-dy * dy * 3) * (1 - dx / size), math.exp(-dx * dx * 3) * (1 - dy / size))
                return (255, 240, 214), clamp(max(glow, ray)) * 0.85 * fade
            c.paint((sx - size, sy - size, sx + size + 1, sy + size + 1), sparkle)


def draw_moon(c, mx, my, r):
    def halo(x, y):
        d = math.hypot(x - mx, y - my)
        if d < r - 1:
            return None
        return (255, 226, 180), 0.32 * math.exp(-((d - r) / (r * 1.6)) ** 2)

    def disc(x, y):
        d = sd_circle(x, y, mx, my, r)
        cov = coverage(d)
        if cov <= 0:
            return None
        shade = 0.88 + 0.12 * fbm(x / 5.0, y / 5.0, 11)
        lit = clamp(0.72 + 0.28 * ((mx - x) + (my - y)) / (r * 1.4))
        base = mix((196, 176, 160), (255, 246, 224), lit)
        return tuple(v * shade for v in base), cov

    c.paint((mx - r * 4, my - r * 4, mx + r * 4, my + r * 4), halo)
    c.paint((mx - r - 1, my - r - 1, mx + r + 1, my + r + 1), disc)


MOUNTAIN_LAYERS = [
    (92, 1.3, 26, (84, 60, 104), (150, 96, 110)),
    (106, 4.1, 20, (48, 36, 72), (96, 62, 90)),
    (118, 2.2, 14, (24, 20, 40), (44, 32, 56)),
]


def draw_mountain_layer(c, base, seed, scale, colour, rim):
    def layer(x, y):
        top = ridge(x, base, seed, scale)
        cov = clamp(y - top + 0.5)
        if cov <= 0:
            return None
        depth = smoothstep(0, 30, y - top)
        return mix(rim, colour, 0.35 + 0.65 * depth), cov
    c.paint((0, base - scale * 2, BG_W, PANEL_TOP + 2), layer)


def draw_castle(c, left, ground):
    """A castle of slim towers with spires; the ridge in front hides its foot."""
    colour = (40, 30, 62)
    # (left, width, height of the wall part, height of the spire)
    towers = [(left + 4, 6, 18, 9), (left + 17, 8, 29, 13), (left + 32, 6, 22, 10), (left + 44, 5, 14, 7)]
    wall_top = ground - 11

    def body(x, y):
        if left + 2 <= x <= left + 50 and y >= wall_top:
            # Battlements: a notch every four pixels.
            if y < wall_top + 2 and int(x - left) % 4 == 0:
                return None
            return colour, 1.0
        for tx, width, height, spire in towers:
            top = ground - height
            if tx <= x <= tx + width and y >= top:
                return colour, 1.0
            half = (y - (top - spire)) * (width / 2 + 1) / spire
            if top - spire <= y < top and abs(x - (tx + width / 2)) <= half + 0.5:
                return colour, clamp(half - abs(x - (tx + width / 2)) + 0.5)
        return None

    c.paint((left, ground - 45, left + 54, ground + 12), body)
    for wx, wy in ((left + 7, ground - 12), (left + 20, ground - 22), (left + 21, ground - 14),
                   (left + 35, ground - 16), (left + 12, ground - 6), (left + 28, ground - 6)):
        c.blend(wx, wy, (255, 196, 112), 0.95)
        c.blend(wx, wy + 1, (240, 160, 80), 0.8)


def draw_landscape(c):
    far, middle, near = MOUNTAIN_LAYERS
    draw_mountain_layer(c, *far)
    castle_left = 96
    draw_castle(c, castle_left, int(ridge(castle_left + 26, middle[0], middle[1], middle[2])) + 4)
    draw_mountain_layer(c, *middle)
    draw_mountain_layer(c, *near)


def draw_panel(c):
    def panel(x, y):
        t = (y - PANEL_TOP) / (BG_H - PANEL_TOP)
        colour = gradient([(0.0, (34, 33, 46)), (0.5, (25, 25, 36)), (1.0, (16, 16, 24))], t)
        grain = fbm(x / 3.0, y / 40.0, 21) - 0.5
        colour = tuple(v + grain * 7 for v in colour)
        # Soft shade below the divider.
        colour = mix(colour, (6, 6, 10), 0.5 * (1 - smoothstep(0, 9, y - PANEL_TOP)))
        return colour, 1.0
    c.paint((0, PANEL_TOP, BG_W, BG_H), panel)


def draw_divider(c):
    def line(x, y):
        fade = 1 - (abs(x - 285) / 272.0) ** 3
        if y < PANEL_TOP + 1:
            return mix(GOLD_DARK, GOLD_LIGHT, fade), clamp(fade)
        if y < PANEL_TOP + 2:
            return (4, 4, 6), 0.9 * clamp(fade)
        return None
    c.paint((0, PANEL_TOP, BG_W, PANEL_TOP + 2), line)
    for cx, size in ((285, 6.0), (268, 2.6), (302, 2.6)):
        diamond(c, cx, PANEL_TOP + 0.5, size)


def diamond(c, cx, cy, size):
    def shade(x, y):
        d = (abs(x - cx) + abs(y - cy)) / math.sqrt(2) - size / math.sqrt(2)
        if d > 1.5:
            return None
        t = clamp((y - (cy - size)) / (2 * size))
        face = mix(GOLD_LIGHT, GOLD_DARK, t)
        if d > -0.8:
            return BRONZE_EDGE, coverage(d - 0.8)
        return face, 1.0
    c.paint((cx - size - 2, cy - size - 2, cx + size + 2, cy + size + 2), shade)


def draw_bar_socket(c):
    """A recessed plate that holds the progress bar."""
    x0, y0, x1, y1 = 42, 173, 526, 212
    cx, cy, hw, hh = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2, (y1 - y0) / 2

    def plate(x, y):
        d = sd_round_box(x, y, cx, cy, hw, hh, 17)
        if d > 1:
            return None
        if d > -1.2:
            # Light catches the lower edge, shadow the upper one.
            return mix((10, 10, 14), (96, 74, 44), smoothstep(cy - 4, cy + 10, y)), coverage(d) * 0.9
        return mix((14, 14, 20), (22, 22, 30), (y - y0) / (y1 - y0)), 0.85
    c.paint((x0 - 2, y0 - 2, x1 + 2, y1 + 2), plate)


def draw_frame(c):
    def rim(x, y):
        d = outline_distance(x, y)
        if d >= 0 or d < -14:
            return None
        depth = -d
        if depth < 1.3:
            return BRONZE_EDGE, 1.0
        if depth < 4.2:
            band = (depth - 1.3) / 2.9
            along = y / BG_H
            base = mix(GOLD_LIGHT, GOLD_DARK, along * 0.9)
            highlight = math.sin(band * math.pi)
            return mix(mix(base, GOLD_DARK, 0.5), base, highlight), 1.0
        if depth < 5.4:
            return (12, 8, 4), 0.85
        return (0, 0, 0), 0.4 * (1 - smoothstep(5.4, 14, depth))
    c.paint((0, 0, BG_W, BG_H), rim)


def draw_corners(c):
    """Gold brackets in the panel's lower corners."""
    for sx in (1, -1):
        ox = 30 if sx == 1 else BG_W - 30
        oy = BG_H - 24
        segments = [(ox, oy, ox + sx * 26, oy), (ox, oy, ox, oy - 22), (ox + sx * 5, oy - 5, ox + sx * 14, oy - 5),
                    (ox + sx * 5, oy - 5, ox + sx * 5, oy - 12)]

        def bracket(x, y, segments=segments):
            d = min(sd_segment(x, y, *s) for s in segments) - 0.7
            cov = coverage(d)
            return (GOLD, 0.8 * cov) if cov > 0 else None
        c.paint((min(ox, ox + sx * 28) - 2, oy - 26, max(ox, ox + sx * 28) + 2, oy + 2), bracket)
        diamond(c, ox + sx * 30, oy, 2.2)
        diamond(c, ox, oy - 26, 2.2)


def make_background():
    c = Canvas(BG_W, BG_H, (0, 0, 0), 1.0)
    draw_sky(c)
    draw_moon(c, 466, 60, 15)
    draw_landscape(c)
    draw_panel(c)
    draw_divider(c)
    diamond(c, 170, 164.5, 3.6)
    draw_bar_socket(c)
    draw_title(c, "QUORVIN", 285, 19, 17, 2.4)
    draw_frame(c)
    for cx in (9, 561):
        diamond(c, cx, 149, 6.5)
    draw_corners(c)

    inside = [[outline_distance(x + 0.5, y + 0.5) < 0 for x in range(BG_W)] for y in range(BG_H)]

    def rgb(x, y):
        if not inside[y][x]:
            return KEY
        colour = c.rgba(x, y)[:3]
        # The key colour marks the outside only; the text colour is kept for
        # what the program draws.
        if colour == KEY:
            return (58, 58, 59)
        if colour == TEXT:
            return (224, 175, 99)
        return colour
    return rgb


# --- the progress bar ---------------------------------------------------------------------

TRACK_W, TRACK_H = 468, 25
FILL_W, FILL_H = 464, 21


def make_track():
    c = Canvas(TRACK_W, TRACK_H)
    cx, cy, hw, hh = TRACK_W / 2, TRACK_H / 2, TRACK_W / 2, TRACK_H / 2

    def groove(x, y):
        d = sd_round_box(x, y, cx, cy, hw, hh, hh)
        edge = smoothstep(-1.6, 0.2, d)
        if edge >= 1:
            return None
        alpha = 1 - edge
        depth = -d
        if depth < 1.8:
            # A bronze rim, lit from below.
            return mix((70, 48, 22), (168, 124, 64), smoothstep(cy - 6, TRACK_H, y)), 0.9 * alpha
        shade = smoothstep(1.8, 7.0, y) * 0.5 + 0.5
        colour = mix((2, 2, 4), (14, 14, 22), shade)
        return colour, 0.78 + 0.17 * (1 - shade)
    c.paint((0, 0, TRACK_W, TRACK_H), groove)
    return c


def make_fill():
    c = Canvas(FILL_W, FILL_H)
    cx, cy, hw, hh = FILL_W / 2, FILL_H / 2, FILL_W / 2, FILL_H / 2

    def bar(x, y):
        d = sd_round_box(x, y, cx, cy, hw, hh, hh)
        alpha = 1 - smoothstep(-1.8, 0.3, d)
        if alpha <= 0:
            return None
        t = y / FILL_H
        colour = gradient([(0.0, (255, 236, 168)), (0.28, (252, 198, 96)), (0.6, (230, 140, 44)),
                           (1.0, (150, 72, 16))], t)
        # Slanted bands and a glossy upper half.
        band = 0.5 + 0.5 * math.sin((x + y) * math.pi / 9.0)
        colour = mix(colour, (255, 250, 220), 0.08 * band)
        gloss = 0.3 * (1 - smoothstep(1.0, 9.5, y))
        colour = mix(colour, (255, 255, 240), gloss)
        return colour, alpha
    c.paint((0, 0, FILL_W, FILL_H), bar)
    return c


# --- the icon -----------------------------------------------------------------------------

def make_icon():
    size = 128
    c = Canvas(size, size)
    centre, radius = 64, 60

    def disc_inside(x, y):
        return sd_circle(x, y, centre, centre, radius - 6)

    def scene(x, y):
        d = disc_inside(x, y)
        if d > 1:
            return None
        t = (y - 10) / 108
        colour = gradient([(0.0, (10, 12, 34)), (0.5, (40, 30, 78)), (0.75, (128, 74, 92)), (1.0, (210, 120, 76))], t)
        for base, seed, scale, tone in ((82, 1.7, 12, (70, 50, 96)), (92, 3.3, 10, (38, 28, 58)), (102, 5.1, 8, (18, 16, 30))):
            if y > ridge(x * 4.0, base, seed, scale):
                colour = tone
        return colour, 1.0

    def moon(x, y):
        d = max(sd_circle(x, y, 78, 40, 15), -sd_circle(x, y, 85, 35, 13))
        cov = coverage(d)
        return ((255, 238, 200), cov) if cov > 0 else None

    def ring(x, y):
        d = sd_circle(x, y, centre, centre, radius)
        if d > 1:
            return None
        depth = -d
        alpha = coverage(d)
        if depth < 1.4:
            return BRONZE_EDGE, alpha
        if depth < 6.5:
            band = (depth - 1.4) / 5.1
            base = mix(GOLD_LIGHT, GOLD_DARK, clamp((y - 4) / 120))
            return mix(mix(base, GOLD_DARK, 0.5), base, math.sin(band * math.pi)), 1.0
        if depth < 7.6:
            return (16, 10, 4), 0.9
        return None

    c.paint((0, 0, size, size), scene)
    c.paint((50, 18, 100, 62), moon)
    draw_icon_star(c, 44, 38, 7)
    c.paint((0, 0, size, size), ring)
    return c


def draw_icon_star(c, sx, sy, size):
    def sparkle(x, y):
        dx, dy = abs(x - sx), abs(y - sy)
        ray = max(math.exp(-dy * dy * 0.8) * (1 - dx / size), math.exp(-dx * dx * 0.8) * (1 - dy / size))
        glow = math.exp(-(dx * dx + dy * dy) / 6.0)
        return (255, 240, 210), clamp(max(ray, glow))
    c.paint((sx - size, sy - size, sx + size + 1, sy + size + 1), sparkle)


# --- the two hidden buttons -----------------------------------------------------------------
# White is their transparent colour: what lies outside a button is pure white
# and nothing inside is.

def button_picture(width, height, distance, face_top, face_bottom, symbol, symbol_colour):
    def rgb(x, y):
        px, py = x + 0.5, y + 0.5
        d = distance(px, py)
        if d >= 0:
            return WHITE
        depth = -d
        if depth < 1.2:
            colour = BRONZE_EDGE
        elif depth < 3.4:
            colour = mix(GOLD_LIGHT, GOLD_DARK, py / height)
        else:
            colour = mix(face_top, face_bottom, py / height)
            colour = mix(colour, symbol_colour, coverage(symbol(px, py)))
        colour = tuple(int(v + 0.5) for v in colour)
        return (254, 254, 254) if colour == WHITE else colour
    return rgb


def make_start_button(active):
    w, h = 84, 33
    def distance(x, y):
        return sd_round_box(x, y, w / 2, h / 2, w / 2 - 1, h / 2 - 1, 15)

    def play(x, y):
        return sd_polygon(x, y, [(36, 9.5), (51, 16.5), (36, 23.5)]) - 0.8
    if active:
        return w, h, button_picture(w, h, distance, (128, 82, 34), (70, 40, 16), play, (255, 244, 200))
    return w, h, button_picture(w, h, distance, (52, 40, 30), (26, 20, 16), play, GOLD)


def make_close_button(active):
    w, h = 40, 44
    def distance(x, y):
        return sd_circle(x, y, w / 2, h / 2, 15)

    def cross(x, y):
        return min(sd_segment(x, y, 15, 17, 25, 27), sd_segment(x, y, 25, 17, 15, 27)) - 1.5
    if active:
        return w, h, button_picture(w, h, distance, (150, 40, 30), (90, 18, 14), cross, (255, 236, 200))
    return w, h, button_picture(w, h, distance, (52, 40, 30), (26, 20, 16), cross, GOLD)


# ------------------------------------------------------------------------------------------------

def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "res")
    os.makedirs(folder, exist_ok=True)

    write_bmp24(os.path.join(folder, "background.bmp"), BG_W, BG_H, make_background())
    for name, canvas in (("progress_track.png", make_track()), ("progress_fill.png", make_fill())):
        write_png_rgba(os.path.join(folder, name), canvas.width, canvas.height, canvas.rgba)
    icon = make_icon()
    write_ico32(os.path.join(folder, "quorvin.ico"), icon.width, icon.rgba)
    for name, (w, h, rgb) in (("start_active.bmp", make_start_button(True)),
                              ("start.bmp", make_start_button(False)),
                              ("close_active.bmp", make_close_button(True)),
                              ("close.bmp", make_close_button(False))):
        write_bmp24(os.path.join(folder, name), w, h, rgb)


if __name__ == "__main__":
    main()
