#!/usr/bin/python3
"""Build-time generator of the embedded asset table and the default window icon.

Compresses the nine front-end files with Brotli into a C++ source, computes the two
script hashes from the final files, and renders the mark at 32 x 32 as straight RGBA.
A missing front-end file fails the build, naming the file: the program never ships a
page, font or mark other than the ones in ui/.
"""
import argparse
import base64
import hashlib
import os
import struct
import subprocess
import sys
import zlib

ASSETS = [
    "index.html", "app.js", "style.css", "tokens.css", "marrowick-mark.svg",
    "Archivo-VF.subset.woff2", "indicator.html", "indicator.js", "indicator.css",
]

def png_to_rgba(data):
    """Decodes an 8-bit RGBA, non-interlaced PNG (what rsvg-convert writes)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or ctype != 6 or interlace != 0:
                raise ValueError("expected 8-bit RGBA without interlace")
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(idat)
    stride = width * 4
    out = bytearray()
    prev = bytearray(stride)
    i = 0
    for _ in range(height):
        f = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 255
        out += line
        prev = line
    return width, height, bytes(out)


def c_array(name, data):
    lines = []
    for k in range(0, len(data), 24):
        lines.append(",".join(str(b) for b in data[k:k + 24]))
    body = ",\n".join(lines) if data else "0"
    return "alignas(16) const std::uint8_t %s[] = {\n%s};\n" % (name, body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true", help="print the asset names and stop")
    ap.add_argument("--ui")
    ap.add_argument("--work", help="folder for the rendered icon")
    ap.add_argument("--out")
    ap.add_argument("--brotli", default="brotli")
    ap.add_argument("--rsvg", default="rsvg-convert")
    args = ap.parse_args()
    if args.list:
        print(";".join(ASSETS))
        return 0
    if not (args.ui and args.work and args.out):
        ap.error("--ui, --work and --out are required")
    missing = [name for name in ASSETS if not os.path.isfile(os.path.join(args.ui, name))]
    if missing:
        for name in missing:
            print("embed_assets: error: ui/%s is missing (looked in %s)" % (name, args.ui),
                  file=sys.stderr)
        return 1
    os.makedirs(args.work, exist_ok=True)

    files = {}
    for name in ASSETS:
        path = os.path.join(args.ui, name)
        with open(path, "rb") as f:
            files[name] = (path, f.read())

    icon_png = os.path.join(args.work, "icon-32.png")
    subprocess.run([args.rsvg, "-w", "32", "-h", "32", "-f", "png", "-o", icon_png,
                    files["marrowick-mark.svg"][0]], check=True)
    with open(icon_png, "rb") as f:
        w, h, rgba = png_to_rgba(f.read())
    if (w, h) != (32, 32):
        raise SystemExit("icon rendered at %dx%d" % (w, h))

    def sha(name):
        digest = hashlib.sha256(files[name][1]).digest()
        return "'sha256-" + base64.b64encode(digest).decode() + "'"

    out = ["// Generated at build time from the front-end folder. Do not edit.",
           "#include <cstdint>", '#include "manifest/app_context.hpp"', "",
           "namespace mc::manifest {", "namespace {"]
    for n, name in enumerate(ASSETS):
        comp = subprocess.run([args.brotli, "-c", "-q", "11", files[name][0]], check=True,
                              stdout=subprocess.PIPE).stdout
        out.append(c_array("asset_%d" % n, comp))
        out.append("constexpr std::size_t asset_%d_size = %d;" % (n, len(comp)))
    out.append(c_array("icon_rgba", rgba))
    out.append("}  // namespace")
    out.append("")
    out.append("const Image DEFAULT_WINDOW_ICON{32, 32, std::span<const std::uint8_t>(icon_rgba, 4096)};")
    out.append("")
    out.append("AssetTable embedded_assets() {")
    out.append("  AssetTable t;")
    for n, name in enumerate(ASSETS):
        out.append('  t.add_static("/%s", std::string_view(reinterpret_cast<const char*>(asset_%d), asset_%d_size));'
                   % (name, n, n))
    out.append('  t.global_script_hashes = {"%s", "%s"};' % (sha("app.js"), sha("indicator.js")))
    out.append('  t.inline_script_hashes["/index.html"] = {};')
    out.append('  t.inline_script_hashes["/indicator.html"] = {};')
    out.append("  return t;")
    out.append("}")
    out.append("")
    out.append("}  // namespace mc::manifest")
    tmp = args.out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(out) + "\n")
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
