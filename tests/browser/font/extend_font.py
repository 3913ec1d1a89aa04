#!/usr/bin/python3
"""Adds glyphs that the pages show to the Latin subset of the variable Archivo font.

The variable font of the npm package @fontsource-variable/archivo is cut to the Latin
range, which leaves out some glyphs the family has (the left arrow of "← All
conversations"). The package's static instances of the same family
(@expo-google-fonts/archivo) carry them. The variable font has one weight axis with
its default at 600 and masters at 100 and 900, so a glyph is added from the three
static instances at those weights: the 600 outline as the default, the other two as
deltas of the two masters, its advance the same way in HVAR.

usage: extend_font.py VARIABLE.woff2 STATIC_DIR OUT.woff2 CODEPOINT...
  STATIC_DIR holds 100Thin/Archivo_100Thin.ttf, 600SemiBold/..., 900Black/...
Needs python3-fonttools and python3-brotli (Debian).
"""
import sys

from fontTools.ttLib import TTFont
from fontTools.ttLib.tables.TupleVariation import TupleVariation
from fontTools.varLib.instancer import instantiateVariableFont

MASTERS = {-1.0: "100Thin", 0.0: "600SemiBold", 1.0: "900Black"}


def points(font, name):
    """Outline points plus the four phantom points, as a list of (x, y)."""
    glyf, hmtx = font["glyf"], font["hmtx"]
    g = glyf[name]
    if g.isComposite():
        raise SystemExit("%s is a composite glyph; only simple glyphs are handled" % name)
    coords, _, _ = g.getCoordinates(glyf)
    advance, lsb = hmtx[name]
    g.recalcBounds(glyf)
    xmin = g.xMin if g.numberOfContours else 0
    left = xmin - lsb
    return [tuple(p) for p in coords] + [(left, 0), (left + advance, 0), (0, 0), (0, 0)]


def add_glyph(vf, statics, codepoint):
    base = statics[0.0]
    name = base.getBestCmap()[codepoint]
    if name in vf.getGlyphOrder():
        raise SystemExit("%s is already in the font" % name)
    shapes = {loc: points(f, f.getBestCmap()[codepoint]) for loc, f in statics.items()}
    if len({len(p) for p in shapes.values()}) != 1:
        raise SystemExit("U+%04X differs in point count between the instances" % codepoint)

    order = vf.getGlyphOrder() + [name]
    vf.setGlyphOrder(order)
    glyph = base["glyf"][name]
    vf["glyf"].glyphs[name] = glyph
    vf["glyf"].glyphOrder = order
    vf["hmtx"].metrics[name] = base["hmtx"][name]
    for table in vf["cmap"].tables:
        if table.isUnicode():
            table.cmap[codepoint] = name

    deltas = []
    for loc in (-1.0, 1.0):
        d = [(x - x0, y - y0) for (x, y), (x0, y0) in zip(shapes[loc], shapes[0.0])]
        region = (-1.0, -1.0, 0.0) if loc < 0 else (0.0, 1.0, 1.0)
        vf["gvar"].variations[name] = vf["gvar"].variations.get(name, [])
        vf["gvar"].variations[name].append(TupleVariation({"wght": region}, d))
        deltas.append(shapes[loc][-3][0] - shapes[loc][-4][0] - (shapes[0.0][-3][0] - shapes[0.0][-4][0]))

    # The advance's deltas go to a new row of the HVAR store whose regions are the
    # two masters, in the order the row lists them.
    hvar = vf["HVAR"].table
    store = hvar.VarStore
    regions = store.VarRegionList.Region
    outer = None
    for i, data in enumerate(store.VarData):
        peaks = [regions[r].VarRegionAxis[0].PeakCoord for r in data.VarRegionIndex]
        if sorted(peaks) == [-1.0, 1.0]:
            outer = i
            break
    if outer is None:
        raise SystemExit("no HVAR row over the two masters")
    data = store.VarData[outer]
    by_peak = {-1.0: deltas[0], 1.0: deltas[1]}
    row = [by_peak[regions[r].VarRegionAxis[0].PeakCoord] for r in data.VarRegionIndex]
    data.Item.append(row)
    data.ItemCount = len(data.Item)
    hvar.AdvWidthMap.mapping[name] = (outer << 16) | (len(data.Item) - 1)
    return name


def check(vf_path, statics_dir, names):
    """Each added glyph, instanced at every static weight, matches that instance."""
    for weight in ("100Thin", "400Regular", "600SemiBold", "700Bold", "900Black"):
        static = TTFont("%s/%s/Archivo_%s.ttf" % (statics_dir, weight, weight))
        inst = instantiateVariableFont(TTFont(vf_path), {"wght": int(weight[:3])})
        for name in names:
            a, b = points(inst, name), points(static, name)
            worst = max(max(abs(p[0] - q[0]), abs(p[1] - q[1])) for p, q in zip(a, b))
            if worst > 2:
                raise SystemExit("%s at %s is off by %d units" % (name, weight, worst))


def main():
    if len(sys.argv) < 5:
        print(__doc__)
        return 2
    src, statics_dir, out = sys.argv[1:4]
    codepoints = [int(c.removeprefix("U+"), 16) for c in sys.argv[4:]]
    vf = TTFont(src, recalcTimestamp=False)  # the same inputs give the same file
    for tag in vf.keys():  # every table read before the glyph order grows
        vf[tag]
    statics = {loc: TTFont("%s/%s/Archivo_%s.ttf" % (statics_dir, n, n)) for loc, n in MASTERS.items()}
    axis = vf["fvar"].axes[0]
    if (axis.axisTag, axis.minValue, axis.defaultValue, axis.maxValue) != ("wght", 100, 600, 900):
        raise SystemExit("unexpected axis %r" % ((axis.axisTag, axis.minValue, axis.defaultValue, axis.maxValue),))
    names = [add_glyph(vf, statics, c) for c in codepoints]
    vf["maxp"].recalc(vf)
    vf.flavor = "woff2"
    vf.save(out)
    check(out, statics_dir, names)
    print("added", ", ".join(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
