#!/usr/bin/env python3
"""VerifyArchive of a data pack of about 500 MiB against its peer on the same file: `unzip -tq`
(which inflates and CRC-checks every entry) followed by `sha256sum` of the whole archive.

  verify_bench.py [BUILD_DIR]     (BUILD_DIR defaults to ./build)

Prints both wall times and the ratio ours / peer. Needs zip, unzip and sha256sum. Not run in CI.
"""
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time


def payload_hash(files):
    h = hashlib.sha256(b"dovira-data-files-v1\n")
    for f in sorted(files, key=lambda f: f["path"].encode()):
        p, r = f["path"].encode(), f["role"].encode()
        h.update(struct.pack(">I", len(p)) + p + struct.pack(">I", len(r)) + r + struct.pack(">Q", f["sizeBytes"]))
        h.update(bytes.fromhex(f["sha256"]))
    return h.hexdigest()


def make_pack(root):
    rng = random.Random(101)
    os.makedirs(os.path.join(root, "payload"))
    files = []
    # Four hard-to-compress files and one text file: about 500 MiB once zipped.
    for i in range(4):
        path = "payload/blob%d.bin" % i
        with open(os.path.join(root, path), "wb") as f:
            for _ in range(110):
                f.write(rng.randbytes(1 << 20))
        files.append(path)
    path = "payload/dict.csv"
    with open(os.path.join(root, path), "w", encoding="utf-8") as f:
        f.write("word,phonetic,definition,translation,exchange\n")
        for i in range(2_000_000):
            f.write("word%d,,definition number %d of a generated word,,\n" % (i, i))
    files.append(path)
    listed = []
    for p in files:
        data = open(os.path.join(root, p), "rb").read()
        listed.append({"path": p, "role": "dictionary" if p.endswith(".csv") else "resource",
                       "sizeBytes": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    manifest = {"schemaVersion": 1, "packageId": "bench.pack", "version": "1.0.0", "release": 1,
                "type": "dictionary", "minAppVersion": "0.0.1", "title": "Bench", "publisher": None,
                "languages": {"source": "en", "targets": []}, "format": "ecdict-csv",
                "entrypoints": ["payload/dict.csv"], "licenseFiles": [], "attribution": "",
                "files": listed, "payloadSha256": payload_hash(listed), "permissions": []}
    with open(os.path.join(root, "manifest.json"), "w") as f:
        json.dump(manifest, f)


def timed(cmd):
    t = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - t


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    tool = os.path.join(build, "src/datapack/datapack_verify")
    work = tempfile.mkdtemp()
    try:
        make_pack(os.path.join(work, "pack"))
        archive = os.path.join(work, "bench.dovira-data")
        subprocess.run(["zip", "-q", "-r", archive, "."], cwd=os.path.join(work, "pack"), check=True)
        shutil.rmtree(os.path.join(work, "pack"))
        size = os.path.getsize(archive)
        # One warm-up read so both sides find the file in the page cache.
        subprocess.run(["cat", archive], stdout=subprocess.DEVNULL, check=True)
        ours = min(timed([tool, archive]) for _ in range(3))
        peer = min(timed(["unzip", "-tq", archive]) + timed(["sha256sum", archive]) for _ in range(3))
        print("archive %.1f MiB: VerifyArchive %.2f s, unzip -tq + sha256sum %.2f s, ratio %.2f"
              % (size / 2**20, ours, peer, ours / peer))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
