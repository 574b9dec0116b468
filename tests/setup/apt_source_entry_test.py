#!/usr/bin/python3
"""scripts/apt-source-entry --install over the apt layouts a Debian machine can have, each in a scratch
apt folder and each run twice: the second run must find the entry already right and leave it be."""

import os
import subprocess
import sys
import tempfile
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


class AptSourceEntry(unittest.TestCase):
    def run_install(self, apt, release):
        env = dict(os.environ, LOOMHALL_APT_DIR=apt, LOOMHALL_OS_RELEASE=release)
        return subprocess.run([sys.executable, SCRIPT, "--install"], env=env, capture_output=True, text=True, timeout=30)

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
