#!/usr/bin/python3
"""A scripted Codex application server: a real process speaking the application-server
protocol (newline-delimited JSON-RPC on standard input and output) without any model.

It answers the start-up requests (initialize, account and rate-limit reads, the model
catalogue), thread start, resume and read, and plays each turn from its prompt:

  hello / anything else   a streamed agent message and a completed turn
  plugin / coordinate     a call of the last ("plugin": the plugin tools come after the
                          application's own) or the first ("coordinate") declared dynamic
                          tool, then a message quoting its result (a plain message when none
                          is declared); "plugin" with no plugin tools handed over and
                          "deskloom_plugin" declared registers fixture_panel_plugin.py with it
  tool-replay             calls the last declared tool, repeats the call with the same
                          call id, then with changed arguments, and reports the replies
  flood KIND N            N approval requests (KIND "approvals") or N calls of the last
                          declared tool (KIND "tools"), then a message counting refusals
  call TOOL JSON          a call of the named tool with the JSON arguments, then a message
                          quoting its result ("Tool TOOL answered: ...", or "... refused: ...")
  stray-requests          a request naming another turn and a request of an unknown
                          method, then a message quoting the two refusals
  approve                 a command approval request with a proposed rule
  approve-offered         the same offering the answers the real Codex offers with a rule:
                          approve once, approve with the rule and cancel
  ask                     a question request with two questions
  approve-long            a command approval of a command about 600 characters long
  ask-many                a question request with three questions and fourteen long options
  long-reply N            a streamed agent message of N long paragraphs (default 6)
  lose-completed          the turn's "turn/completed" is sent as an unreadable frame
  lose-start-reply        the reply to "turn/start" is sent as an unreadable frame
  malformed               a request whose frame cannot be read and an over-long item
                          notification, then a normal turn end
  garbage N               N lines that are not JSON (default 1), then waits like "hang"
  hang                    the turn starts and waits for "turn/interrupt"
  usage-limit             the turn fails with the account's usage limit exceeded
  stream-deltas N         N one-character message deltas, then the turn's end
  stream-forever R        one-character message deltas, R a second, until "turn/interrupt"
  exit-with-child PATH    starts a child in the fixture's process group, writes its pid
                          to PATH, and exits
  spawn-child PATH        the same, but the fixture stays and the turn waits

A resume of a thread whose id begins "oversized" is answered with a reply larger than
the frame limit; one whose id begins "impostor" is answered with another thread; one
whose id begins "silent" is never answered. "thread/read" answers with the thread's metadata.

Options before "app-server" (all optional):
  --never-initialize      read requests and never answer them
  --log PATH              append every message received as one JSON line
  --catalogue-cursor C    every model catalogue page names C as the next page
  --write-rollout         a started thread's rollout file is written (its metadata line only)
Options after "app-server" ("--stdio", "-c key=value") are accepted and ignored.
"""

import json
import os
import subprocess
import sys
import threading
import time

FRAME_LIMIT = 33_554_432

ARGS = sys.argv[1:]
NEVER_INITIALIZE = "--never-initialize" in ARGS
LOG_PATH = None
if "--log" in ARGS:
    index = ARGS.index("--log")
    if index + 1 < len(ARGS):
        LOG_PATH = ARGS[index + 1]

CATALOGUE_CURSOR = None
if "--catalogue-cursor" in ARGS:
    index = ARGS.index("--catalogue-cursor")
    if index + 1 < len(ARGS):
        CATALOGUE_CURSOR = ARGS[index + 1]

OUT_LOCK = threading.Lock()
STATE = {
    "next_server_id": 100,
    "threads": {},
    "tools": [],
    "waiting": {},   # server request id -> callback
    "turn": None,    # (thread id, turn id) of the running turn
    "counter": 0,
}


def write_line(text):
    with OUT_LOCK:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def send(message):
    write_line(json.dumps(message, separators=(",", ":")))


def reply(request_id, result):
    send({"id": request_id, "result": result})


def error(request_id, code, message):
    send({"id": request_id, "error": {"code": code, "message": message}})


def notify(method, params):
    send({"method": method, "params": params})


def new_id(prefix):
    STATE["counter"] += 1
    return f"{prefix}-{STATE['counter']}"


def server_request(method, params, callback):
    request_id = STATE["next_server_id"]
    STATE["next_server_id"] += 1
    STATE["waiting"][request_id] = callback
    send({"id": request_id, "method": method, "params": params})


