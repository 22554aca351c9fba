#!/usr/bin/env python3
"""One fixed script of file operations, run in an empty directory; prints
one line per step: its label, then "ok" with what it found, or the errno
name it failed with. Run on tmpfs and on the Riduve volume, the two outputs
must agree line by line, bar the steps named in DELIBERATE below.

    posix_operations.py DIRECTORY      runs the script in DIRECTORY
    posix_operations.py --deliberate   prints the labels that may differ
"""

import errno
import os
import sys

# Steps where the volume answers otherwise than tmpfs, on purpose.
DELIBERATE = {
    # Only the owner's permission bits are kept in the volume: the files
    # belong to one person, whose other devices read them too, so group
    # and other bits would promise a sharing that does not exist.
    "mode of a new file",
    "mode after chmod",
    # A folder always counts two links: the volume has no hard links, and
    # counting subfolders would cost a walk of the folder on every stat.
    "links of a folder with a subfolder",
    # No links of either kind: the catalog records one name per item, and
    # another device could not follow a link to a path of this machine.
    "hard link",
    "symbolic link",
    "readlink of the symbolic link",
    # Only files and folders can be uploaded; pipes, sockets and device
    # nodes have no contents to store.
    "named pipe",
    # Names must be portable to every device of the account: a colon or a
    # backslash is a separator elsewhere, and the journal refuses such a
    # name as invalid.
    "name with a colon",
    "name with a backslash",
    # Names are compared in their composed form, so that the same word
    # typed on two systems is the same file: a decomposed twin is taken.
    "decomposed twin of a name",
    # The listing holds the names that the steps above made on one side
    # only.
    "listing after the twin",
}

STEPS = []


def step(label):
    def register(function):
        STEPS.append((label, function))
        return function

    return register


def write(path, data, flags=os.O_WRONLY | os.O_CREAT | os.O_TRUNC, offset=None):
    fd = os.open(path, flags, 0o644)
    try:
        if offset is not None:
            os.pwrite(fd, data, offset)
        else:
            os.write(fd, data)
    finally:
        os.close(fd)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def listing(path):
    return " ".join(sorted(os.listdir(path)))


@step("make a folder")
def _():
    os.mkdir("d", 0o755)


@step("write a file")
def _():
    write("d/f", b"hello")
    return read("d/f").decode()


@step("size of the file")
def _():
    return os.stat("d/f").st_size


@step("mode of a new file")
def _():
    return oct(os.stat("d/f").st_mode & 0o7777)


@step("links of a file")
def _():
    return os.stat("d/f").st_nlink


@step("exclusive create of a taken name")
def _():
    write("d/f", b"x", os.O_WRONLY | os.O_CREAT | os.O_EXCL)


@step("open of a missing name")
def _():
    read("d/missing")


@step("folder of the same name as a file")
def _():
    os.mkdir("d/f")


@step("write past the end leaves a hole")
def _():
    write("d/f", b"end", os.O_WRONLY, offset=10)
    return read("d/f")


@step("truncate longer")
def _():
    os.truncate("d/f", 16)
    return read("d/f")


@step("truncate shorter")
def _():
    os.truncate("d/f", 2)
    return read("d/f")


@step("rewrite shorter in place")
def _():
    write("d/f", b"abcdefghij")
    write("d/f", b"AB")
    return read("d/f"), os.stat("d/f").st_size


@step("open with O_TRUNC, nothing written")
def _():
    os.close(os.open("d/f", os.O_WRONLY | os.O_TRUNC))
    return read("d/f"), os.stat("d/f").st_size


@step("read-only open with O_TRUNC")
def _():
    write("d/f", b"xyz")
    fd = os.open("d/f", os.O_RDONLY | os.O_TRUNC)
    try:
        return os.read(fd, 16), os.fstat(fd).st_size
    finally:
        os.close(fd)


@step("mode after chmod")
def _():
    os.chmod("d/f", 0o755)
    return oct(os.stat("d/f").st_mode & 0o7777)


@step("modification time set")
def _():
    os.utime("d/f", (1000000000, 1700000000))
    return os.stat("d/f").st_mtime_ns


@step("make a subfolder")
def _():
    os.mkdir("d/sub", 0o700)
    write("d/sub/inner", b"inner")


@step("links of a folder with a subfolder")
def _():
    return os.stat("d").st_nlink


@step("rmdir of a non-empty folder")
def _():
    os.rmdir("d/sub")


