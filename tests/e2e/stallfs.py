#!/usr/bin/python3
# A drive that stops answering: BACKING seen through FUSE at MOUNT, where a read of a file whose
# path (relative to MOUNT) matches one of the shell patterns listed, one a line, in the file LIST
# (and none of those listed after a "!") hangs for as long as this program runs, as a read of a
# stalled drive does; one matching a pattern listed after a "~" fails with EIO instead, as on a
# pulled disk. A pattern listed after a "@" hangs every look at the file itself, as a network
# share that stopped answering does: its stat (getattr), and so its open, and its reads; "@" alone
# hangs the looks at the mount's own root, as a share whose root stopped answering. Otherwise
# only the read hangs: opening, listing and writing go on, so the program under test meets the
# stall where it reads, whichever code reads. A pattern listed after a ">" hangs every change of
# the file instead (its creation, writes, sync, rename, removal; for a folder, mkdir and rmdir), as
# a drive whose writes stopped while its reads still answer. A pattern listed after a "<" hangs every change
# the same way until the pattern is taken off the list, and then carries it out: a drive whose writes land
# late, after their caller gave up on them. A pattern listed after a "-" answers at once but refuses the
# file as its permissions would (EACCES): its opens, a check that it can be written (access), and its
# removal or renaming. A pattern listed after a "?" hangs the looks as "@" does, until the pattern is
# taken off the list: then they answer, as a drive that comes back. Reads go around the page cache and the kernel keeps
# no names or attributes, so every call reaches here, and the list is read again at each.
#
#   stallfs.py BACKING MOUNT LIST
#
# Prints "ready" once mounted, "stalled PATH" as each read begins to hang ("stalled stat PATH",
# "stalled open PATH" for a look at a file, "stalled write PATH" for a change) and "failed PATH" as
# each read fails. It ends on SIGTERM
# or SIGKILL; the kernel then fails the hung reads, and `umount -l MOUNT` takes the mount away.
import errno
import fnmatch
import os
import sys
import threading

import fusepy
from fusepy import FUSE, FuseOSError, Operations


