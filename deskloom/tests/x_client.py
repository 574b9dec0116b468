#!/usr/bin/python3
"""Another program on the X display, for the window tests: a clipboard owner that misbehaves, a
request whose requestor is gone before it is answered, and a client that grabs the pointer and the
keyboard. Talks to the X server through libX11 (ctypes), with DISPLAY naming it.

  x_client.py hold-silent READY     takes the CLIPBOARD and never answers a request for it; writes
                                    READY once it holds it, and holds it until it is ended
  x_client.py hold-exit READY       takes the CLIPBOARD and ends, without answering, on the first
                                    request for it
  x_client.py serve TEXT READY [--targets-after S] [--text-after S] [--refuse-targets] [--never]
                 [--answered FILE] [--gate FILE] [--targets-incr] [--incr-forever] [--piece-gap S]
                 [--stale-answer N] [--current-time]
                                    takes the CLIPBOARD and serves the text of the file TEXT as
                                    UTF8_STRING and STRING, in one piece: its list of forms (TARGETS)
                                    S seconds after a request for it (at once by default) or refused,
                                    its text S seconds after a request (or never); writes READY
                                    ("held WINDOW") once it holds the clipboard, and FILE each time
                                    it has sent the text; with --gate, the text waits besides until
                                    the file GATE exists. With --targets-incr the list comes in
                                    increments (INCR), one form each; with --incr-forever the text
                                    comes in increments of 64 KiB that never end (each sent once the
                                    requestor deleted the last, S seconds after with --piece-gap),
                                    FILE written as the first is sent. With --stale-answer the first
                                    request for the text is held until the Nth comes, then answered
                                    first (with "stale " before the text), the Nth 0.5 s after it.
                                    With --current-time every answer carries CurrentTime rather than
                                    the request's time. It keeps Xlib's default error handler, as
                                    plain Xlib programs do: an answer to a window that is gone ends
                                    it. It serves until it is ended
  x_client.py owner                 prints the CLIPBOARD's owner window ("0x..."), or "none"
  x_client.py request-gone COUNT    asks the CLIPBOARD's owner COUNT times for its text into a window
                                    that is destroyed at once, before the owner can answer
  x_client.py grab SECONDS          grabs the pointer and the keyboard, holds them SECONDS, lets go
  x_client.py cover X Y READY       shows a small window of its own at X,Y on the screen, as a popup
                                    does: over every other, past the window manager, never taking
                                    the keyboard; writes READY once it is shown, and shows it until
                                    it is ended

Exits 1, saying why, when the display cannot be opened or a grab is refused.
"""
import ctypes
import os
import sys
import time

xlib = ctypes.CDLL("libX11.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XCreateSimpleWindow.restype = ctypes.c_ulong
xlib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
xlib.XInternAtom.restype = ctypes.c_ulong
xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
xlib.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
xlib.XGetSelectionOwner.restype = ctypes.c_ulong
xlib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xlib.XConvertSelection.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                   ctypes.c_ulong]
xlib.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xlib.XFlush.argtypes = [ctypes.c_void_p]
xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xlib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
xlib.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint, ctypes.c_int,
                              ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
xlib.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                               ctypes.c_ulong]
xlib.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xlib.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]

SELECTION_REQUEST = 30
GRAB_MODE_ASYNC = 1
GRAB_SUCCESS = 0


def open_display():
    display = xlib.XOpenDisplay(None)
    if not display:
        sys.exit("x_client.py: cannot open the display %r" % os.environ.get("DISPLAY"))
    return display


def hold(display, ready):
    """Takes the CLIPBOARD with a window of this client's and writes READY once the server says so."""
    window = xlib.XCreateSimpleWindow(display, xlib.XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)
    clipboard = xlib.XInternAtom(display, b"CLIPBOARD", 0)
    xlib.XSetSelectionOwner(display, clipboard, window, 0)
    xlib.XSync(display, 0)
    if xlib.XGetSelectionOwner(display, clipboard) != window:
        sys.exit("x_client.py: the CLIPBOARD was not taken")
    with open(ready + ".tmp", "w") as out:
        out.write("held %#x\n" % window)
    os.rename(ready + ".tmp", ready)
    return window


