#!/usr/bin/python3
"""The IIIF Presentation 3 manifest of a folder of pages made into IIIF tiles.

    vork-iiif-manifest TILES BASE_URL [--label TEXT] [--output manifest.json]

TILES holds one folder per page as `vips dzsave PAGE TILES/NAME --layout iiif3
--id BASE_URL` writes it (info.json and the tiles); BASE_URL is where TILES is
served. The pages become the manifest's canvases in the order of their names,
each painted with its image service (level 0: static tiles) and, as the image
itself, the smallest whole-page picture among the tiles. Pages whose
vips-properties.xml records a damaged VORK page (vork::verdict truncated or
invalid) carry that in their canvas's metadata, so a viewer shows it. Tiles
in another format than jpg (--suffix .png: exact for bilevel pages, and
smaller) are announced in each info.json, which libvips leaves out. The
manifest goes to standard output, or to --output; its id is
BASE_URL/manifest.json unless --id says otherwise.
"""
import argparse
import json
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

PRESENTATION_CONTEXT = "http://iiif.io/api/presentation/3/context.json"


def vork_properties(page_folder):
    """The vork::* fields libvips saved beside the tiles, as a dict."""
    found = {}
    try:
        root = ElementTree.parse(os.path.join(page_folder, "vips-properties.xml")).getroot()
    except (OSError, ElementTree.ParseError):
        return found
    for prop in root.iter():
        if not prop.tag.endswith("property"):
            continue
        name = value = None
        for child in prop:
            if child.tag.endswith("name"):
                name = child.text
            elif child.tag.endswith("value"):
                value = child.text
        if name and name.startswith("vork::"):
            found[name] = value
    return found


def smallest_whole_page(page_folder, width, height):
    """The path (relative to the page's folder), width and height of the smallest
    tile showing the whole page, or None."""
    region = os.path.join(page_folder, "0,0,%d,%d" % (width, height))
    best = None
    if os.path.isdir(region):
        for size in os.listdir(region):
            match = re.fullmatch(r"(\d+),(\d+)", size)
            if not match:
                continue
            w, h = int(match.group(1)), int(match.group(2))
            for name in sorted(os.listdir(os.path.join(region, size, "0"))):
                if name.startswith("default.") and (best is None or w < best[1]):
                    best = ("0,0,%d,%d/%s/0/%s" % (width, height, size, name), w, h)
    return best


FORMATS = {".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".webp": "image/webp"}


def announce_tile_format(page_folder, info):
    """Tells clients the tiles' format when it is not IIIF's default jpg (libvips
    writes no such field): extraFormats and preferredFormats in info.json, as
    the Image API has it. Rewrites info.json only when they are missing."""
    suffixes = set()
    for top, _, files in os.walk(page_folder):
        suffixes.update(os.path.splitext(f)[1][1:] for f in files if f.startswith("default."))
        if suffixes:
            break
    formats = sorted(s for s in suffixes if s and s != "jpg")
    if not formats or info.get("preferredFormats") == formats:
        return
    info["extraFormats"] = formats
    info["preferredFormats"] = formats
    with open(os.path.join(page_folder, "info.json"), "w") as f:
        json.dump(info, f, indent=2)
        f.write("\n")


def canvas(index, name, page_folder, base):
    with open(os.path.join(page_folder, "info.json")) as f:
        info = json.load(f)
    announce_tile_format(page_folder, info)
    width, height, service = info["width"], info["height"], info["id"]
    canvas_id = "%s/canvas/%d" % (base, index)
    body = {"id": service + "/full/max/0/default.png", "type": "Image", "format": "image/png",
            "width": width, "height": height}
    whole = smallest_whole_page(page_folder, width, height)
    if whole:
        path, w, h = whole
        body = {"id": service + "/" + path, "type": "Image",
                "format": FORMATS.get(os.path.splitext(path)[1], "image/png"), "width": w, "height": h}
    body["service"] = [{"id": service, "type": "ImageService3", "profile": info.get("profile", "level0")}]
    result = {
        "id": canvas_id,
        "type": "Canvas",
        "label": {"none": [name]},
        "width": width,
        "height": height,
        "items": [{
            "id": canvas_id + "/page",
            "type": "AnnotationPage",
            "items": [{
                "id": canvas_id + "/page/image",
                "type": "Annotation",
                "motivation": "painting",
                "body": body,
                "target": canvas_id,
            }],
        }],
    }
    properties = vork_properties(page_folder)
    verdict = properties.get("vork::verdict")
    if verdict and verdict != "complete":
        note = "damaged page (%s): %s rows of %d decoded from the file, the rest white" % (
            verdict, properties.get("vork::rows-intact", "?"), height)
        if properties.get("vork::message"):
            note += "; " + properties["vork::message"]
        result["metadata"] = [{"label": {"en": ["VORK verdict"]}, "value": {"en": [note]}}]
    return result


def manifest(tiles, base, label, manifest_id):
    base = base.rstrip("/")
    names = sorted(name for name in os.listdir(tiles)
                   if os.path.isfile(os.path.join(tiles, name, "info.json")))
    if not names:
        raise SystemExit("vork-iiif-manifest: no page folder with an info.json in %s" % tiles)
    return {
        "@context": PRESENTATION_CONTEXT,
        "id": manifest_id or base + "/manifest.json",
        "type": "Manifest",
        "label": {"none": [label or os.path.basename(os.path.abspath(tiles))]},
        "items": [canvas(i + 1, name, os.path.join(tiles, name), base) for i, name in enumerate(names)],
    }


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tiles", help="the folder of page folders that vips dzsave --layout iiif3 wrote")
    parser.add_argument("base_url", help="where the tiles folder is served (the --id given to dzsave)")
    parser.add_argument("--label", help="the manifest's label (default: the folder's name)")
    parser.add_argument("--id", dest="manifest_id", help="the manifest's own URL (default: BASE_URL/manifest.json)")
    parser.add_argument("--output", help="write here instead of standard output")
    args = parser.parse_args(argv)
    text = json.dumps(manifest(args.tiles, args.base_url, args.label, args.manifest_id), indent=2) + "\n"
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
