#!/usr/bin/env python3
"""A scripted Agent Client Protocol provider for the self-test and for the cases no real agent
plays on demand. It reads newline-delimited JSON-RPC on standard input and answers on standard
output. Standard library only.

Usage: fixture_acp_server.py --mode MODE [--no-load] [--initialize JSON] [--log PATH] [acp]

With --no-load the agent does not advertise saved-session loading. With --initialize the answer to
"initialize" is the given JSON value instead of the usual one. With --log the method of every
message received is appended to the file at PATH, one per line. "authenticate" is answered with an
empty result in every mode that answers requests.

Modes:
  kiro          a Kiro-like agent: every prompt is answered with streamed text; Kiro's effort
                extension and its context metadata notification are spoken
  lost-answer   the answer to a prompt is an unreadable frame
  lost-update   during a prompt an unreadable notification arrives; the prompt is answered only
                when the client next changes the model, so the client sees the turn given up first
  oversized     during a prompt a permission request larger than the frame limit arrives; the
                reply it gets is reported as the turn's text
  stream-end    the process exits in the middle of a prompt
  silent        nothing is ever answered
  never-ending  a prompt is never answered, whatever the client sends
  bad-permission  during a prompt two permission requests arrive that the client must refuse: one
                without valid options, one for another session
  flood         a prompt "stream-deltas N" is answered with N one-character message chunks
  claude-flood  speaks Claude Code's stream-JSON wire instead: answers "initialize" and streams a
                user message "stream-deltas N" back as N one-character text deltas and a result
  claude-usage  speaks Claude Code's stream-JSON wire: answers the usage requests from a fixed
                list of answers (one per request, in order; later ones stay unanswered) and
                answers every user message with two rate-limit events and a result
  claude-script speaks Claude Code's stream-JSON wire: a user message whose text is a JSON array
                of frames is answered with those frames as written and, unless the text is a
                JSON object {"frames": [...], "open": true}, a result; a frame {"raw": text} is
                written as the bare text, and a permission request with "pad_input": N gets an
                input member "content" of N letters; a "background_tasks" request is acknowledged and
                reported as the task(s) moving to the background, a "stop_task" request as the
                task stopping. An "interrupt" during an open turn is acknowledged, and the
                interrupted turn's error result follows the next user message, which is
                otherwise ignored. A control response to a permission request is answered with a
                text naming its behavior and whether it kept "updatedInput", then a result. With
                --resume= on the command line it never answers anything.
  claude-deaf   speaks Claude Code's stream-JSON wire and answers only "initialize"
  handshake-only  answers "initialize" and nothing else
  deaf-after-session  answers "initialize" and "session/new" and nothing else
  answer        a prompt whose text is a JSON object {"result": ...} or {"error": ...} gets the text
                chunk "partial" and is then answered with exactly that result or error
  permission    a prompt gets a permission request "perm-1" and then what the prompt text names:
                "wait" (the prompt is answered cancelled when the client cancels), "answer" (the
                prompt is answered at once), "turn-end" (a turn_end update, then the answer) or
                "exit" (the process exits)
  foreign-update  a prompt gets text and a tool call for another session, then its own text and
                the answer
  opencode      an OpenCode-like agent: its session advertises OpenCode's configuration options (a
                model with long names and a session mode); a prompt "permission" gets OpenCode's
                permission request for a file write, with its three options, and is answered with
                the option chosen (or cancelled when the client cancels); any other prompt is
                answered with text
  bridge        a prompt whose text holds a JSON object {"tool", "arguments", "request_id", and
                optionally "state"} makes one exchange with the application's tool bridge named by
                MORVANE_DESKLOOM_ENDPOINT and MORVANE_DESKLOOM_TOKEN; the reply is the reply line,
                then, with "state", " receipt-on-disk=" and what the manager state file read at
                that moment holds for the request id: "applied", "failed", "uncertain" or "none"
  worker        a managed worker over the same bridge: a prompt that is a Deskloom managed
                assignment is worked in one turn whose reply holds each answer on a line: steps
                declared with a plan it has not written yet (refused), then, after it wrote
                plans/worker-plan.md in its working folder with its own file writes, with a
                revision the file does not have (refused), then with the plan as written; both
                steps marked done, and the result submitted at the revision the declaration
                answered; any other prompt is answered with text
"""

