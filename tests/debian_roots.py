"""Fresh minimal Debian systems for the tests that need one (the fresh-system
test, the Debian package test, a test that needs another release's libraries).

    tarball(codename, cache, packages=(), variant="minbase") -> path
        The system as a tarball in CACHE, made with mmdebstrap from this
        machine's mirror (the suite's name changed) when missing or older than a
        week; made once however many tests ask at the same time (a lock file
        beside it), so that the second waits for the first's and takes it.
    Root(path).unpack(tarball) ... .mount("proc", "sys", "dev/shm") ... .run(...)
        A copy unpacked at PATH; .remove() ends what runs there, unmounts and
        deletes it, never through a mount point.
    in_private_mounts()
        Runs the calling script again in a mount and PID namespace of its own:
        its mounts and every process it started end with it, however it ends.
    remove_leftovers(folder, names)
        What an older, killed run left in FOLDER: its processes, mounts, copies.

Every system's apt shares one package pool (CACHE/packages): the packages that
one system downloaded are linked into the next one's apt cache, so that each
package crosses the network once per cache.

    debian_roots.py CACHE SYSTEM...     makes the systems, side by side (CI
                                        starts this early, while it builds);
                                        SYSTEM is CODENAME[:VARIANT[:PACKAGE,...]]
"""
import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.request

MAX_AGE_DAYS = 7
INSIDE = "PLINKOTONE_PRIVATE_MOUNTS"
CHROOT = shutil.which("chroot") or "/usr/sbin/chroot"
ARCHIVES = "var/cache/apt/archives"


def host_codename():
    with open("/etc/os-release", encoding="utf-8") as f:
        found = re.search(r'^VERSION_CODENAME="?([^"\n]*)"?$', f.read(), re.M)
    return found.group(1) if found else "bookworm"


def host_archive():
    """This machine's Debian archive entries, (URI, suite, components), from its apt sources."""
    codename = host_codename()
    entries = []
    paths = ["/etc/apt/sources.list", *sorted(glob.glob("/etc/apt/sources.list.d/*.list"))]
    for path in filter(os.path.exists, paths):
        with open(path, encoding="utf-8") as f:
            for line in f:
                match = re.match(r"^deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)$", line.strip())
                if match:
                    entries.append((match.group(1), match.group(2), match.group(3).split()))
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path, encoding="utf-8") as f:
            for block in re.split(r"\n\s*\n", f.read()):
                fields = dict(re.findall(r"^(\w[\w-]*):[ \t]*(.*)$", block, re.M))
                if "deb" not in fields.get("Types", "").split() or fields.get("Enabled", "yes") == "no":
                    continue
                for uri in fields.get("URIs", "").split():
                    for suite in fields.get("Suites", "").split():
                        entries.append((uri, suite, fields.get("Components", "main").split()))
    ours = [(uri, suite, components) for uri, suite, components in entries
            if suite == codename or suite.startswith(codename + "-")]
    return ours or [("http://deb.debian.org/debian", codename, ["main"])]


def sources(codename):
    """The apt lines for CODENAME: this machine's mirror, the suite's name changed."""
    ours = host_codename()
    return [f"deb {uri} {codename}{suite[len(ours):]} {' '.join(components)}"
            for uri, suite, components in host_archive()]


def registry_reachable(codename):
    """(True, what) when CODENAME's archive answers on this machine's mirror."""
    uri, suite, _ = host_archive()[0]
    url = f"{uri}/dists/{codename}{suite[len(host_codename()):]}/InRelease"
    try:
        with urllib.request.urlopen(urllib.request.Request(url, method="HEAD"), timeout=30) as response:
            return response.status == 200, f"{url}: HTTP {response.status}"
    except OSError as error:
        return False, f"{url}: {error}"


def _link_debs(source, target):
    """Every .deb of SOURCE not yet in TARGET, hard-linked (copied across file systems) under a
    temporary name and renamed, so that no reader ever sees half a package."""
    os.makedirs(target, exist_ok=True)
    have = set(os.listdir(target))
    for name in os.listdir(source):
        if not name.endswith(".deb") or name in have:
            continue
        partial = os.path.join(target, f".{name}.{os.getpid()}")
        try:
            os.link(os.path.join(source, name), partial)
        except OSError:
            shutil.copyfile(os.path.join(source, name), partial)
        os.replace(partial, os.path.join(target, name))


