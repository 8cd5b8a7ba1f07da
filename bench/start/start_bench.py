#!/usr/bin/env python3
"""How long a start takes, and what it reads, as the media library grows.

    bench/start/start_bench.py [--build BUILD] [--baseline OLD_BUILD] [--sizes 0,1,20] [--repeat 5]
                               [--work DIR]

Needs a build with the tests (the test mode) and ffmpeg. It imports one short clip through the
program's own bridge into a data folder of its own, then makes libraries of 1 GB and 20 GB of
media from it: copies of the clip's import, each with a generated (sparse) 1 GB video in place of
its own, whose size and hash its record names, as an import of a 1 GB film leaves them. Each start
runs the program in page mode on one library and is timed from its launch to the printed address;
the bytes it read by then (/proc/PID/io, rchar) and after it (the check of the
library's files, which runs after the start) are counted too. The peer is the same program's start
on the empty library (the clip alone), run in the same rounds; with --baseline, an older build's
starts on the same libraries are measured in the same rounds as well.

Rounds run with the page cache warm and, as root, dropped before each start (echo 3 >
/proc/sys/vm/drop_caches). A library's first start after it was made reads every file once (no
check recorded yet); it is reported apart from the later ones.
"""
import argparse
import hashlib
import http.cookiejar
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
GB = 1 << 30


def new_id():
    return random.choice("01234567") + "".join(random.choice(ALPHABET) for _ in range(25))


def env_for(data, tools):
    env = dict(os.environ)
    env.update({"DOVIRA_TEST_MODE": "1", "DOVIRA_DATA_DIR": data, "DOVIRA_TEST_TOOL_DIRS": tools,
                "SDL_AUDIODRIVER": "dummy", "DOVIRA_TEST_NO_DIALOGS": "1", "LANG": "en_US.UTF-8"})
    env.pop("DISPLAY", None)
    return env


def rchar(pid):
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Started:
    """One start: the seconds to the address, the bytes read by then and `after` seconds later."""

    def __init__(self, binary, data, tools, after=0.0):
        t0 = time.monotonic()
        self.proc = subprocess.Popen([binary], env=env_for(data, tools), stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.address = None
        for line in self.proc.stdout:
            if line.startswith("Open http"):
                self.address = line.split()[1]
                break
        if not self.address:
            raise SystemExit(f"{binary} ended before it served")
        self.seconds = time.monotonic() - t0
        self.read_at_open = rchar(self.proc.pid)
        if after:
            time.sleep(after)
        self.read_after = rchar(self.proc.pid)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=120)


def bridge(address):
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
    opener.open(address).read()
    base = address.split("/?")[0]

    def call(name, *args):
        req = urllib.request.Request(base + "/bridge/call", data=json.dumps({"name": name, "args": list(args)}).encode(),
                                     headers={"Content-Type": "application/json", "Origin": base})
        body = json.loads(opener.open(req).read())
        if "error" in body:
            raise SystemExit(f"{name}: {body['error']}")
        return body.get("result")

    return call


def make_clip(work, binary, tools):
    """A data folder holding one imported clip (audio, subtitles)."""
    media = os.path.join(work, "media")
    os.makedirs(media, exist_ok=True)
    audio = os.path.join(media, "clip.ogg")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=6",
                    "-c:a", "libvorbis", audio], check=True)
    srt = os.path.join(media, "clip.srt")
    with open(srt, "w") as f:
        f.write("1\n00:00:00,500 --> 00:00:02,500\nThe ships left the harbour.\n\n"
                "2\n00:00:03,000 --> 00:00:05,500\nWe sat by the sea.\n")
    data = os.path.join(work, "clip-data")
    os.makedirs(data, mode=0o700)
    s = Started(binary, data, tools)
    try:
        call = bridge(s.address)
        job = call("Import.FromFiles", audio, srt, {"downloadVideo": False, "maxHeight": 0})
        for _ in range(600):
            state = next(j for j in call("Import.Jobs") if j["id"] == job)["state"]
            if state != "running":
                break
            time.sleep(0.2)
        if state != "done":
            raise SystemExit(f"the clip's import ended {state}")
    finally:
        s.stop()
    return data


def zero_sha256(size):
    h = hashlib.sha256()
    block = bytes(1 << 24)
    left = size
    while left:
        n = min(left, len(block))
        h.update(block[:n] if n < len(block) else block)
        left -= n
    return h.hexdigest()


