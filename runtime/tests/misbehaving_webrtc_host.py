#!/usr/bin/python3
"""A host that misbehaves on an admitted workspace channel, on an independent WebRTC stack (aiortc).

  misbehaving_webrtc_host.py MODE

It speaks the webrtc_peer line protocol as the host: reads the viewer's offer line, prints
{"event":"answer","sdp":...}, then {"event":"open"} once its end of the negotiated channel
"verlith-workspace-v1" (stream 0) is open, waits for a line saying the viewer's end is open too,
and then does what MODE says:

  foreign_session    a whole message of another session
  replay             a message, then the same frame again
  oversize_fragment  a fragment of 16385 bytes
  nine_open          the first fragment of nine different messages
  extra_channel      announces a second channel and, once the viewer has closed it, sends one good
                     message on the session's
  good               one good message

The frame is written here from the format's description, independently of the program's codec.
It stays until its standard input closes.
"""

import asyncio
import json
import struct
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription

LABEL = "verlith-workspace-v1"


def frame(session, workspace, message_id, payload, index=0, count=1, epoch=1, lane=0, version=1):
    s = session.encode()
    w = workspace.encode()
    return (struct.pack("!H", version) + bytes([len(s)]) + s + bytes([len(w)]) + w
            + struct.pack("!QQBHH", epoch, message_id, lane, index, count) + payload)


def say(line):
    sys.stdout.write(json.dumps(line) + "\n")
    sys.stdout.flush()


async def main(mode):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    line = json.loads(await reader.readline())
    grant = line["grant"]
    pc = RTCPeerConnection()
    channel = pc.createDataChannel(LABEL, protocol=LABEL, negotiated=True, id=0, ordered=True)
    opened = asyncio.Event()
    channel.on("open", opened.set)
    if channel.readyState == "open":
        opened.set()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=line["sdp"], type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    say({"event": "answer", "sdp": pc.localDescription.sdp})
    await asyncio.wait_for(opened.wait(), 30)
    say({"event": "open"})
    # The viewer has handed the channel to its session.
    await reader.readline()

    session, workspace = grant["session_id"], grant["workspace_id"]
    if mode == "foreign_session":
        channel.send(frame("session-of-someone-else", workspace, 1, b"hello"))
    elif mode == "replay":
        good = frame(session, workspace, 1, b"hello")
        channel.send(good)
        channel.send(good)
    elif mode == "oversize_fragment":
        channel.send(frame(session, workspace, 1, b"x" * 16385, index=0, count=2))
    elif mode == "nine_open":
        for message_id in range(1, 10):
            channel.send(frame(session, workspace, message_id, b"part", index=0, count=2))
    elif mode == "extra_channel":
        # The viewer closes a channel it did not ask for at once; its close says the viewer saw it.
        intruder = pc.createDataChannel("intruder")
        intruder_closed = asyncio.Event()
        intruder.on("close", intruder_closed.set)
        await asyncio.wait_for(intruder_closed.wait(), 60)
        channel.send(frame(session, workspace, 1, b"hello"))
    elif mode == "good":
        channel.send(frame(session, workspace, 1, b"hello"))
    say({"event": "sent"})
    while await reader.readline():
        pass
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