class StallFS(Operations):
    def __init__(self, backing, listing):
        self.backing = os.path.realpath(backing)
        self.listing = listing
        self.forever = threading.Event()
        self.out = threading.Lock()

    def say(self, line):
        with self.out:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def real(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def fate(self, path, look=False):
        """'hang', 'fail' or None for a read of path (with look, for a stat or an open)."""
        try:
            with open(self.listing, encoding="utf-8") as f:
                patterns = [p.strip() for p in f if p.strip()]
        except FileNotFoundError:
            return None
        rel = path.lstrip("/")
        if any(fnmatch.fnmatchcase(rel, p[1:]) for p in patterns if p.startswith("!")):
            return None
        # The root itself hangs only for "@" alone: "@*" and the like name what lies in it.
        if any(fnmatch.fnmatchcase(rel, p[1:]) for p in patterns if p.startswith("@") and (rel or p == "@")):
            return "hang"
        if look and any(fnmatch.fnmatchcase(rel, p[1:]) for p in patterns if p.startswith("?") and (rel or p == "?")):
            return "until"
        if look == "write":
            if rel and any(fnmatch.fnmatchcase(rel, p[1:]) for p in patterns if p.startswith(">")):
                return "hang"
            if rel and any(fnmatch.fnmatchcase(rel, p[1:]) for p in patterns if p.startswith("<")):
                return "late"
            return None
        if look:
            return None
        if any(fnmatch.fnmatchcase(rel, p[1:]) for p in patterns if p.startswith("~")):
            return "fail"
        if any(fnmatch.fnmatchcase(rel, p) for p in patterns if p[0] not in "!~@><-?"):
            return "hang"
        return None

    def refused(self, path):
        """Raises EACCES for a file listed after a "-"."""
        try:
            with open(self.listing, encoding="utf-8") as f:
                patterns = [p.strip() for p in f if p.strip()]
        except FileNotFoundError:
            return
        rel = path.lstrip("/")
        if rel and any(fnmatch.fnmatchcase(rel, p[1:]) for p in patterns if p.startswith("-")):
            raise FuseOSError(errno.EACCES)

    def __call__(self, op, *args):
        try:
            return super().__call__(op, *args)
        except OSError as e:
            raise FuseOSError(e.errno or errno.EIO)

    def init(self, path):
        self.say("ready")

    def access(self, path, mode):
        if mode & os.W_OK:
            self.refused(path)
        if not os.access(self.real(path), mode):
            raise FuseOSError(errno.EACCES)

    def hang(self, what, path):
        self.say(what + " " + path.lstrip("/"))
        # A caller that is killed gives the call up, as with a network drive that stopped
        # answering; nothing else ends it.
        while not fusepy._libfuse.fuse_interrupted():
            self.forever.wait(0.05)
        self.say("given up " + path.lstrip("/"))
        raise FuseOSError(errno.EINTR)

    def until(self, what, path):
        """Holds a look listed after a "?" until the pattern is taken off the list: the drive
        answers again, also the calls that waited for it."""
        self.say(what + " " + path.lstrip("/"))
        while self.fate(path, look=True) == "until":
            if fusepy._libfuse.fuse_interrupted():
                self.say("given up " + path.lstrip("/"))
                raise FuseOSError(errno.EINTR)
            self.forever.wait(0.05)
        self.say("answered " + path.lstrip("/"))

    def getattr(self, path, fh=None):
        fate = self.fate(path, look=True)
        if fate == "hang":
            self.hang("stalled stat", path)
        elif fate == "until":
            self.until("stalled stat", path)
        st = os.lstat(self.real(path))
        return {k: getattr(st, k) for k in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size",
                                             "st_atime", "st_mtime", "st_ctime")}

    def opendir(self, path):
        # Opening a folder asks nothing else of the drive (not even the mount's root): it hangs
        # with the folder's other looks.
        fate = self.fate(path, look=True)
        if fate == "hang":
            self.hang("stalled open", path)
        elif fate == "until":
            self.until("stalled open", path)
        return 0

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def readlink(self, path):
        return os.readlink(self.real(path))

    def statfs(self, path):
        st = os.statvfs(self.real(path))
        return {k: getattr(st, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                             "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self.real(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self.real(path), times)

    def changing(self, path):
        fate = self.fate(path, look="write")
        if fate == "hang":
            self.hang("stalled write", path)
        elif fate == "late":
            self.say("stalled write " + path.lstrip("/"))
            while self.fate(path, look="write") == "late":
                if fusepy._libfuse.fuse_interrupted():
                    raise FuseOSError(errno.EINTR)
                self.forever.wait(0.05)

    def mkdir(self, path, mode):
        self.changing(path)
        os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        self.changing(path)
        os.rmdir(self.real(path))

    def unlink(self, path):
        self.refused(path)
        self.changing(path)
        os.unlink(self.real(path))

    def symlink(self, target, source):
        os.symlink(source, self.real(target))

    def link(self, target, source):
        os.link(self.real(source), self.real(target))

    def rename(self, old, new):
        self.refused(old)
        self.changing(old)
        self.changing(new)
        os.rename(self.real(old), self.real(new))

    def truncate(self, path, length, fh=None):
        self.changing(path)
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self.real(path), length)

    def open(self, path, flags):
        fate = self.fate(path, look=True)
        if fate == "hang":
            self.hang("stalled open", path)
        elif fate == "until":
            self.until("stalled open", path)
        self.refused(path)
        return os.open(self.real(path), flags)

    def create(self, path, mode, fi=None):
        self.changing(path)
        return os.open(self.real(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        fate = self.fate(path)
        if fate == "fail":
            # What a pulled USB disk or a lost network share answers.
            self.say("failed " + path.lstrip("/"))
            raise FuseOSError(errno.EIO)
        if fate == "hang":
            self.hang("stalled", path)
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        self.changing(path)
        return os.pwrite(fh, data, offset)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        self.changing(path)
        if datasync:
            os.fdatasync(fh)
        else:
            os.fsync(fh)
        return 0

    def fsyncdir(self, path, datasync, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: stallfs.py BACKING MOUNT LIST")
    backing, mount, listing = sys.argv[1:]
    FUSE(StallFS(backing, listing), mount, foreground=True, nothreads=False, direct_io=True,
         attr_timeout=0, entry_timeout=0, negative_timeout=0)