class SetWindowAttributes(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong)]


xlib.XChangeWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                         ctypes.POINTER(SetWindowAttributes)]
xlib.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
CW_OVERRIDE_REDIRECT = 1 << 9
MAP_NOTIFY = 19
STRUCTURE_NOTIFY_MASK = 1 << 17
xlib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]


def cover(display, x, y, ready, event):
    window = xlib.XCreateSimpleWindow(display, xlib.XDefaultRootWindow(display), x, y, 120, 60, 0, 0, 0xffffff)
    attributes = SetWindowAttributes(override_redirect=1)
    xlib.XChangeWindowAttributes(display, window, CW_OVERRIDE_REDIRECT, ctypes.byref(attributes))
    xlib.XSelectInput(display, window, STRUCTURE_NOTIFY_MASK)
    xlib.XMapRaised(display, window)
    while True:
        xlib.XNextEvent(display, event)
        if ctypes.cast(event, ctypes.POINTER(ctypes.c_int))[0] == MAP_NOTIFY:
            break
    xlib.XSync(display, 0)
    with open(ready + ".tmp", "w") as out:
        out.write("shown\n")
    os.rename(ready + ".tmp", ready)
    while True:
        time.sleep(3600)


class SelectionRequestEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("owner", ctypes.c_ulong), ("requestor", ctypes.c_ulong),
                ("selection", ctypes.c_ulong), ("target", ctypes.c_ulong), ("property", ctypes.c_ulong),
                ("time", ctypes.c_ulong)]


class SelectionEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("requestor", ctypes.c_ulong), ("selection", ctypes.c_ulong),
                ("target", ctypes.c_ulong), ("property", ctypes.c_ulong), ("time", ctypes.c_ulong),
                ("pad", ctypes.c_long * 16)]


xlib.XPending.argtypes = [ctypes.c_void_p]
xlib.XConnectionNumber.argtypes = [ctypes.c_void_p]
xlib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                 ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
SELECTION_NOTIFY = 31
XA_ATOM = 4
XA_STRING = 31
PROP_MODE_REPLACE = 0


class PropertyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("atom", ctypes.c_ulong),
                ("time", ctypes.c_ulong), ("state", ctypes.c_int)]


PROPERTY_NOTIFY = 28
PROPERTY_DELETE = 1
PROPERTY_CHANGE_MASK = 1 << 22
PIECE = 64 << 10