import json
import os
import re
import socket
import sys

FRAME_LIMIT = 33_554_432


def send(message):
    sys.stdout.write(json.dumps(message, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def send_raw(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def result(request_id, value):
    send({"jsonrpc": "2.0", "id": request_id, "result": value})


def update(session_id, value):
    send({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": session_id, "update": value}})


def chunk(session_id, text):
    update(session_id, {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}})


def flood_count(text):
    try:
        return int(text.split()[-1])
    except (ValueError, IndexError):
        return 0


def claude_flood():
    for line in sys.stdin:
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if message.get("type") == "control_request":
            send({"type": "control_response", "response": {"subtype": "success",
                                                           "request_id": message.get("request_id"),
                                                           "response": {}}})
        elif message.get("type") == "user":
            blocks = message.get("message", {}).get("content", [])
            count = flood_count(" ".join(block.get("text", "") for block in blocks))
            delta = json.dumps({"type": "stream_event", "parent_tool_use_id": None,
                                "event": {"type": "content_block_delta", "index": 0,
                                          "delta": {"type": "text_delta", "text": "x"}}},
                               separators=(",", ":")) + "\n"
            for start in range(0, count, 1000):
                sys.stdout.write(delta * min(1000, count - start))
            send({"type": "result", "subtype": "success", "is_error": False, "result": ""})


def claude_script():
    tool_use_tasks = {}
    open_turn = False
    interrupted = False
    resumed = any(arg.startswith("--resume=") for arg in sys.argv)
    for line in sys.stdin:
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if resumed:
            continue
        if message.get("type") == "control_response":
            body = message.get("response", {}).get("response", {})
            text = "answer %s %s" % (body.get("behavior"), "with input" if "updatedInput" in body else "bare")
            send({"type": "stream_event", "parent_tool_use_id": None,
                  "event": {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": text}}})
            send({"type": "result", "subtype": "success", "is_error": False, "result": ""})
            open_turn = False
            continue
        if message.get("type") == "control_request":
            request = message.get("request", {})
            send({"type": "control_response", "response": {"subtype": "success",
                                                           "request_id": message.get("request_id"),
                                                           "response": {}}})
            subtype = request.get("subtype")
            if subtype == "interrupt" and open_turn:
                interrupted = True
            if subtype == "background_tasks":
                wanted = request.get("tool_use_id")
                ids = [task for use, task in tool_use_tasks.items() if wanted is None or use == wanted]
                send({"type": "system", "subtype": "background_tasks_changed",
                      "tasks": [{"task_id": task} for task in ids]})
            elif subtype == "stop_task":
                send({"type": "system", "subtype": "task_notification", "task_id": request.get("task_id"),
                      "status": "stopped", "summary": "stopped on request"})
        elif message.get("type") == "user":
            if interrupted:
                send({"type": "result", "subtype": "error_during_execution", "is_error": True, "result": ""})
                interrupted = False
                open_turn = False
                continue
            blocks = message.get("message", {}).get("content", [])
            text = "".join(block.get("text", "") for block in blocks if isinstance(block, dict))
            try:
                script = json.loads(text)
            except ValueError:
                script = []
            open_turn = isinstance(script, dict) and script.get("open") is True
            frames = script.get("frames", []) if isinstance(script, dict) else script
            for frame in frames:
                if frame.get("subtype") == "task_started" and frame.get("tool_use_id"):
                    tool_use_tasks[frame["tool_use_id"]] = frame.get("task_id")
                if "pad_input" in frame:
                    frame["request"]["input"]["content"] = "a" * frame.pop("pad_input")
                if "raw" in frame:
                    send_raw(frame["raw"])
                else:
                    send(frame)
            if not open_turn:
                send({"type": "result", "subtype": "success", "is_error": False, "result": ""})


CONTEXT_ANSWERS = [
    {"totalTokens": 50000, "maxTokens": 200000, "percentage": 25},
    {"totalTokens": 70000, "maxTokens": 200000, "percentage": 120},
    {"totalTokens": 1, "maxTokens": 0, "percentage": 1},
]
PLAN_ANSWERS = [
    {"rate_limits_available": True,
     "rate_limits": {"five_hour": {"utilization": 35.5, "resets_at": "2025-01-01T05:00:00Z"},
                     "seven_day": {"utilization": 10, "resets_at": "not a time"}}},
    {"rate_limits_available": False},
]


def claude_usage():
    context = list(CONTEXT_ANSWERS)
    plan = list(PLAN_ANSWERS)
    for line in sys.stdin:
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if message.get("type") == "control_request":
            subtype = (message.get("request") or {}).get("subtype")
            if subtype in ("get_context_usage", "get_usage"):
                answers = context if subtype == "get_context_usage" else plan
                if not answers:
                    continue
                body = answers.pop(0)
            else:
                body = {}
            send({"type": "control_response", "response": {"subtype": "success",
                                                           "request_id": message.get("request_id"),
                                                           "response": body}})
        elif message.get("type") == "user":
            send({"type": "rate_limit_event", "rate_limit_info": {
                "rateLimitType": "seven_day", "status": "allowed_warning", "utilization": 0.8,
                "resetsAt": 1767225600}})
            send({"type": "rate_limit_event", "rate_limit_info": {"rateLimitType": "overage", "utilization": 2}})
            send({"type": "result", "subtype": "success", "is_error": False, "result": "done"})


def claude_deaf():
    for line in sys.stdin:
        try:
            message = json.loads(line)
        except ValueError:
            continue
        request = message.get("request") or {}
        if message.get("type") == "control_request" and request.get("subtype") == "initialize":
            send({"type": "control_response", "response": {"subtype": "success",
                                                           "request_id": message.get("request_id"),
                                                           "response": {"models": [{"value": "default"}]}}})


def bridge_call(tool, arguments, request_id):
    """One call of the application's tool bridge, as the shell client makes it; the reply line."""
    host, port = os.environ["MORVANE_DESKLOOM_ENDPOINT"].rsplit(":", 1)
    line = json.dumps({"token": os.environ["MORVANE_DESKLOOM_TOKEN"], "request_id": request_id,
                       "tool": tool, "arguments": arguments}) + "\n"
    with socket.create_connection((host, int(port)), timeout=40) as connection:
        connection.sendall(line.encode())
        reply = b""
        while not reply.endswith(b"\n"):
            part = connection.recv(65536)
            if not part:
                break
            reply += part
    return reply.decode().strip()


def bridge_exchange(text):
    """The exchange a prompt of the bridge mode asks for."""
    request = json.loads(text[text.index("{"):])
    answer = bridge_call(request["tool"], request.get("arguments", {}), request["request_id"])
    if "state" in request:
        found = "none"
        try:
            with open(request["state"], encoding="utf-8") as state_file:
                state = json.load(state_file)
            for receipt in state.get("receipts", []):
                if receipt.get("call_id") == request["request_id"]:
                    found = receipt.get("class", "?")
        except (OSError, ValueError):
            found = "unreadable"
        answer += " receipt-on-disk=" + found
    return answer


WORKER_PLAN = "# Worker plan\n\n1. Write the parser\n2. Test it\n"


def work_assignment(session_id, text, cwd):
    """A worker's turn on its assignment: the answers of its reports, a line each."""
    def field(label):
        return int(re.search(label + r": (\d+)", text).group(1))
    task, attempt, revision = field("Task ID"), field("Attempt"), field("Expected task revision")
    steps = [{"label": "Write the parser"}, {"label": "Test it"}]

    def declare(plan):
        return {"operation": "declare_steps", "task_id": task, "attempt": attempt,
                "expected_task_revision": revision, "steps": steps, "implementation_plan": plan}

    def say(answer):
        chunk(session_id, answer + "\n")

    say(bridge_call("deskloom_report", declare({"name": "worker-plan"}), "declare-absent"))
    os.makedirs(os.path.join(cwd, "plans"), exist_ok=True)
    with open(os.path.join(cwd, "plans", "worker-plan.md"), "w", encoding="utf-8") as plan:
        plan.write(WORKER_PLAN)
    say(bridge_call("deskloom_report", declare({"name": "worker-plan", "expected_revision": "0123456789abcdef"}),
                    "declare-stale"))
    declared = bridge_call("deskloom_report", declare({"name": "worker-plan"}), "declare-written")
    say(declared)
    fenced = re.search(r'task_revision\\?":(\d+)', declared)
    current = int(fenced.group(1)) if fenced else revision
    for index in range(len(steps)):
        say(bridge_call("deskloom_report", {"operation": "update_step", "step_index": index, "state": "done"},
                        "step-" + str(index)))
    say(bridge_call("deskloom_report", {"operation": "submit", "task_id": task, "attempt": attempt,
                                        "expected_task_revision": current, "summary": "Parser written and tested"},
                    "submit"))


OPENCODE_OPTIONS = [
    {"id": "model", "name": "Model", "category": "model", "type": "select", "currentValue": "opencode/big-pickle",
     "options": [{"value": "opencode/big-pickle", "name": "OpenCode/Big Pickle"},
                 {"value": "opencode/nemotron-3.5-super-vl-free", "name": "OpenCode/Nemotron 3.5 Super VL Free"}]},
    {"id": "mode", "name": "Session Mode", "category": "mode", "type": "select", "currentValue": "build",
     "options": [{"value": "build", "name": "build",
                  "description": "The default agent. Executes tools based on configured permissions."},
                 {"value": "plan", "name": "plan", "description": "Plan mode. Disallows all edit tools."}]},
]


def main():
    mode = "kiro"
    args = sys.argv[1:]
    if "--mode" in args and args.index("--mode") + 1 < len(args):
        mode = args[args.index("--mode") + 1]
    initialize = None
    if "--initialize" in args and args.index("--initialize") + 1 < len(args):
        initialize = json.loads(args[args.index("--initialize") + 1])
    log = None
    if "--log" in args and args.index("--log") + 1 < len(args):
        log = args[args.index("--log") + 1]
    if mode == "claude-deaf":
        claude_deaf()
        return
    if mode == "claude-flood":
        claude_flood()
        return
    if mode == "claude-usage":
        claude_usage()
        return
    if mode == "claude-script":
        claude_script()
        return
    session_id = "fixture-session-1"
    session_cwd = os.getcwd()
    effort = "medium"
    waiting_prompt = None

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError:
            continue
        method = message.get("method")
        request_id = message.get("id")
        params = message.get("params") or {}
        if log and isinstance(method, str):
            with open(log, "a") as out:
                out.write(method + "\n")
        if method in ("session/new", "session/load") and isinstance(params.get("cwd"), str):
            session_cwd = params["cwd"]
        if mode == "silent":
            continue
        if mode == "handshake-only" and method != "initialize":
            continue
        if mode == "deaf-after-session" and method not in ("initialize", "session/new"):
            continue
        if method == "initialize" and initialize is not None:
            result(request_id, initialize)
        elif method == "initialize":
            result(request_id, {"protocolVersion": 1, "agentCapabilities": {"loadSession": "--no-load" not in sys.argv},
                                "authMethods": []})
        elif method == "authenticate":
            result(request_id, {})
        elif method == "session/new" and mode == "opencode":
            result(request_id, {"sessionId": session_id, "configOptions": OPENCODE_OPTIONS})
        elif method == "session/set_config_option" and mode == "opencode":
            for option in OPENCODE_OPTIONS:
                if option["id"] == params.get("configId"):
                    option["currentValue"] = params.get("value")
            result(request_id, {"configOptions": OPENCODE_OPTIONS})
        elif method == "session/new":
            result(request_id, {
                "sessionId": session_id,
                "models": {"currentModelId": "fixture-small",
                           "availableModels": [{"modelId": "fixture-small", "name": "Fixture small"},
                                               {"modelId": "fixture-large", "name": "Fixture large"}]},
            })
        elif method == "session/load":
            meta = params.get("_meta") or {}
            named = meta.get("_kiro.dev/session_file", "no file")
            update(params.get("sessionId"), {"sessionUpdate": "user_message_chunk",
                                             "content": {"type": "text", "text": "loaded " + named}})
            update(params.get("sessionId"), {"sessionUpdate": "agent_message_chunk",
                                             "content": {"type": "text", "text": "saved answer"}})
            result(request_id, {})
        elif method == "session/set_model":
            if mode == "lost-update" and waiting_prompt is not None:
                result(waiting_prompt, {"stopReason": "cancelled"})
                waiting_prompt = None
            result(request_id, {})
        elif method == "_kiro.dev/commands/options":
            result(request_id, {"options": [{"value": "low"}, {"value": "medium"}, {"value": "high"}]})
        elif method == "_kiro.dev/commands/execute":
            effort = params.get("command", {}).get("args", {}).get("value", effort)
            result(request_id, {"success": True})
        elif method == "session/prompt":
            if mode == "bridge":
                text = "".join(block.get("text", "") for block in params.get("prompt", []) if isinstance(block, dict))
                try:
                    chunk(session_id, bridge_exchange(text))
                except (OSError, ValueError, KeyError) as failure:
                    chunk(session_id, "bridge failure: " + str(failure))
                result(request_id, {"stopReason": "end_turn"})
            elif mode == "worker":
                text = "".join(block.get("text", "") for block in params.get("prompt", []) if isinstance(block, dict))
                if "Deskloom managed assignment" in text:
                    try:
                        work_assignment(session_id, text, session_cwd)
                    except (OSError, ValueError, AttributeError) as failure:
                        chunk(session_id, "worker failure: " + str(failure))
                else:
                    chunk(session_id, "Fixture reply")
                result(request_id, {"stopReason": "end_turn"})
            elif mode == "answer":
                answer = json.loads("".join(block.get("text", "") for block in params.get("prompt", [])))
                chunk(session_id, "partial")
                send(dict({"jsonrpc": "2.0", "id": request_id}, **answer))
            elif mode == "kiro":
                chunk(session_id, "Fixture reply")
                send({"jsonrpc": "2.0", "method": "_kiro.dev/metadata",
                      "params": {"sessionId": session_id, "contextUsagePercentage": 37.5,
                                 "meteringUsage": [{"unit": "credit", "value": 0.25},
                                                   {"unit": "credit", "value": 0.5},
                                                   {"unit": "token", "value": 9}]}})
                result(request_id, {"stopReason": "end_turn"})
            elif mode == "lost-answer":
                chunk(session_id, "partial")
                send_raw('{"jsonrpc":"2.0","id":%d,"result":{"stopReason": end_turn}}' % request_id)
            elif mode == "lost-update":
                chunk(session_id, "partial")
                send_raw('{"jsonrpc":"2.0","method":"session/upd\\q')
                waiting_prompt = request_id
            elif mode == "oversized":
                padding = "x" * (FRAME_LIMIT + 16)
                send_raw('{"jsonrpc":"2.0","id":"big-1","method":"session/request_permission","params":{"pad":"%s"}}'
                         % padding)
                waiting_prompt = request_id
            elif mode == "stream-end":
                chunk(session_id, "partial")
                sys.stdout.flush()
                return
            elif mode == "never-ending":
                waiting_prompt = request_id
            elif mode == "bad-permission":
                send({"jsonrpc": "2.0", "id": "p-1", "method": "session/request_permission",
                      "params": {"sessionId": session_id, "toolCall": {"title": "No options"},
                                 "options": [{"optionId": "x"}]}})
                send({"jsonrpc": "2.0", "id": 77, "method": "session/request_permission",
                      "params": {"sessionId": "another-session", "toolCall": {"title": "Elsewhere"},
                                 "options": [{"optionId": "y", "name": "Yes", "kind": "allow_once"}]}})
                result(request_id, {"stopReason": "end_turn"})
            elif mode == "permission":
                ending = " ".join(block.get("text", "") for block in params.get("prompt", []))
                send({"jsonrpc": "2.0", "id": "perm-1", "method": "session/request_permission",
                      "params": {"sessionId": session_id, "toolCall": {"title": "Write a file"},
                                 "options": [{"optionId": "yes", "name": "Yes", "kind": "allow_once"}]}})
                if ending == "answer":
                    result(request_id, {"stopReason": "end_turn"})
                elif ending == "turn-end":
                    update(session_id, {"sessionUpdate": "turn_end"})
                    result(request_id, {"stopReason": "end_turn"})
                elif ending == "exit":
                    return
                else:
                    waiting_prompt = request_id
            elif mode == "opencode":
                text = "".join(block.get("text", "") for block in params.get("prompt", []) if isinstance(block, dict))
                if text.startswith("permission"):
                    send({"jsonrpc": "2.0", "id": "opencode-perm-1", "method": "session/request_permission",
                          "params": {"sessionId": session_id,
                                     "toolCall": {"toolCallId": "call-write-1", "status": "pending", "kind": "edit",
                                                  "title": "Write src/release-notes.md",
                                                  "locations": [{"path": "src/release-notes.md"}]},
                                     "options": [{"optionId": "once", "kind": "allow_once", "name": "Allow once"},
                                                 {"optionId": "always", "kind": "allow_always", "name": "Always allow"},
                                                 {"optionId": "reject", "kind": "reject_once", "name": "Reject"}]}})
                    waiting_prompt = request_id
                else:
                    chunk(session_id, "Fixture reply")
                    result(request_id, {"stopReason": "end_turn"})
            elif mode == "foreign-update":
                chunk("another-session", "foreign text")
                update("another-session", {"sessionUpdate": "tool_call", "toolCallId": "foreign-tool",
                                           "title": "Foreign tool"})
                chunk(session_id, "own text")
                result(request_id, {"stopReason": "end_turn"})
            elif mode == "flood":
                text = " ".join(block.get("text", "") for block in params.get("prompt", []))
                chunk_line = json.dumps({"jsonrpc": "2.0", "method": "session/update", "params": {
                    "sessionId": session_id, "update": {"sessionUpdate": "agent_message_chunk", "messageId": "m",
                                                        "content": {"type": "text", "text": "x"}}}},
                    separators=(",", ":")) + "\n"
                count = flood_count(text)
                for start in range(0, count, 1000):
                    sys.stdout.write(chunk_line * min(1000, count - start))
                result(request_id, {"stopReason": "end_turn"})
        elif method == "session/cancel":
            if mode in ("permission", "opencode") and waiting_prompt is not None:
                result(waiting_prompt, {"stopReason": "cancelled"})
                waiting_prompt = None
        elif request_id == "big-1" and mode == "oversized" and waiting_prompt is not None:
            outcome = message.get("result", {}).get("outcome", {}).get("outcome", "none")
            chunk(session_id, "permission " + outcome)
            result(waiting_prompt, {"stopReason": "end_turn"})
            waiting_prompt = None
        elif request_id == "opencode-perm-1" and mode == "opencode" and waiting_prompt is not None:
            outcome = message.get("result", {}).get("outcome", {})
            chunk(session_id, "permission " + str(outcome.get("optionId", outcome.get("outcome", "none"))))
            result(waiting_prompt, {"stopReason": "end_turn"})
            waiting_prompt = None
        elif request_id is not None and method is not None:
            send({"jsonrpc": "2.0", "id": request_id, "error": {"code": -32601, "message": "Method not found"}})


if __name__ == "__main__":
    main()