def tarball(codename, cache, packages=(), variant="minbase"):
    """The minimal system of CODENAME (with PACKAGES) as a tarball in CACHE: made when missing
    or a week old, once however many ask at the same time. Returns its path."""
    cache = os.path.abspath(cache)
    os.makedirs(cache, exist_ok=True)
    name = f"{variant}-{codename}"
    if packages:
        name += "-" + hashlib.sha256(",".join(sorted(packages)).encode()).hexdigest()[:10]
    path = os.path.join(cache, name + ".tar")
    pool = os.path.join(cache, "packages")
    os.makedirs(pool, exist_ok=True)
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(path) and time.time() - os.path.getmtime(path) < MAX_AGE_DAYS * 86400:
            return path
        partial = path + ".partial.tar"
        here = os.path.dirname(os.path.abspath(__file__))
        # The pool's packages into mmdebstrap's apt cache and what it downloaded back; the lists
        # stay, so that a system's first apt-get update only asks whether they changed.
        link = f"{sys.executable} {here}/debian_roots.py --link-debs"
        command = ["mmdebstrap", "--quiet", f"--variant={variant}", "--skip=essential/unlink",
                   "--skip=cleanup/apt/lists",
                   f'--setup-hook=mkdir -p "$1/{ARCHIVES}" && {link} {pool} "$1/{ARCHIVES}"',
                   f'--customize-hook={link} "$1/{ARCHIVES}" {pool}']
        if packages:
            command.append("--include=" + ",".join(packages))
        try:
            subprocess.run([*command, codename, partial, *sources(codename)], check=True, timeout=1200)
        except BaseException:
            if os.path.exists(partial):
                os.remove(partial)
            raise
        os.replace(partial, path)
        return path


class Root:
    """A minimal system unpacked at PATH, its mounts, and the processes in it."""

    def __init__(self, path, pool=None):
        self.path = os.path.abspath(path)
        self.pool = pool

    def processes(self):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink(f"/proc/{pid}/root") == self.path:
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def mounts(self):
        with open("/proc/self/mounts", encoding="utf-8") as mounts:
            points = [line.split()[1] for line in mounts]
        return sorted({p for p in points if p == self.path or p.startswith(self.path + "/")}, key=len, reverse=True)

    def remove(self):
        """Ends what runs there, unmounts, and deletes; never through a mount point still there."""
        self.keep_packages()
        for attempt in range(20):
            processes = self.processes()
            if not processes:
                break
            for pid in processes:
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        for attempt in range(20):
            mounted = self.mounts()
            if not mounted:
                break
            for point in mounted:
                subprocess.run(["umount", point] if attempt < 10 else ["umount", "-l", point], capture_output=True,
                               check=False)
            time.sleep(0.2)
        if self.mounts():
            raise RuntimeError(f"{self.path} still has a mount point: left in place")
        shutil.rmtree(self.path, ignore_errors=True)

    def unpack(self, tar):
        """A fresh copy of the tarball TAR, with this machine's resolver and the pool's packages in
        its apt cache (the pool is the tarball's folder's, unless given)."""
        if self.pool is None:
            self.pool = os.path.join(os.path.dirname(os.path.abspath(tar)), "packages")
        os.makedirs(self.path)
        subprocess.run(["tar", "-xf", tar, "--numeric-owner", "-C", self.path], check=True)
        shutil.copy("/etc/resolv.conf", os.path.join(self.path, "etc", "resolv.conf"))
        if os.path.isdir(self.pool):
            _link_debs(self.pool, os.path.join(self.path, ARCHIVES))

    def keep_packages(self):
        """What apt downloaded there, into the pool for the systems after it."""
        archives = os.path.join(self.path, ARCHIVES)
        if self.pool and os.path.isdir(archives) and not os.path.islink(archives):
            _link_debs(archives, self.pool)

    def mount(self, *what):
        """Gives the system a /proc, a read-only /sys, a /dev/shm of its own (its /dev is the tarball's
        few nodes: no sound device, ever). In a private mount namespace (in_private_mounts) they end
        with the test."""
        table = {"proc": ["-t", "proc", "proc"], "sys": ["-t", "sysfs", "-o", "ro", "sysfs"],
                 "dev/shm": ["-t", "tmpfs", "-o", "mode=1777,size=512m", "tmpfs"]}
        for point in what:
            subprocess.run(["mount", *table[point], os.path.join(self.path, point)], check=True)

    def run(self, command, user=None, env=None, timeout=1800, check=False):
        """COMMAND (a shell line) there, as root or USER, in that one's home: (result, seconds)."""
        as_user = []
        if user:
            with open(os.path.join(self.path, "etc", "passwd"), encoding="utf-8") as passwd:
                uid, gid = re.search(r"^%s:[^:]*:(\d+):(\d+):" % user, passwd.read(), re.M).groups()
            as_user = [f"--userspec={uid}:{gid}"]
        home = f"/home/{user}" if user else "/root"
        path = "/usr/local/bin:/usr/bin:/bin" if user else "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
        environment = {"PATH": path, "LANG": "C.UTF-8", "HOME": home, "USER": user or "root",
                       "LOGNAME": user or "root", **(env or {})}
        started = time.monotonic()
        result = subprocess.run([CHROOT, *as_user, self.path, "/bin/sh", "-c", f"cd {home} && {command}"],
                                env=environment, capture_output=True, text=True, timeout=timeout, check=False)
        seconds = time.monotonic() - started
        self.keep_packages()
        if check and result.returncode != 0:
            raise AssertionError(f"{command!r} in {self.path}: status {result.returncode}\n"
                                 f"{result.stdout[-3000:]}{result.stderr[-3000:]}")
        return result, seconds

    def read(self, path):
        with open(self.path + path, "rb") as f:
            return f.read()


