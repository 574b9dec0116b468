#!/usr/bin/python3
"""A private X server for one command: the window tests, their scripts and the benchmarks run in one.

  x_server.py [--screen WIDTHxHEIGHTxDEPTH] COMMAND [ARGUMENT ...]

Starts Xvfb (one screen, 1600x1000x24 unless --screen says otherwise), runs COMMAND with DISPLAY
naming it, ends the server once COMMAND has ended and exits with COMMAND's status (128 + N when
signal N ended it). SIGTERM, SIGINT and SIGHUP are passed on to COMMAND. Exits 1, saying why, when
the server does not start.

The server picks its display itself, the first one free, and writes its number once it accepts
connections (-displayfd): a number chosen before the server has taken it can be taken by another
server started in the same moment, as with `xvfb-run -a`, which probes lock files and then starts
its server. It listens on the abstract socket of its network namespace alone, so that servers in
different namespaces never meet over a socket file in /tmp. It never resets (-noreset): by default
an X server resets when its last client leaves and drops every client that connects in that
moment, and a script's short-lived xdotool and xclip come and go all the time.

Importable: start_server() gives another program (deskloom/tests/two_computers.py) such a server.
"""

import os
import select
import signal
import subprocess
import sys
import tempfile
import time

# A loaded machine starts a server in well under a second; this leaves room for load 30.
START_LIMIT = 120
END_LIMIT = 10
DEFAULT_SCREEN = "1600x1000x24"


def start_server(screen=DEFAULT_SCREEN, extra=(), prefix=(), log=None):
    """Starts Xvfb with one screen of that size and the `extra` arguments, run through `prefix`
    (such as ["ip", "netns", "exec", NS]), its output going to the file `log` (discarded without
    one). Returns the server's process and its display (":N") once it accepts connections; raises
    RuntimeError, saying why, when it ends first or takes longer than START_LIMIT seconds."""
    output = log if log is not None else tempfile.TemporaryFile(mode="w+")
    ready, told = os.pipe()
    try:
        server = subprocess.Popen(list(prefix) + ["Xvfb", "-displayfd", str(told), "-noreset", "-nolisten", "tcp",
                                                  "-nolisten", "unix", "-screen", "0", screen] + list(extra),
                                  stdin=subprocess.DEVNULL, stdout=output, stderr=output, pass_fds=(told,))
    except OSError:
        os.close(ready)
        raise
    finally:
        os.close(told)
    number = b""
    deadline = time.monotonic() + START_LIMIT
    try:
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([ready], [], [], left)[0]:
                raise RuntimeError("the X server did not start within %d s" % START_LIMIT)
            chunk = os.read(ready, 16)
            if not chunk:
                server.wait()
                raise RuntimeError("the X server ended before it started (%s)%s" % (describe(server.returncode),
                                                                                  last_words(output)))
            number += chunk
    except BaseException:
        stop_server(server)
        raise
    finally:
        os.close(ready)
        if log is None:
            output.close()
    return server, ":" + number.decode().strip()


def describe(code):
    return "signal %d" % -code if code < 0 else "exit %d" % code


def last_words(output):
    """The server's last words (its last line that says something, without the "(EE)" of an
    error), after ": ", where its output can be read back."""
    try:
        output.flush()
        output.seek(0)
        lines = [line.removeprefix("(EE)").strip() for line in output.read().splitlines()]
        lines = [line for line in lines if line]
    except (OSError, ValueError):
        return ""
    return ": " + lines[-1] if lines else ""


def stop_server(server):
    """Ends the server as a desktop ends one (it removes what it made), killing it when it does not
    end within END_LIMIT seconds."""
    if server.poll() is not None:
        return
    server.terminate()
    try:
        server.wait(timeout=END_LIMIT)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def main(argv):
    screen = DEFAULT_SCREEN
    if len(argv) >= 2 and argv[0] == "--screen":
        screen, argv = argv[1], argv[2:]
    if not argv or argv[0].startswith("-"):
        print("usage: x_server.py [--screen WIDTHxHEIGHTxDEPTH] COMMAND [ARGUMENT ...]", file=sys.stderr)
        return 2
    command = None
    asked = []

    def pass_on(number, _frame):
        asked.append(number)
        if command is not None and command.poll() is None:
            command.send_signal(number)

    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, pass_on)
    try:
        server, display = start_server(screen)
    except (OSError, RuntimeError) as error:
        print("x_server.py: %s" % error, file=sys.stderr)
        return 1
    try:
        # A signal that came before the command started ends the run instead.
        if asked:
            return 128 + asked[0]
        try:
            command = subprocess.Popen(argv, env=dict(os.environ, DISPLAY=display))
        except OSError as error:
            print("x_server.py: %s: %s" % (argv[0], error.strerror), file=sys.stderr)
            return 127
        if asked and command.poll() is None:
            command.send_signal(asked[0])
        code = command.wait()
    finally:
        stop_server(server)
    return 128 - code if code < 0 else code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
