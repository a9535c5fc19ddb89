#!/usr/bin/python3
"""Checks a PDF's PDF/A-1b markers with real parsers: the structure through
qpdf's JSON, the XMP packet through an XML parser. Prints one fact per line
("title=...") for the calling test to compare, or exits 1 with a reason.
The provenance record (urn:vork:provenance:1) is checked as PDF/A asks of a
namespace of its own: every property used is declared in the extension schema,
and a document's vork:pages items use only the fields of its declared type.
Each page a document names is printed as "page=SOURCE SOURCE_SHA256 PIXEL_SHA256"."""
import base64
import json
import subprocess
import sys
import xml.etree.ElementTree as ET

NS = {
    "x": "adobe:ns:meta/",
    "rdf": "http://www.w3.org/1999/02/22-rdf-syntax-ns#",
    "pdfaid": "http://www.aiim.org/pdfa/ns/id/",
    "dc": "http://purl.org/dc/elements/1.1/",
    "xmp": "http://ns.adobe.com/xap/1.0/",
    "pdf": "http://ns.adobe.com/pdf/1.3/",
    "vork": "urn:vork:provenance:1",
    "pdfaExtension": "http://www.aiim.org/pdfa/ns/extension/",
    "pdfaSchema": "http://www.aiim.org/pdfa/ns/schema#",
    "pdfaProperty": "http://www.aiim.org/pdfa/ns/property#",
    "pdfaType": "http://www.aiim.org/pdfa/ns/type#",
    "pdfaField": "http://www.aiim.org/pdfa/ns/field#",
}
VORK = "{" + NS["vork"] + "}"


def check_provenance(description):
    """The vork: properties against the extension schema that declares them."""
    used = {key[len(VORK):] for key in description.attrib if key.startswith(VORK)}
    used |= {child.tag[len(VORK):] for child in description if child.tag.startswith(VORK)}
    if not used:
        return
    declared, fields = set(), set()
    for schema in description.findall("pdfaExtension:schemas/rdf:Bag/rdf:li", NS):
        if schema.findtext("pdfaSchema:namespaceURI", namespaces=NS) != NS["vork"]:
            continue
        declared |= {name.text for name in schema.findall(
            "pdfaSchema:property/rdf:Seq/rdf:li/pdfaProperty:name", NS)}
        fields |= {name.text for name in schema.findall(
            "pdfaSchema:valueType/rdf:Seq/rdf:li/pdfaType:field/rdf:Seq/rdf:li/pdfaField:name", NS)}
    if used - declared:
        fail("undeclared provenance properties: " + ", ".join(sorted(used - declared)))
    for item in description.findall("vork:pages/rdf:Seq/rdf:li", NS):
        named = {key[len(VORK):] for key in item.attrib if key.startswith(VORK)}
        if named - fields:
            fail("undeclared page fields: " + ", ".join(sorted(named - fields)))
        print("page=%s %s %s" % (item.get(VORK + "source"), item.get(VORK + "sourceSha256"),
                                 item.get(VORK + "pixelSha256")))


def fail(why):
    print(why)
    sys.exit(1)


def main(path):
    raw = subprocess.run(["qpdf", "--json=2", "--json-key=qpdf", "--json-stream-data=inline", path],
                         check=True, capture_output=True).stdout
    header, objects = json.loads(raw)["qpdf"]
    trailer = objects["trailer"]["value"]
    root = objects["obj:" + trailer["/Root"]]["value"]
    if "/Encrypt" in trailer:
        fail("encrypted")
    if len(trailer.get("/ID", [])) != 2:
        fail("no document ID")
    intents = root.get("/OutputIntents", [])
    if not intents or intents[0].get("/S") != "/GTS_PDFA1":
        fail("no GTS_PDFA1 output intent")
    profile = objects["obj:" + intents[0]["/DestOutputProfile"]]["stream"]
    if profile["dict"].get("/N") != 1:
        fail("output intent profile is not grey")
    metadata = objects["obj:" + root["/Metadata"]]["stream"]
    if "/Filter" in metadata["dict"]:
        fail("XMP stream is filtered")
    packet = base64.b64decode(metadata["data"])
    # The packet's processing instructions sit outside the root element.
    start = packet.index(b"<x:xmpmeta")
    end = packet.index(b"</x:xmpmeta>") + len(b"</x:xmpmeta>")
    tree = ET.fromstring(packet[start:end])
    description = tree.find("rdf:RDF/rdf:Description", NS)
    if description is None:
        fail("no rdf:Description")

    def text(name):
        element = description.find(name, NS)
        return element.text if element is not None else ""

    print("part=" + text("pdfaid:part"))
    print("conformance=" + text("pdfaid:conformance"))
    print("title=" + text("dc:title/rdf:Alt/rdf:li"))
    print("description=" + text("dc:description/rdf:Alt/rdf:li"))
    print("created=" + text("xmp:CreateDate"))
    print("producer=" + text("pdf:Producer"))
    print("version=" + header["pdfversion"])
    check_provenance(description)


if __name__ == "__main__":
    main(sys.argv[1])