def in_private_mounts(argv=None):
    """Runs this script again (with ARGV, by default its own arguments) in a mount namespace of its own, with a PID namespace
    whose first process it is: when it ends, however (SIGKILL included), every process it started
    ends and every mount it made goes with the namespace. Returns when already inside."""
    if os.environ.get(INSIDE) == "1":
        return
    unshare = shutil.which("unshare") or "/usr/bin/unshare"
    os.environ[INSIDE] = "1"
    sys.stdout.flush()
    os.execv(unshare, [unshare, "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
                       "--mount-proc", sys.executable, os.path.abspath(sys.argv[0]), *(sys.argv[1:] if argv is None else argv)])


def remove_leftovers(folder, names):
    """The copies NAMES in FOLDER that an older run left (with their processes and, from before the
    private namespaces, their mounts), removed. Call it outside the private namespace."""
    for name in names:
        path = os.path.join(folder, name)
        if os.path.lexists(path):
            Root(path).remove()


def main(argv):
    if argv[:1] == ["--link-debs"]:
        _link_debs(argv[1], argv[2])
        return 0
    if len(argv) < 2:
        print("usage: debian_roots.py CACHE CODENAME[:VARIANT[:PACKAGE,...]]...", file=sys.stderr)
        return 2
    cache, systems = argv[0], argv[1:]
    codenames = sorted({system.split(":")[0] for system in systems})
    for codename in codenames:
        reachable, why = registry_reachable(codename)
        if not reachable:
            print(f"skipped: Debian's package registry cannot be reached: {why}")
            return 77
    in_private_mounts()
    # Side by side: the network's and the disk's waits overlap.
    started = time.monotonic()
    children = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--one", cache, s]) for s in systems]
    status = max(child.wait() for child in children)
    print(f"systems {' '.join(systems)} ready in {time.monotonic() - started:.0f} s")
    return status


if __name__ == "__main__":
    if sys.argv[1:2] == ["--one"]:
        parts = sys.argv[3].split(":")
        codename, variant, packages = parts[0], (parts[1:2] or ["minbase"])[0], (parts[2:3] or [""])[0]
        print(tarball(codename, sys.argv[2], packages=[p for p in packages.split(",") if p], variant=variant))
        sys.exit(0)
    sys.exit(main(sys.argv[1:]))
