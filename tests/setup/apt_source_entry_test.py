#!/usr/bin/python3
"""scripts/apt-source-entry --install over the apt layouts a Debian machine can have, each in a scratch
apt folder and each run twice: the second run must find the entry already right and leave it be."""

import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "apt-source-entry")
KEYS = "/usr/share/keyrings/debian-archive-keyring.gpg"
ENTRY = f"""Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main contrib
Signed-By: {KEYS}
"""
NO_KEYS = ENTRY.replace(f"Signed-By: {KEYS}\n", "")
MAIN_ONLY = ENTRY.replace("main contrib", "main")
SECURITY_822 = f"""Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: {KEYS}
"""
INLINE_KEY = """ -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mDMEZAAAABYJKwYBBAHaRw8BAQdA
 -----END PGP PUBLIC KEY BLOCK-----"""

# (name, {file below the apt folder: text}, the entry expected, or None where none can be made)
LAYOUTS = [
    ("deb822 file, security stanza first, comments inside", {
        "sources.list.d/debian.sources": SECURITY_822 + f"""
Types: deb
# a mirror that was tried once
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: {KEYS}
"""}, ENTRY),
    ("one-line sources.list with options and a trailing comment", {
        "sources.list": f"""# deb cdrom:[Debian GNU/Linux 12]/ bookworm main
deb http://deb.debian.org/debian-security bookworm-security main
deb [ arch=amd64 signed-by={KEYS} ] http://deb.debian.org/debian bookworm main contrib # the archive
"""}, ENTRY),
    ("one-line file in sources.list.d, sources.list holding only comments", {
        "sources.list": "# See sources.list.d\n",
        "sources.list.d/debian.list": "deb http://deb.debian.org/debian bookworm main contrib\n",
    }, NO_KEYS),
    ("one-line file in sources.list.d, no sources.list", {
        "sources.list.d/debian.list": f"deb [signed-by={KEYS}] http://deb.debian.org/debian bookworm main contrib\n",
    }, ENTRY),
    ("a disabled stanza is passed over for the enabled one", {
        "sources.list.d/a-mirror.sources": """Types: deb
URIs: http://mirror.invalid/debian
Suites: bookworm
Components: main
Enabled: no
""",
        "sources.list.d/debian.sources": f"""Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main contrib
Signed-By: {KEYS}
"""}, ENTRY),
    ("a vendor's repository naming the release comes before the archive", {
        "sources.list.d/a-vendor.list": "deb [signed-by=/usr/share/keyrings/vendor.gpg] https://vendor.invalid/debian bookworm stable\n",
        "sources.list.d/debian.list": f"deb [signed-by={KEYS}] http://deb.debian.org/debian bookworm main contrib\n",
    }, ENTRY),
    ("files apt ignores by their names are ignored", {
        "sources.list.d/old.list.save": "deb http://old.invalid/debian bookworm main\n",
        "sources.list.d/debian.list.disabled": "deb http://off.invalid/debian bookworm main\n",
        "sources.list.d/debian.sources": f"Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\n"
                                         f"Components: main\nSigned-By: {KEYS}\n",
    }, MAIN_ONLY),
    ("an inline key is copied as it stands", {
        "sources.list.d/debian.sources": "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\n"
                                         f"Components: main\nSigned-By:\n{INLINE_KEY}\n",
    }, "Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n"
       f"Signed-By:\n{INLINE_KEY}\n"),
    ("an entry an earlier run left empty is written whole", {
        "sources.list.d/loomhall-source.sources": "",
        "sources.list.d/debian.list": f"deb [signed-by={KEYS}] http://deb.debian.org/debian bookworm main contrib\n",
    }, ENTRY),
    ("a stale entry of an earlier run is written again", {
        "sources.list.d/loomhall-source.sources": "Types: deb-src\nURIs: http://gone.invalid/debian\nSuites: bookworm\n",
        "sources.list.d/debian.list": f"deb [signed-by={KEYS}] http://deb.debian.org/debian bookworm main contrib\n",
    }, ENTRY),
    ("only a disabled stanza", {
        "sources.list.d/debian.sources": "Enabled: no\nTypes: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\n",
    }, None),
    ("only commented-out lines and another release", {
        "sources.list": "# deb http://deb.debian.org/debian bookworm main\n"
                        "deb http://deb.debian.org/debian bullseye main\n",
    }, None),
    ("no apt sources at all, an empty entry left by a failed run", {
        "sources.list.d/loomhall-source.sources": "",
    }, None),
]


def scratch_system(root):
    """An apt folder with one deb822 file of the archive, and a release file of bookworm."""
    apt = os.path.join(root, "apt")
    os.makedirs(os.path.join(apt, "sources.list.d"))
    with open(os.path.join(apt, "sources.list.d", "debian.sources"), "w") as f:
        f.write(ENTRY.replace("deb-src", "deb"))
    release = os.path.join(root, "os-release")
    with open(release, "w") as f:
        f.write("VERSION_CODENAME=bookworm\n")
    return apt, release


def temporaries(apt):
    return sorted(n for n in os.listdir(apt) if n.startswith(".loomhall-source."))


def waiting_on_a_lock(pid):
    """Whether the process waits for a lock: /proc/locks lists each waiter after "->"."""
    with open("/proc/locks") as f:
        return any(fields[1:2] == ["->"] and fields[5:6] == [str(pid)] for fields in map(str.split, f))


