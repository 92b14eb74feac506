#!/usr/bin/python3
"""Renders web/public/favicon.svg as the desktop icon at the hicolor theme's sizes:
packaging/icons/<size>.png. The Debian package installs them with the SVG itself (scalable).
Run it again after changing the favicon:  tools/make-desktop-icons.py
Needs the system Python with GdkPixbuf and its SVG loader (librsvg), both part of the GTK stack.
"""
import pathlib

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)
root = pathlib.Path(__file__).resolve().parents[1]
svg = root / "web" / "public" / "favicon.svg"
out_dir = root / "packaging" / "icons"
out_dir.mkdir(parents=True, exist_ok=True)

for size in SIZES:
    pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_scale(str(svg), size, size, False)
    pixbuf.savev(str(out_dir / f"{size}.png"), "png", ["compression"], ["9"])
    print(f"{size}.png")