def serve(display, text_path, ready, options):
    """Serves the CLIPBOARD's text with the delays `options` names, answering each request in turn
    once its time has come while the rest wait."""
    import select
    text = open(text_path, "rb").read()
    window = hold(display, ready)
    atom = lambda name: xlib.XInternAtom(display, name, 0)
    targets, utf8, incr = atom(b"TARGETS"), atom(b"UTF8_STRING"), atom(b"INCR")
    event = (ctypes.c_long * 24)()
    waiting = []  # (due, request)
    # The transfers in increments under way, by (requestor, property): the pieces left to send
    # (None: without end), their type and format, and when the next may go.
    transfers = {}
    text_requests = []

    def answer(request, given):
        reply = SelectionEvent(type=SELECTION_NOTIFY, send_event=1, display=display, requestor=request.requestor,
                               selection=request.selection, target=request.target,
                               property=request.property if given else 0,
                               time=0 if options["current_time"] else request.time)
        xlib.XSendEvent(display, request.requestor, 0, 0, ctypes.byref(reply))
        xlib.XSync(display, 0)

    def put(requestor, prop, kind, format_, data, count):
        xlib.XChangeProperty(display, requestor, prop, kind, format_, PROP_MODE_REPLACE, data, count)

    def note_answered():
        if options["answered"]:
            with open(options["answered"], "a") as out:
                out.write("answered\n")

    def start_increments(request, kind, format_, pieces):
        xlib.XSelectInput(display, request.requestor, PROPERTY_CHANGE_MASK)
        size = (ctypes.c_ulong * 1)(PIECE)
        put(request.requestor, request.property, incr, 32, size, 1)
        transfers[(request.requestor, request.property)] = {"pieces": pieces, "kind": kind, "format": format_,
                                                            "due": None, "first": True}
        answer(request, True)

    def send_piece(key, transfer):
        requestor, prop = key
        if transfer["pieces"] is None:
            data = ctypes.create_string_buffer(b"x" * PIECE, PIECE)
            put(requestor, prop, transfer["kind"], 8, data, PIECE)
        elif transfer["pieces"]:
            piece = transfer["pieces"].pop(0)
            if transfer["format"] == 32:
                put(requestor, prop, transfer["kind"], 32, (ctypes.c_ulong * len(piece))(*piece), len(piece))
            else:
                put(requestor, prop, transfer["kind"], 8, ctypes.create_string_buffer(piece, len(piece)), len(piece))
        else:
            put(requestor, prop, transfer["kind"], transfer["format"], None, 0)
            del transfers[key]
        xlib.XFlush(display)
        if transfer["first"] and transfer["pieces"] is None:
            note_answered()
        transfer["first"] = False

    def send_text(request, prefix=b""):
        if options["incr_forever"]:
            start_increments(request, request.target, 8, None)
            return
        body = prefix + text
        data = ctypes.create_string_buffer(body, len(body))
        put(request.requestor, request.property, request.target, 8, data, len(body))
        answer(request, True)
        note_answered()

    def gate_open():
        return not options["gate"] or os.path.exists(options["gate"])

    while True:
        now = time.monotonic()
        for due, request in [w for w in waiting if w[0] <= now and (w[1].target == targets or gate_open())]:
            waiting.remove((due, request))
            if request.target == targets:
                forms = [targets, utf8, XA_STRING]
                if options["targets_incr"]:
                    start_increments(request, XA_ATOM, 32, [[form] for form in forms])
                else:
                    put(request.requestor, request.property, XA_ATOM, 32, (ctypes.c_ulong * 3)(*forms), 3)
                    answer(request, True)
            else:
                stale = options["stale_answer"] and request is text_requests[0]
                send_text(request, b"stale " if stale else b"")
        for key, transfer in list(transfers.items()):
            if transfer["due"] is not None and transfer["due"] <= now:
                transfer["due"] = None
                send_piece(key, transfer)
        while xlib.XPending(display):
            xlib.XNextEvent(display, event)
            kind = ctypes.cast(event, ctypes.POINTER(ctypes.c_int))[0]
            if kind == PROPERTY_NOTIFY:
                change = PropertyEvent.from_buffer_copy(ctypes.string_at(ctypes.addressof(event),
                                                                         ctypes.sizeof(PropertyEvent)))
                transfer = transfers.get((change.window, change.atom))
                if transfer and change.state == PROPERTY_DELETE:
                    transfer["due"] = time.monotonic() + (options["piece_gap"] if transfer["pieces"] is None else 0)
                continue
            if kind != SELECTION_REQUEST:
                continue
            request = SelectionRequestEvent.from_buffer_copy(ctypes.string_at(ctypes.addressof(event),
                                                                              ctypes.sizeof(SelectionRequestEvent)))
            if request.property == 0:
                request.property = request.target
            if request.target == targets:
                if options["refuse_targets"]:
                    answer(request, False)
                else:
                    waiting.append((time.monotonic() + options["targets_after"], request))
            elif request.target in (utf8, XA_STRING):
                text_requests.append(request)
                if options["never"]:
                    continue
                if options["stale_answer"]:
                    if len(text_requests) == options["stale_answer"]:
                        waiting.append((time.monotonic(), text_requests[0]))
                        waiting.append((time.monotonic() + 0.5, request))
                    elif len(text_requests) > 1:
                        waiting.append((time.monotonic(), request))
                    continue
                waiting.append((time.monotonic() + options["text_after"], request))
            else:
                answer(request, False)
        dues = [w[0] for w in waiting] + [t["due"] for t in transfers.values() if t["due"] is not None]
        timeout = max(0.0, min(dues) - time.monotonic()) if dues else None
        if waiting and not gate_open():
            timeout = 0.05 if timeout is None else max(timeout, 0.05)
        select.select([xlib.XConnectionNumber(display)], [], [], timeout)