def wait_until(condition, what, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {seconds} s")
        time.sleep(0.01)


class AptSourceEntry(unittest.TestCase):
    def environment(self, apt, release, fault=""):
        return dict(os.environ, LOOMHALL_APT_DIR=apt, LOOMHALL_OS_RELEASE=release, LOOMHALL_APT_FAULT=fault)

    def run_install(self, apt, release, fault=""):
        return subprocess.run([sys.executable, SCRIPT, "--install"], env=self.environment(apt, release, fault),
                              capture_output=True, text=True, timeout=30)

    def start_paused(self, apt, release):
        """A run stopped just before its rename, holding the apt folder and its temporary file."""
        run = subprocess.Popen([sys.executable, SCRIPT, "--install"], env=self.environment(apt, release, "pause"),
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(run.communicate)
        self.addCleanup(run.kill)
        ready, _, _ = select.select([run.stdout], [], [], 30)
        self.assertTrue(ready, "the run did not pause")
        self.assertEqual(run.stdout.readline(), "paused\n")
        return run

    def test_every_layout_gives_the_entry_or_one_sentence_and_a_second_run_changes_nothing(self):
        for name, files, expected in LAYOUTS:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                apt = os.path.join(root, "apt")
                os.makedirs(os.path.join(apt, "sources.list.d"))
                release = os.path.join(root, "os-release")
                with open(release, "w") as f:
                    f.write('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nVERSION_CODENAME=bookworm\n')
                for path, text in files.items():
                    with open(os.path.join(apt, path), "w") as f:
                        f.write(text)
                entry = os.path.join(apt, "sources.list.d", "loomhall-source.sources")
                for attempt in (1, 2):
                    result = self.run_install(apt, release)
                    if expected is None:
                        self.assertEqual(result.returncode, 1, result.stderr)
                        lines = result.stderr.strip().splitlines()
                        self.assertEqual(len(lines), 1, result.stderr)
                        self.assertRegex(lines[0], r"^apt-source-entry: no enabled apt entry for bookworm .*"
                                                   r"add a deb-src entry .* and run again\.$")
                        self.assertFalse(os.path.exists(entry), f"run {attempt} left an entry behind")
                    else:
                        self.assertEqual(result.returncode, 0, result.stderr)
                        with open(entry) as f:
                            self.assertEqual(f.read(), expected)
                        self.assertEqual(os.stat(entry).st_mode & 0o777, 0o644)
                        wrote = "wrote " + entry in result.stderr
                        self.assertEqual(wrote, attempt == 1, result.stderr)
                    self.assertEqual([n for n in os.listdir(apt) if n.startswith(".")], [], "a temporary file stayed")

    def test_a_run_killed_before_its_rename_leaves_a_temporary_that_the_next_run_removes(self):
        with tempfile.TemporaryDirectory() as root:
            apt, release = scratch_system(root)
            # Not this program's temporary files: left alone.
            others = [".loomhall-source.notes-kept", ".other-tool.abcdefgh"]
            for name in others:
                open(os.path.join(apt, name), "w").close()
            paused = self.start_paused(apt, release)
            left = temporaries(apt)
            self.assertEqual(len(left), 2, left)
            # A second run waits for the first one's lock and leaves its file in place meanwhile.
            second = subprocess.Popen([sys.executable, SCRIPT, "--install"], env=self.environment(apt, release),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(second.communicate)
            self.addCleanup(second.kill)
            wait_until(lambda: waiting_on_a_lock(second.pid), "second run waiting on the lock")
            self.assertEqual(temporaries(apt), left)
            paused.send_signal(signal.SIGKILL)
            paused.wait()
            _, errors = second.communicate(timeout=30)
            self.assertEqual(second.returncode, 0, errors)
            with open(os.path.join(apt, "sources.list.d", "loomhall-source.sources")) as f:
                self.assertEqual(f.read(), ENTRY)
            self.assertEqual(temporaries(apt), [".loomhall-source.notes-kept"])
            self.assertTrue(os.path.exists(os.path.join(apt, ".other-tool.abcdefgh")))

    def test_a_failed_write_says_what_failed_and_changes_nothing(self):
        with tempfile.TemporaryDirectory() as root:
            apt, release = scratch_system(root)
            entry = os.path.join(apt, "sources.list.d", "loomhall-source.sources")
            with open(entry, "w") as f:
                f.write("Types: deb-src\nURIs: http://an-old-mirror.invalid/debian\n")
            result = self.run_install(apt, release, fault="ENOSPC")
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr, f"apt-source-entry: could not write the source entry {entry}: no space "
                                            f"left on device; free some space on the disk that holds {apt} and run "
                                            "again.\n")
            with open(entry) as f:
                self.assertIn("an-old-mirror", f.read())
            self.assertEqual(temporaries(apt), [])

    def test_a_release_file_without_a_codename_is_said(self):
        with tempfile.TemporaryDirectory() as root:
            release = os.path.join(root, "os-release")
            with open(release, "w") as f:
                f.write('PRETTY_NAME="Debian GNU/Linux trixie/sid"\n')
            result = self.run_install(root, release)
            self.assertEqual(result.returncode, 1)
            self.assertIn("names no release", result.stderr)
            self.assertEqual(os.listdir(root), ["os-release"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