@step("rmdir of a file")
def _():
    os.rmdir("d/f")


@step("unlink of a folder")
def _():
    os.unlink("d/sub")


@step("rename onto a file")
def _():
    write("d/g", b"replacement")
    os.rename("d/g", "d/f")
    return read("d/f").decode() + " " + listing("d")


@step("rename a file onto a folder")
def _():
    os.rename("d/f", "d/sub")


@step("rename a folder onto a file")
def _():
    os.rename("d/sub", "d/f")


@step("rename a folder onto a non-empty folder")
def _():
    os.mkdir("d/other")
    os.rename("d/other", "d/sub")


@step("rename a folder into itself")
def _():
    os.rename("d/sub", "d/sub/deeper")


@step("rename a folder onto an empty folder")
def _():
    os.mkdir("d/empty")
    os.rename("d/other", "d/empty")
    return listing("d")


@step("rename into a file")
def _():
    os.rename("d/empty", "d/f/x")


@step("rename of a missing name")
def _():
    os.rename("d/missing", "d/other")


@step("hard link")
def _():
    os.link("d/f", "d/hard")


@step("symbolic link")
def _():
    os.symlink("f", "d/soft")


@step("readlink of the symbolic link")
def _():
    return os.readlink("d/soft")


@step("readlink of a file")
def _():
    return os.readlink("d/f")


@step("named pipe")
def _():
    os.mkfifo("d/pipe", 0o600)


@step("set an extended attribute")
def _():
    os.setxattr("d/f", "user.colour", b"blue")
    return os.getxattr("d/f", "user.colour")


@step("get a missing extended attribute")
def _():
    os.getxattr("d/f", "user.none")


@step("create an existing extended attribute")
def _():
    os.setxattr("d/f", "user.colour", b"red", os.XATTR_CREATE)


@step("replace a missing extended attribute")
def _():
    os.setxattr("d/f", "user.none", b"red", os.XATTR_REPLACE)


@step("list extended attributes")
def _():
    os.setxattr("d/f", "user.b", b"1")
    return " ".join(sorted(os.listxattr("d/f")))


@step("remove an extended attribute")
def _():
    os.removexattr("d/f", "user.b")
    return " ".join(sorted(os.listxattr("d/f")))


@step("remove a missing extended attribute")
def _():
    os.removexattr("d/f", "user.b")


@step("name with a colon")
def _():
    write("d/a:b", b"")


@step("name with a backslash")
def _():
    write("d/a\\b", b"")


@step("name of 255 bytes")
def _():
    write("d/" + "n" * 255, b"long")
    return read("d/" + "n" * 255).decode()


@step("name of 256 bytes")
def _():
    write("d/" + "n" * 256, b"")


@step("lookup of a name of 256 bytes")
def _():
    os.stat("d/" + "n" * 256)


@step("folder named with 256 bytes")
def _():
    os.mkdir("d/" + "n" * 256)


@step("rename onto a name of 256 bytes")
def _():
    os.rename("d/f", "d/" + "n" * 256)


@step("unlink of a name of 256 bytes")
def _():
    os.unlink("d/" + "n" * 256)


@step("name of 1024 bytes")
def _():
    write("d/" + "n" * 1024, b"")


@step("decomposed twin of a name")
def _():
    write("d/caf\u00e9", b"composed")
    write("d/cafe\u0301", b"decomposed", os.O_WRONLY | os.O_CREAT | os.O_EXCL)


@step("name in another letter case")
def _():
    write("d/CAF\u00c9", b"upper")
    return read("d/caf\u00e9").decode()


@step("listing after the twin")
def _():
    return sorted(os.listdir("d"))


@step("remove a file")
def _():
    os.unlink("d/CAF\u00c9")
    return os.path.exists("d/CAF\u00c9")


@step("remove an empty folder")
def _():
    os.unlink("d/sub/inner")
    os.rmdir("d/sub")
    return os.path.exists("d/sub")


@step("longest name the file system states")
def _():
    return os.statvfs(".").f_namemax


def main(arguments):
    if arguments == ["--deliberate"]:
        for label in sorted(DELIBERATE):
            print(label)
        return 0
    if len(arguments) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    os.chdir(arguments[0])
    for label, function in STEPS:
        try:
            result = function()
            print(f"{label}: ok" + ("" if result is None else f" {result!r}"))
        except OSError as error:
            print(f"{label}: {errno.errorcode.get(error.errno, str(error.errno))}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