def main():
    if sys.argv[1:2] == ["cover"] and len(sys.argv) == 5:
        cover(open_display(), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], (ctypes.c_long * 24)())
    if sys.argv[1:2] == ["owner"]:
        display = open_display()
        owner = xlib.XGetSelectionOwner(display, xlib.XInternAtom(display, b"CLIPBOARD", 0))
        print("%#x" % owner if owner else "none")
        return
    if sys.argv[1:2] == ["serve"] and len(sys.argv) >= 4:
        options = {"targets_after": 0.0, "text_after": 0.0, "refuse_targets": False, "never": False,
                   "answered": None, "gate": None, "targets_incr": False, "incr_forever": False, "piece_gap": 0.0,
                   "stale_answer": 0, "current_time": False}
        rest = sys.argv[4:]
        while rest:
            flag = rest.pop(0)
            if flag in ("--targets-after", "--text-after", "--piece-gap") and rest:
                options[flag[2:].replace("-", "_")] = float(rest.pop(0))
            elif flag == "--stale-answer" and rest:
                options["stale_answer"] = int(rest.pop(0))
            elif flag in ("--refuse-targets", "--never", "--targets-incr", "--incr-forever", "--current-time"):
                options[flag[2:].replace("-", "_")] = True
            elif flag in ("--answered", "--gate") and rest:
                options[flag[2:]] = rest.pop(0)
            else:
                sys.exit(__doc__)
        serve(open_display(), sys.argv[2], sys.argv[3], options)
    if len(sys.argv) != 3 or sys.argv[1] not in ("hold-silent", "hold-exit", "request-gone", "grab"):
        sys.exit(__doc__)
    mode, argument = sys.argv[1], sys.argv[2]
    display = open_display()
    # An XEvent is a union of at most 24 longs; its first int is the type.
    event = (ctypes.c_long * 24)()
    if mode == "hold-silent":
        hold(display, argument)
        # No event is ever read: every request for the clipboard waits for ever.
        while True:
            time.sleep(3600)
    if mode == "hold-exit":
        hold(display, argument)
        while True:
            xlib.XNextEvent(display, event)
            if ctypes.cast(event, ctypes.POINTER(ctypes.c_int))[0] == SELECTION_REQUEST:
                os._exit(0)
    if mode == "request-gone":
        clipboard = xlib.XInternAtom(display, b"CLIPBOARD", 0)
        text = xlib.XInternAtom(display, b"UTF8_STRING", 0)
        into = xlib.XInternAtom(display, b"X_CLIENT_PASTE", 0)
        for _ in range(int(argument)):
            window = xlib.XCreateSimpleWindow(display, xlib.XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)
            xlib.XConvertSelection(display, clipboard, text, into, window, 0)
            xlib.XDestroyWindow(display, window)
            xlib.XSync(display, 0)
        return
    root = xlib.XDefaultRootWindow(display)
    if xlib.XGrabPointer(display, root, 0, 0, GRAB_MODE_ASYNC, GRAB_MODE_ASYNC, 0, 0, 0) != GRAB_SUCCESS:
        sys.exit("x_client.py: the pointer grab was refused")
    if xlib.XGrabKeyboard(display, root, 0, GRAB_MODE_ASYNC, GRAB_MODE_ASYNC, 0) != GRAB_SUCCESS:
        sys.exit("x_client.py: the keyboard grab was refused")
    xlib.XSync(display, 0)
    time.sleep(float(argument))
    xlib.XUngrabKeyboard(display, 0)
    xlib.XUngrabPointer(display, 0)
    xlib.XSync(display, 0)


if __name__ == "__main__":
    main()