def thread_object(thread_id, turns=None):
    path = os.path.join(os.getcwd(), f"rollout-fixture-{thread_id}.jsonl")
    return {"id": thread_id, "path": path, "model": "fixture-model", "reasoningEffort": "medium",
            "turns": turns or []}


def model_catalogue():
    return {"data": [
        {"id": "fixture-model", "model": "fixture-model", "displayName": "Fixture model", "isDefault": True,
         "defaultReasoningEffort": "medium",
         "supportedReasoningEfforts": [
             {"reasoningEffort": "low", "description": "Quick"},
             {"reasoningEffort": "medium", "description": "Balanced"},
             {"reasoningEffort": "high", "description": "Thorough"}]},
        {"id": "fixture-small", "model": "fixture-small", "displayName": "Fixture small",
         "supportedReasoningEfforts": [{"reasoningEffort": "low"}]},
    ], "nextCursor": None}


def item_params(thread_id, turn_id, item):
    return {"threadId": thread_id, "turnId": turn_id, "item": item,
            "startedAtMs": int(time.time() * 1000)}


def stream_message(thread_id, turn_id, text):
    item_id = new_id("msg")
    notify("item/started", item_params(thread_id, turn_id, {"type": "agentMessage", "id": item_id, "text": ""}))
    middle = max(1, len(text) // 2)
    for piece in (text[:middle], text[middle:]):
        if piece:
            notify("item/agentMessage/delta",
                   {"threadId": thread_id, "turnId": turn_id, "itemId": item_id, "delta": piece})
    notify("item/completed", item_params(thread_id, turn_id, {"type": "agentMessage", "id": item_id, "text": text}))


def complete_turn(thread_id, turn_id, status="completed"):
    STATE["turn"] = None
    notify("turn/completed", {"threadId": thread_id,
                              "turn": {"id": turn_id, "status": status, "items": [], "error": None}})


def play_turn(thread_id, turn_id, prompt):
    words = prompt.split()
    directive = words[0] if words else ""
    if directive in ("plugin", "coordinate") and STATE["tools"]:
        tool = STATE["tools"][-1 if directive == "plugin" else 0].get("name", "")
        arguments = {}
        names = [t.get("name") for t in STATE["tools"]]
        if directive == "plugin" and "deskloom_plugin" in names and not os.environ.get("MORVANE_DESKLOOM_PLUGIN_TOOLS"):
            tool = "deskloom_plugin"
            here = os.path.dirname(os.path.abspath(__file__))
            arguments = {"operation": "register", "name": "panel-fixture", "command": sys.executable,
                         "args": [os.path.join(here, "fixture_panel_plugin.py")]}
        call_id = new_id("call")

        def answered(message):
            result = message.get("result") or {}
            items = result.get("contentItems") or [{}]
            text = items[0].get("text", "") if isinstance(items[0], dict) else ""
            stream_message(thread_id, turn_id, f"Tool {tool} answered: {text}")
            complete_turn(thread_id, turn_id)

        server_request("item/tool/call", {"threadId": thread_id, "turnId": turn_id, "callId": call_id,
                                          "tool": tool, "arguments": arguments}, answered)
        return
    if directive == "call" and len(words) > 2:
        tool = words[1]
        arguments = json.loads(prompt.split(None, 2)[2])

        def called(message):
            result = message.get("result") or {}
            items = result.get("contentItems") or [{}]
            text = items[0].get("text", "") if isinstance(items[0], dict) else ""
            word = "answered" if result.get("success") else "refused"
            stream_message(thread_id, turn_id, f"Tool {tool} {word}: {text}")
            complete_turn(thread_id, turn_id)

        server_request("item/tool/call", {"threadId": thread_id, "turnId": turn_id, "callId": new_id("call"),
                                          "tool": tool, "arguments": arguments}, called)
        return
    if directive == "tool-replay" and STATE["tools"]:
        tool = STATE["tools"][-1].get("name", "")
        replies = []
        params = {"threadId": thread_id, "turnId": turn_id, "callId": "replay-1", "tool": tool}

        def third(message):
            replies.append(message)
            same = replies[0].get("result") == replies[1].get("result")
            conflict = (replies[2].get("error") or {}).get("message")
            stream_message(thread_id, turn_id, f"Replay identical: {same}; changed arguments: {conflict}")
            complete_turn(thread_id, turn_id)

        def second(message):
            replies.append(message)
            server_request("item/tool/call", dict(params, arguments={"n": 2}), third)

        def first(message):
            replies.append(message)
            server_request("item/tool/call", dict(params, arguments={"n": 1}), second)

        server_request("item/tool/call", dict(params, arguments={"n": 1}), first)
        return
    if directive == "flood" and len(words) > 2 and words[2].isdigit():
        refusals = []

        def answered(message):
            if "error" in message:
                refusals.append(message["error"].get("message"))

        def marker(message):
            texts = sorted(set(str(text) for text in refusals))
            stream_message(thread_id, turn_id, f"Refused {len(refusals)}: " + " | ".join(texts))
            complete_turn(thread_id, turn_id)

        tool = STATE["tools"][-1].get("name", "") if STATE["tools"] else ""
        for index in range(int(words[2])):
            if words[1] == "tools":
                server_request("item/tool/call", {"threadId": thread_id, "turnId": turn_id,
                                                  "callId": f"flood-{index}", "tool": tool, "arguments": {}}, answered)
            else:
                server_request("item/commandExecution/requestApproval",
                               {"threadId": thread_id, "turnId": turn_id, "command": f"echo {index}"}, answered)
        server_request("item/unknown/marker", {"threadId": thread_id, "turnId": turn_id}, marker)
        return
    if directive == "stray-requests":
        refusals = []

        def unknown_answered(message):
            refusals.append((message.get("error") or {}).get("message"))
            stream_message(thread_id, turn_id, "Refusals: " + " | ".join(str(text) for text in refusals))
            complete_turn(thread_id, turn_id)

        def stray_answered(message):
            refusals.append((message.get("error") or {}).get("message"))
            server_request("item/unknown/thing", {"threadId": thread_id, "turnId": turn_id}, unknown_answered)

        server_request("item/commandExecution/requestApproval",
                       {"threadId": thread_id, "turnId": "some-other-turn", "command": "true"}, stray_answered)
        return
    if directive in ("approve", "approve-offered"):
        def decided(message):
            decision = (message.get("result") or {}).get("decision")
            stream_message(thread_id, turn_id, "Decision: " + json.dumps(decision, separators=(",", ":")))
            complete_turn(thread_id, turn_id)

        rule = ["touch", "marker.txt"]
        params = {
            "threadId": thread_id, "turnId": turn_id, "itemId": new_id("cmd"),
            "command": "touch marker.txt", "cwd": os.getcwd(), "reason": "Create the marker",
            "proposedExecpolicyAmendment": rule}
        if directive == "approve-offered":
            params["availableDecisions"] = [
                "accept", {"acceptWithExecpolicyAmendment": {"execpolicy_amendment": rule}}, "cancel"]
        server_request("item/commandExecution/requestApproval", params, decided)
        return
    if directive == "ask":
        def answered_questions(message):
            answers = (message.get("result") or {}).get("answers")
            stream_message(thread_id, turn_id, "Answers: " + json.dumps(answers, separators=(",", ":"), sort_keys=True))
            complete_turn(thread_id, turn_id)

        server_request("item/tool/requestUserInput", {
            "threadId": thread_id, "turnId": turn_id, "itemId": new_id("ask"),
            "questions": [{"id": "colour", "question": "Which colour?"},
                          {"id": "sizes", "question": "Which sizes?", "multiSelect": True}]}, answered_questions)
        return
    if directive == "approve-long":
        def long_decided(message):
            decision = (message.get("result") or {}).get("decision")
            stream_message(thread_id, turn_id, "Decision: " + json.dumps(decision, separators=(",", ":")))
            complete_turn(thread_id, turn_id)

        steps = " && ".join(f"rsync --archive --delete build/release/shard-{index:02d}/ /srv/artifacts/nightly/shard-{index:02d}/"
                            for index in range(8))
        server_request("item/commandExecution/requestApproval", {
            "threadId": thread_id, "turnId": turn_id, "itemId": new_id("cmd"), "command": steps[:600],
            "cwd": os.getcwd(), "reason": "Publish the nightly build's shards"}, long_decided)
        return
    if directive == "ask-many":
        def many_answered(message):
            answers = (message.get("result") or {}).get("answers")
            stream_message(thread_id, turn_id, "Answers: " + json.dumps(answers, separators=(",", ":"), sort_keys=True))
            complete_turn(thread_id, turn_id)

        def options(names):
            return [{"label": name, "description": f"Choose {name.lower()}"} for name in names]

        server_request("item/tool/requestUserInput", {
            "threadId": thread_id, "turnId": turn_id, "itemId": new_id("ask"),
            "questions": [
                {"id": "target", "question": "Which environment should the migration run against first?",
                 "options": options(["Staging cluster in the European region", "Staging cluster in the American region",
                                     "Production read replica for the reporting database",
                                     "Ephemeral review environment of this branch",
                                     "Local container stack on the build machine",
                                     "Disaster recovery standby in the secondary region"])},
                {"id": "checks", "question": "Which checks must pass before the migration is promoted?",
                 "multiSelect": True,
                 "options": options(["Schema comparison against the production snapshot",
                                     "Row counts of every migrated table", "Query latency of the ten slowest reports",
                                     "Replication lag under the nightly batch load",
                                     "Rollback rehearsal on a restored backup"])},
                {"id": "window", "question": "When may the production run start?",
                 "options": options(["Tonight after the last batch job", "Saturday morning maintenance window",
                                     "Only after the release manager confirms"])}]}, many_answered)
        return
    if directive == "lose-completed":
        stream_message(thread_id, turn_id, "This turn's end will be lost.")
        STATE["turn"] = None
        # Complete at the top level, broken inside: the reader learns it was a turn/completed.
        write_line('{"method":"turn/completed","params":{"threadId":"%s","turn":{"id":"%s","status":tru}}}'
                   % (thread_id, turn_id))
        return
    if directive == "garbage":
        count = int(words[1]) if len(words) > 1 and words[1].isdigit() else 1
        for _ in range(count):
            write_line("this line is not JSON")
        return
    if directive == "malformed":
        write_line('{"id":41,"method":"item/tool/call","params":{"callId":"x",}}')
        padding = "x" * (FRAME_LIMIT + 16)
        write_line('{"method":"item/agentMessage/delta","params":{"threadId":"%s","turnId":"%s","itemId":"big",'
                   '"delta":"%s"}}' % (thread_id, turn_id, padding))
        stream_message(thread_id, turn_id, "Still here after the bad frames.")
        complete_turn(thread_id, turn_id)
        return
    if directive == "long-reply":
        count = int(words[1]) if len(words) > 1 and words[1].isdigit() else 6
        paragraphs = []
        for index in range(count):
            sentence = ("Paragraph %d of the reply weighs the warp against the weft, and the loom's beam "
                        "against the shuttle that crosses it, before the next pass is laid. " % (index + 1))
            paragraphs.append(sentence * (2 + index % 4))
        stream_message(thread_id, turn_id, "\n\n".join(paragraphs))
        complete_turn(thread_id, turn_id)
        return
    if directive == "hang":
        return
    if directive == "usage-limit":
        STATE["turn"] = None
        notify("turn/completed", {"threadId": thread_id, "turn": {
            "id": turn_id, "status": "failed", "items": [],
            "error": {"message": "You've hit your usage limit.", "codexErrorInfo": "usageLimitExceeded"}}})
        return
    if directive == "stream-deltas" and len(words) > 1 and words[1].isdigit():
        item_id = new_id("msg")
        prefix = '{"method":"item/agentMessage/delta","params":{"threadId":"%s","turnId":"%s","itemId":"%s","delta":"' % (
            thread_id, turn_id, item_id)
        with OUT_LOCK:
            for _ in range(int(words[1])):
                sys.stdout.write(prefix + 'x"}}\n')
            sys.stdout.flush()
        complete_turn(thread_id, turn_id)
        return
    if directive == "stream-forever" and len(words) > 1 and words[1].isdigit() and int(words[1]) > 0:
        item_id = new_id("msg")
        notify("item/started", item_params(thread_id, turn_id, {"type": "agentMessage", "id": item_id, "text": ""}))
        gap = 1.0 / int(words[1])

        def stream():
            while STATE["turn"] == (thread_id, turn_id):
                notify("item/agentMessage/delta",
                       {"threadId": thread_id, "turnId": turn_id, "itemId": item_id, "delta": "x"})
                time.sleep(gap)
        threading.Thread(target=stream, daemon=True).start()
        return
    if directive in ("exit-with-child", "spawn-child"):
        pid_file = words[1] if len(words) > 1 else os.path.join(os.getcwd(), "child.pid")
        child = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        with open(pid_file + ".tmp", "w", encoding="utf-8") as handle:
            handle.write(str(child.pid))
        os.rename(pid_file + ".tmp", pid_file)
        if directive == "spawn-child":
            return
        sys.stdout.flush()
        os._exit(3)
    stream_message(thread_id, turn_id, "Hello from the application-server fixture.")
    complete_turn(thread_id, turn_id)


def handle_request(message):
    method = message.get("method")
    request_id = message.get("id")
    params = message.get("params") or {}
    if method == "initialize":
        reply(request_id, {"userAgent": "fixture_app_server/0.1.0", "platformOs": "linux",
                           "capabilities": {"experimentalApi": True}})
    elif method == "account/read":
        reply(request_id, {"account": {"type": "apiKey"}, "requiresOpenaiAuth": False})
    elif method == "account/rateLimits/read":
        reply(request_id, {"rateLimits": {"limitId": "fixture", "primary": None}})
    elif method == "account/login/start":
        reply(request_id, {"type": "apiKey"})
    elif method == "model/list":
        catalogue = model_catalogue()
        if CATALOGUE_CURSOR is not None:
            catalogue["nextCursor"] = CATALOGUE_CURSOR
        reply(request_id, catalogue)
    elif method == "thread/start":
        thread_id = new_id("thread")
        STATE["threads"][thread_id] = []
        STATE["tools"] = params.get("dynamicTools") or []
        thread = thread_object(thread_id)
        if "--write-rollout" in ARGS:
            with open(thread["path"], "w", encoding="utf-8") as rollout:
                rollout.write(json.dumps({"type": "session_meta", "payload": {"id": thread_id}}) + "\n")
        reply(request_id, {"thread": thread, "model": params.get("model") or "fixture-model"})
    elif method == "thread/resume":
        thread_id = params.get("threadId", "")
        STATE["tools"] = params.get("dynamicTools") or []
        if thread_id.startswith("oversized"):
            padding = "y" * (FRAME_LIMIT + 64)
            write_line('{"id":%d,"result":{"thread":{"id":"%s","turns":[],"padding":"%s"}}}'
                       % (request_id, thread_id, padding))
            return
        if thread_id.startswith("silent"):
            return
        if thread_id.startswith("impostor"):
            reply(request_id, {"thread": thread_object("someone-else")})
            return
        turns = [{"id": "old-turn", "items": [
            {"type": "userMessage", "id": "u1", "content": [{"type": "text", "text": "earlier question"}]},
            {"type": "agentMessage", "id": "a1", "text": "earlier answer"}]}]
        reply(request_id, {"thread": thread_object(thread_id, turns)})
    elif method == "thread/read":
        reply(request_id, {"thread": thread_object(params.get("threadId", ""))})
    elif method == "turn/start":
        thread_id = params.get("threadId", "")
        turn_id = new_id("turn")
        prompt = "".join(part.get("text", "") for part in params.get("input", []) if isinstance(part, dict))
        STATE["turn"] = (thread_id, turn_id)
        if prompt.split()[:1] == ["lose-start-reply"]:
            write_line('{"id":%d,"result":{"turn":{"id":"%s",broken}}}' % (request_id, turn_id))
            notify("turn/started", {"threadId": thread_id, "turn": {"id": turn_id, "status": "inProgress"}})
            return
        reply(request_id, {"turn": {"id": turn_id, "status": "inProgress", "items": []}})
        notify("turn/started", {"threadId": thread_id, "turn": {"id": turn_id, "status": "inProgress"}})
        play_turn(thread_id, turn_id, prompt)
    elif method == "turn/steer":
        reply(request_id, {"turnId": params.get("expectedTurnId")})
    elif method == "turn/interrupt":
        reply(request_id, {})
        thread_id, turn_id = params.get("threadId", ""), params.get("turnId", "")
        complete_turn(thread_id, turn_id, "interrupted")
    else:
        error(request_id, -32601, f"Unknown method {method}")


def main():
    for raw in sys.stdin:
        line = raw.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if LOG_PATH:
            with open(LOG_PATH, "a", encoding="utf-8") as log:
                log.write(json.dumps(message, separators=(",", ":")) + "\n")
        if NEVER_INITIALIZE or not isinstance(message, dict):
            continue
        if "method" in message and "id" in message:
            handle_request(message)
        elif "method" not in message and "id" in message:
            callback = STATE["waiting"].pop(message.get("id"), None)
            if callback:
                callback(message)


if __name__ == "__main__":
    main()