def make_library(clip_data, work, films):
    """The clip's data folder plus `films` copies of its import, each with a 1 GB video."""
    data = os.path.join(work, f"library-{films}")
    copy(clip_data, data)
    ingest = os.path.join(data, "ingest")
    template = next(d for d in os.listdir(ingest) if len(d) == 26)
    digest = zero_sha256(GB) if films else ""
    for _ in range(films):
        jid = new_id()
        folder = os.path.join(ingest, jid)
        copy(os.path.join(ingest, template), folder)
        for stale in (".checked.json",):
            if os.path.exists(os.path.join(folder, stale)):
                os.remove(os.path.join(folder, stale))
        with open(os.path.join(folder, "video.mp4"), "wb") as f:
            f.truncate(GB)
        with open(os.path.join(folder, "job.json")) as f:
            m = json.load(f)
        old = m["Job"]["ID"]
        m["Job"]["ID"] = m["Job"]["SourceID"] = m["Source"]["ID"] = jid
        for k in ("AudioPath", "VideoPath", "ThumbPath"):
            if m["Source"].get(k):
                m["Source"][k] = m["Source"][k].replace(old, jid)
        m["Assets"]["video"] = {"Name": "video.mp4", "Size": GB, "SHA256": digest}
        with open(os.path.join(folder, "job.json"), "w") as f:
            json.dump(m, f)
    return data


def copy(src, dst):
    """A copy that keeps sparse files sparse (a plain copy would write every gigabyte)."""
    subprocess.run(["cp", "-a", "--sparse=always", src, dst], check=True)
    return dst


def settled_reads(pid, quiet=2.0, limit=900.0):
    """The bytes the process has read once it has read nothing more for `quiet` seconds."""
    last, still, waited = rchar(pid), 0.0, 0.0
    while still < quiet and waited < limit:
        time.sleep(0.5)
        waited += 0.5
        now = rchar(pid)
        still = still + 0.5 if now == last else 0.0
        last = now
    return last


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    ap.add_argument("--baseline", help="an older build to measure in the same rounds")
    ap.add_argument("--sizes", default="0,1,20", help="libraries, in GB of media (one 1 GB film a GB)")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--after", type=float, default=3.0, help="seconds after the address to count reads (later starts)")
    ap.add_argument("--work")
    args = ap.parse_args()

    work = args.work or tempfile.mkdtemp(prefix="dovira-start-bench-")
    tools = os.path.join(work, "tools")
    os.makedirs(tools, exist_ok=True)
    if not os.path.exists(os.path.join(tools, "ffmpeg")):
        os.symlink(shutil.which("ffmpeg"), os.path.join(tools, "ffmpeg"))
    builds = {"ours": os.path.join(args.build, "dovira")}
    if args.baseline:
        builds["before"] = os.path.join(args.baseline, "dovira")
    can_drop = os.geteuid() == 0
    print(f"work {work}; page cache dropped between starts: {'yes' if can_drop else 'no (not root)'}")

    clip = make_clip(work, builds["ours"], tools)
    sizes = [int(x) for x in args.sizes.split(",")]
    libraries = {gb: make_library(clip, work, gb) for gb in sizes}

    # Each build's first start of each library, reported apart (ours reads every file once then,
    # after the start, having no check of them recorded yet), on a copy of its own that its later
    # starts use.
    firsts, own = {}, {}
    for name, binary in builds.items():
        for gb, data in libraries.items():
            lib = copy(data, data + f"-{name}")
            subprocess.run(["sync"], check=True)
            s = Started(binary, lib, tools)
            # Ours checks the files after the start: let it finish, as a program left open would.
            s.read_after = settled_reads(s.proc.pid)
            s.stop()
            firsts[(name, gb)] = s
            own[(name, gb)] = lib
    results = {}
    for cache in (["warm", "dropped"] if can_drop else ["warm"]):
        for _ in range(args.repeat):
            for name, binary in builds.items():
                for gb in sizes:
                    if cache == "dropped":
                        drop_caches()
                    s = Started(binary, own[(name, gb)], tools, after=args.after)
                    s.stop()
                    results.setdefault((cache, name, gb), []).append(s)

    print("\n| build | start | cache | library | to the address (median) | / empty | read by the address | read after it |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- |")
    for name in builds:
        for gb in sizes:
            s = firsts[(name, gb)]
            base = firsts[(name, sizes[0])].seconds
            print(f"| {name} | first | as made | {gb} GB | {s.seconds:.3f} s | {s.seconds / base:.2f} | "
                  f"{s.read_at_open / 1e6:.1f} MB | {(s.read_after - s.read_at_open) / 1e6:.1f} MB |")
    for (cache, name, gb), runs in sorted(results.items(), key=lambda kv: (kv[0][0] != "warm", kv[0][1], kv[0][2])):
        med = statistics.median(r.seconds for r in runs)
        base = statistics.median(r.seconds for r in results[(cache, name, sizes[0])])
        at_open = max(r.read_at_open for r in runs)
        after = max(r.read_after - r.read_at_open for r in runs)
        print(f"| {name} | later | {cache} | {gb} GB | {med:.3f} s | {med / base:.2f} | {at_open / 1e6:.1f} MB | {after / 1e6:.1f} MB |")
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
