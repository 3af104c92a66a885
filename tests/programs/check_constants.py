"""The production program holds none of the test program's constants, and the test program
holds every one of them (so the search finds them where they are). Reads the two built
binaries as bytes: the constants are compiled in as literal text."""

import argparse
import base64
import sys

TEST_HOST = "127.0.0.1:30443"
PAGE_CLOCK_MARKER = "zephyn-test-page-clock"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_needles(args):
    """(what, bytes) the test program must hold and the production program must not."""
    pem = read(args.cert).decode().strip()
    body = [line for line in pem.splitlines() if not line.startswith("-----")]
    key_file = read(args.test_key)
    needles = [
        ("the test certificate", pem.encode()),
        ("a line of the test certificate's body", body[len(body) // 2].encode()),
        ("the test updater key (base64 of %s)" % args.test_key, base64.b64encode(key_file)),
        ("the test chat host", TEST_HOST.encode()),
        ("the page clock marker", PAGE_CLOCK_MARKER.encode()),
    ]
    return needles, key_file


def key_id_forms(key_file):
    """The test key's id as text (either case) and as the raw bytes in the key line."""
    comment, line = key_file.decode().splitlines()[:2]
    key_id = comment.split()[-1]
    raw = base64.b64decode(line)[2:10]
    if raw[::-1].hex().upper() != key_id.upper():
        sys.exit("check_constants: %r does not carry the key id %s" % (line, key_id))
    return key_id, [("the test key id %s" % key_id, form) for form in
                     (key_id.upper().encode(), key_id.lower().encode(), raw, raw[::-1])]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--production", required=True, help="the production program")
    parser.add_argument("--test", required=True, help="the test program")
    parser.add_argument("--cert", required=True, help="the test certificate (PEM)")
    parser.add_argument("--test-key", required=True, help="the test updater key file")
    parser.add_argument("--production-key", required=True, help="the production updater key, base64")
    args = parser.parse_args()
    production, test = read(args.production), read(args.test)
    needles, key_file = test_needles(args)
    key_id, id_forms = key_id_forms(key_file)
    faults = []
    # The controls: each program holds its own key as literal text.
    if args.production_key.encode() not in production:
        faults.append("the production program does not hold its own updater key: the search is blind")
    for what, needle in needles:
        if needle not in test:
            faults.append("the test program does not hold %s" % what)
        if needle in production:
            faults.append("the production program holds %s" % what)
    if ("minisign public key " + key_id).encode() not in base64.b64decode(needles[2][1]):
        faults.append("the test program's key does not carry the key id %s" % key_id)
    for what, needle in id_forms:
        if needle in production:
            faults.append("the production program holds %s (%r)" % (what, needle))
    for fault in faults:
        print("FAIL:", fault)
    if faults:
        return 1
    print("ok: the production program holds none of the %d test constants (nor the key id %s); "
          "the test program holds them all" % (len(needles), key_id))
    return 0


if __name__ == "__main__":
    sys.exit(main())
