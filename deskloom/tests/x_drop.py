#!/usr/bin/python3
"""Another program dropping files onto a window by drag and drop (XDND, version 5), as a file
manager does: for the window tests. Talks to the X server through libX11 (ctypes), with DISPLAY
naming it.

  x_drop.py WINDOW COUNT [FOLDER]   drops COUNT file paths (FOLDER/file-00001 on, "/tmp/loomhall-drop"
                                    by default; they need not exist) onto the X window WINDOW (a
                                    decimal or 0x id) at its top-left corner plus 100, 100, and
                                    prints "dropped COUNT" once the window has said it finished
                                    with the drop and took it

Exits 1, saying why, when the display cannot be opened, the window is not a drop target, or the
window does not answer a step within 60 seconds.
"""
import ctypes
import os
import select
import sys
import time

LIMIT = 60

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from x_client import (PROP_MODE_REPLACE, SELECTION_NOTIFY, SELECTION_REQUEST, SelectionEvent,  # noqa: E402
                      SelectionRequestEvent, xlib)

xlib.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                    ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                    ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
xlib.XFree.argtypes = [ctypes.c_void_p]
xlib.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                       ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                       ctypes.POINTER(ctypes.c_ulong)]

CLIENT_MESSAGE = 33
ANY_PROPERTY_TYPE = 0
XDND_VERSION = 5


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


# An XEvent is a union of at most 24 longs.
Event = ctypes.c_long * 24


def fail(why):
    sys.exit("x_drop.py: " + why)


def atom(display, name):
    return xlib.XInternAtom(display, name.encode(), 0)


def next_event(display, event, deadline, what):
    """The next event for this client, waiting until `deadline` (time.monotonic())."""
    while not xlib.XPending(display):
        left = deadline - time.monotonic()
        if left <= 0:
            fail("the window did not answer: " + what)
        select.select([xlib.XConnectionNumber(display)], [], [], left)
    xlib.XNextEvent(display, event)
    return ctypes.cast(event, ctypes.POINTER(ctypes.c_int))[0]


def send(display, target, message_type, source, l1=0, l2=0, l3=0, l4=0):
    message = ClientMessage(type=CLIENT_MESSAGE, window=target, message_type=message_type, format=32)
    message.l[:] = [source, l1, l2, l3, l4]
    xlib.XSendEvent(display, target, 0, 0, ctypes.byref(message))
    xlib.XFlush(display)


def drop_version(display, target):
    """The XDND version the window says it takes (its XdndAware property), or None."""
    kind, form = ctypes.c_ulong(), ctypes.c_int()
    count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    if xlib.XGetWindowProperty(display, target, atom(display, "XdndAware"), 0, 1, 0, ANY_PROPERTY_TYPE,
                               ctypes.byref(kind), ctypes.byref(form), ctypes.byref(count), ctypes.byref(after),
                               ctypes.byref(data)) != 0 or not data.value:
        return None
    version = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if count.value else None
    xlib.XFree(data)
    return version


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    target, count = int(sys.argv[1], 0), int(sys.argv[2])
    folder = sys.argv[3] if len(sys.argv) == 4 else "/tmp/loomhall-drop"
    uris = "".join("file://%s/file-%05d\r\n" % (folder, n) for n in range(1, count + 1)).encode()
    display = xlib.XOpenDisplay(None)
    if not display:
        fail("cannot open the display %r" % os.environ.get("DISPLAY"))
    root = xlib.XDefaultRootWindow(display)
    if drop_version(display, target) is None:
        fail("the window 0x%x takes no drops (no XdndAware)" % target)
    source = xlib.XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0)
    selection, uri_list = atom(display, "XdndSelection"), atom(display, "text/uri-list")
    copy = atom(display, "XdndActionCopy")
    xlib.XSetSelectionOwner(display, selection, source, 0)
    xlib.XSync(display, 0)
    if xlib.XGetSelectionOwner(display, selection) != source:
        fail("the drag's selection was not taken")
    x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
    xlib.XTranslateCoordinates(display, target, root, 100, 100, ctypes.byref(x), ctypes.byref(y), ctypes.byref(child))
    deadline = time.monotonic() + LIMIT
    event = Event()

    send(display, target, atom(display, "XdndEnter"), source, XDND_VERSION << 24, uri_list)
    send(display, target, atom(display, "XdndPosition"), source, 0, (x.value << 16) | y.value, 0, copy)
    status = atom(display, "XdndStatus")
    while True:
        if next_event(display, event, deadline, "XdndStatus") != CLIENT_MESSAGE:
            continue
        message = ctypes.cast(event, ctypes.POINTER(ClientMessage)).contents
        if message.message_type == status:
            break
    if not message.l[1] & 1:
        fail("the window refused the drop")

    send(display, target, atom(display, "XdndDrop"), source, 0, 0)
    finished = atom(display, "XdndFinished")
    while True:
        kind = next_event(display, event, deadline, "the request for the dropped paths and XdndFinished")
        if kind == SELECTION_REQUEST:
            request = ctypes.cast(event, ctypes.POINTER(SelectionRequestEvent)).contents
            answer = SelectionEvent(type=SELECTION_NOTIFY, requestor=request.requestor, selection=request.selection,
                                     target=request.target, property=0, time=request.time)
            if request.selection == selection and request.target == uri_list:
                xlib.XChangeProperty(display, request.requestor, request.property, uri_list, 8, PROP_MODE_REPLACE,
                                     uris, len(uris))
                answer.property = request.property
            xlib.XSendEvent(display, request.requestor, 0, 0, ctypes.byref(answer))
            xlib.XFlush(display)
        elif kind == CLIENT_MESSAGE:
            message = ctypes.cast(event, ctypes.POINTER(ClientMessage)).contents
            if message.message_type == finished:
                break
    if not message.l[1] & 1:
        fail("the window did not take the drop")
    print("dropped %d" % count)


if __name__ == "__main__":
    main()
