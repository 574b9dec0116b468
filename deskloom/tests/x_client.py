#!/usr/bin/python3
"""Another program on the X display, for the window tests: a clipboard owner that misbehaves, a
request whose requestor is gone before it is answered, and a client that grabs the pointer and the
keyboard. Talks to the X server through libX11 (ctypes), with DISPLAY naming it.

  x_client.py hold-silent READY     takes the CLIPBOARD and never answers a request for it; writes
                                    READY once it holds it, and holds it until it is ended
  x_client.py hold-exit READY       takes the CLIPBOARD and ends, without answering, on the first
                                    request for it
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
        out.write("held\n")
    os.rename(ready + ".tmp", ready)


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


def main():
    if sys.argv[1:2] == ["cover"] and len(sys.argv) == 5:
        cover(open_display(), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], (ctypes.c_long * 24)())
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
