#!/usr/bin/python3
"""The offline demonstration's provider: a real process that speaks Codex's application-server
protocol, or with "--acp" the Agent Client Protocol, over newline-delimited JSON-RPC on standard
input and output, and answers every prompt with a scripted reply written for the agent.

Usage: fixture_promo_provider.py NAME [--acp] [anything the conversation appends]

The reply depends only on the agent's name, its role (taken from the demonstration's cast) and
the prompt: within 2 to 6 seconds it streams, at a readable pace, a plan, then a command with its
output or a file change where the role calls for one, then a closing message, and ends the turn.
No model, no network, standard library only. An interrupt (Codex) or a cancel (ACP) ends the
running turn at once.
"""

import json
import os
import sys
import threading
import time
import zlib

ARGS = sys.argv[1:]
ACP = "--acp" in ARGS
NAME = next((arg for arg in ARGS if not arg.startswith("-")), "Agent")

CAST = {
    "Astra": "orchestrator", "Atlas": "planner", "Forge": "builder", "Prism": "reviewer",
    "Scout": "explorer", "Lens": "explorer", "Lyra": "orchestrator", "Nova": "builder",
    "Sage": "orchestrator", "Iris": "orchestrator", "Vega": "explorer", "Orbit": "reviewer",
}
ROLE = CAST.get(NAME, "assistant")

OUT_LOCK = threading.Lock()


def send(message):
    with OUT_LOCK:
        sys.stdout.write(json.dumps(message, separators=(",", ":")) + "\n")
        sys.stdout.flush()


def reply(request_id, result):
    send({"jsonrpc": "2.0", "id": request_id, "result": result})


def refuse(request_id, method):
    send({"jsonrpc": "2.0", "id": request_id, "error": {"code": -32601, "message": f"Method not found: {method}"}})


def notify(method, params):
    send({"jsonrpc": "2.0", "method": method, "params": params})


# --- what each role says -------------------------------------------------------------------

def scripted_reply(prompt, turn):
    """The turn's parts: (plan steps, a tool or None, the closing message)."""
    topic = " ".join(prompt.split()[:12]) or "the next step"
    if ROLE == "orchestrator":
        plan = ["Read the brief and the current workspace", "Bring in the right specialists",
                "Keep the work moving between rooms"]
        text = (f"{NAME} here, orchestrating. I have split \"{topic}\" into a planning pass, an "
                "implementation stream and an independent review. Atlas takes the plan, Forge builds, "
                "Prism reviews; I will keep the routes between them open and report back when the "
                "review is in.")
        return plan, None, text
    if ROLE == "planner":
        plan = ["Outline the sections of the launch page", "Name the components and their data",
                "List the checks the review will expect"]
        text = (f"{NAME}, planner. The plan is ready:\n\n1. Hero with the product promise and one call "
                "to action.\n2. Feature grid fed from a small content file.\n3. Signup form with "
                "inline validation.\n4. Focused checks for layout and the form.\n\nHanding it to "
                "the builder next.")
        return plan, None, text
    if ROLE == "builder":
        plan = ["Create the landing page component", "Wire the signup form", "Run the focused checks"]
        diff = ("@@ -0,0 +1,12 @@\n+export function LaunchPage() {\n+  return (\n+    <main className=\"launch\">\n"
                "+      <Hero title=\"Ship with your whole team of agents\" />\n+      <FeatureGrid items={features} />\n"
                "+      <SignupForm onSubmit={requestAccess} />\n+    </main>\n+  );\n+}\n")
        tool = {"kind": "edit", "path": "src/launch/LaunchPage.tsx", "diff": diff,
                "old": "", "new": diff.replace("+", "")}
        text = (f"{NAME}, builder. I added src/launch/LaunchPage.tsx with the hero, the feature grid "
                "and the signup form, wired to the existing request-access call. The layout is "
                "responsive down to 360 px and every control has a label. Ready for review.")
        return plan, tool, text
    if ROLE == "reviewer":
        plan = ["Read the plan", "Compare the change against it", "Write the review"]
        output = (" src/launch/LaunchPage.tsx   | 12 ++++++++++++\n src/launch/SignupForm.tsx   | 31 "
                  "+++++++++++++++++++++++++++++++\n 2 files changed, 43 insertions(+)\n")
        tool = {"kind": "execute", "command": "git diff --stat", "output": output}
        text = (f"{NAME}, reviewer. The change follows the plan: hero, feature grid and signup form are "
                "in place and the form validates inline. One note: give the call to action a visible "
                "focus ring. Otherwise approved.")
        return plan, tool, text
    if ROLE == "explorer":
        plan = ["Search the workspace", "Collect the relevant files"]
        output = ("src/launch/SignupForm.tsx:14:  const requestAccess = useRequestAccess();\n"
                  "src/api/access.ts:3:export async function requestAccess(email: string) {\n"
                  "docs/launch.md:22:The signup flow sends one request and shows a confirmation.\n")
        tool = {"kind": "execute", "command": "rg -n \"requestAccess\" src docs", "output": output}
        text = (f"{NAME}, explorer. The signup flow goes through src/api/access.ts; the form and the "
                "launch notes already agree on one request and a confirmation, so the next task can "
                "reuse both without new endpoints.")
        return plan, tool, text
    text = f"{NAME} received: {topic}. Turn {turn} is done."
    return [], None, text


def timeline(prompt, turn):
    """Seconds from the turn's start to its end: deterministic, between 2 and 6."""
    seed = zlib.crc32(f"{NAME}|{ROLE}|{turn}|{prompt}".encode("utf-8"))
    return 2.4 + (seed % 2800) / 1000.0


def pieces(text, size=4):
    words = text.split(" ")
    return [" ".join(words[i:i + size]) + (" " if i + size < len(words) else "") for i in range(0, len(words), size)]


class Turn:
    """One reply played on its own thread; `cancel` ends it early."""

    def __init__(self, prompt, number, road):
        self.prompt = prompt
        self.number = number
        self.road = road
        self.cancel = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def wait_until(self, start, at):
        delay = start + at - time.monotonic()
        return not self.cancel.wait(delay) if delay > 0 else not self.cancel.is_set()

    def run(self):
        start = time.monotonic()
        end = timeline(self.prompt, self.number)
        plan, tool, text = scripted_reply(self.prompt, self.number)
        if plan:
            if not self.wait_until(start, 0.3):
                return
            self.road.plan(plan)
        message_from = 0.5
        if tool:
            if not self.wait_until(start, 0.6):
                return
            self.road.tool_started(tool)
            if tool["kind"] == "execute":
                for index, output_line in enumerate(tool["output"].splitlines(keepends=True)):
                    if not self.wait_until(start, 0.9 + 0.25 * index):
                        return
                    self.road.tool_output(tool, output_line)
            if not self.wait_until(start, 1.7):
                return
            self.road.tool_completed(tool)
            message_from = 1.9
        parts = pieces(text)
        step = (end - 0.15 - message_from) / max(len(parts), 1)
        self.road.message_started()
        for index, part in enumerate(parts):
            if not self.wait_until(start, message_from + step * index):
                return
            self.road.message_delta(part)
        if not self.wait_until(start, end):
            return
        self.road.message_completed(text)
        self.road.finished()


class Road:
    """What a turn says, in one protocol's words; the turn ends exactly once, whether it ran to
    its end or was interrupted."""

    def __init__(self):
        self.done = threading.Lock()
        self.ended = False

    def finished(self, reason=None):
        with self.done:
            if self.ended:
                return
            self.ended = True
        self.end(reason)


# --- Codex's application server --------------------------------------------------------------

class CodexRoad(Road):
    def __init__(self, thread_id, turn_id):
        super().__init__()
        self.thread_id = thread_id
        self.turn_id = turn_id
        self.message_id = f"msg-{turn_id}"
        self.tool_id = f"tool-{turn_id}"

    def base(self):
        return {"threadId": self.thread_id, "turnId": self.turn_id}

    def item(self, item):
        return dict(self.base(), item=item, startedAtMs=int(time.time() * 1000))

    def plan(self, steps):
        notify("turn/plan/updated", dict(self.base(), explanation=None, plan=[
            {"step": step, "status": "completed" if index == 0 else "inProgress" if index == 1 else "pending"}
            for index, step in enumerate(steps)]))

    def tool_item(self, tool, status, output=None):
        if tool["kind"] == "execute":
            item = {"type": "commandExecution", "id": self.tool_id, "command": tool["command"], "cwd": ".",
                    "status": status, "commandActions": []}
            if output is not None:
                item.update(aggregatedOutput=output, exitCode=0)
            return item
        return {"type": "fileChange", "id": self.tool_id, "status": status,
                "changes": [{"path": tool["path"], "kind": {"type": "add"}, "diff": tool["diff"]}]}

    def tool_started(self, tool):
        notify("item/started", self.item(self.tool_item(tool, "inProgress")))

    def tool_output(self, tool, text):
        notify("item/commandExecution/outputDelta", dict(self.base(), itemId=self.tool_id, delta=text))

    def tool_completed(self, tool):
        notify("item/completed", self.item(self.tool_item(tool, "completed", tool.get("output"))))

    def message_started(self):
        notify("item/started", self.item({"type": "agentMessage", "id": self.message_id, "text": ""}))

    def message_delta(self, text):
        notify("item/agentMessage/delta", dict(self.base(), itemId=self.message_id, delta=text))

    def message_completed(self, text):
        notify("item/completed", self.item({"type": "agentMessage", "id": self.message_id, "text": text}))

    def end(self, status):
        CODEX["turn"] = None
        notify("turn/completed", {"threadId": self.thread_id,
                                  "turn": {"id": self.turn_id, "status": status or "completed", "items": [], "error": None}})


CODEX = {"threads": 0, "turns": 0, "turn": None}


def codex_thread(thread_id):
    path = os.path.join(os.getcwd(), f"rollout-promo-{thread_id}.jsonl")
    return {"id": thread_id, "path": path, "model": "promo-model", "reasoningEffort": "medium", "turns": []}


def codex_request(message):
    method = message.get("method")
    request_id = message.get("id")
    params = message.get("params") or {}
    if method == "initialize":
        reply(request_id, {"userAgent": "promo_provider/1.0.0", "platformOs": "linux",
                           "capabilities": {"experimentalApi": True}})
    elif method == "account/read":
        reply(request_id, {"account": {"type": "apiKey"}, "requiresOpenaiAuth": False})
    elif method == "account/rateLimits/read":
        reply(request_id, {"rateLimits": {"limitId": "promo", "primary": None}})
    elif method == "model/list":
        reply(request_id, {"data": [{"id": "promo-model", "model": "promo-model", "displayName": "Promo model",
                                     "isDefault": True, "defaultReasoningEffort": "medium",
                                     "supportedReasoningEfforts": [{"reasoningEffort": "medium"}]}],
                           "nextCursor": None})
    elif method in ("thread/start", "thread/resume", "thread/read"):
        CODEX["threads"] += 1
        thread_id = params.get("threadId") or f"promo-thread-{CODEX['threads']}"
        reply(request_id, {"thread": codex_thread(thread_id), "model": "promo-model"})
    elif method == "turn/start":
        CODEX["turns"] += 1
        thread_id = params.get("threadId", "")
        turn_id = f"promo-turn-{CODEX['turns']}"
        prompt = "".join(part.get("text", "") for part in params.get("input", []) if isinstance(part, dict))
        reply(request_id, {"turn": {"id": turn_id, "status": "inProgress", "items": []}})
        notify("turn/started", {"threadId": thread_id, "turn": {"id": turn_id, "status": "inProgress"}})
        turn = Turn(prompt, CODEX["turns"], CodexRoad(thread_id, turn_id))
        CODEX["turn"] = turn
        turn.thread.start()
    elif method == "turn/steer":
        reply(request_id, {"turnId": params.get("expectedTurnId")})
    elif method == "turn/interrupt":
        reply(request_id, {})
        turn = CODEX["turn"]
        if turn:
            turn.cancel.set()
            turn.road.finished("interrupted")
    else:
        refuse(request_id, method)


# --- the Agent Client Protocol ----------------------------------------------------------------

SESSION_ID = f"promo-{NAME.lower()}-1"


class AcpRoad(Road):
    def __init__(self, request_id, number):
        super().__init__()
        self.request_id = request_id
        self.tool_id = f"tool-{number}"
        self.message_id = f"msg-{number}"

    def update(self, value):
        notify("session/update", {"sessionId": SESSION_ID, "update": value})

    def plan(self, steps):
        self.update({"sessionUpdate": "plan", "entries": [
            {"content": step, "priority": "medium",
             "status": "completed" if index == 0 else "in_progress" if index == 1 else "pending"}
            for index, step in enumerate(steps)]})

    def tool_started(self, tool):
        if tool["kind"] == "execute":
            self.update({"sessionUpdate": "tool_call", "toolCallId": self.tool_id, "title": tool["command"],
                         "kind": "execute", "status": "in_progress", "rawInput": {"command": tool["command"]}})
        else:
            self.update({"sessionUpdate": "tool_call", "toolCallId": self.tool_id, "title": "Edit " + tool["path"],
                         "kind": "edit", "status": "in_progress", "locations": [{"path": tool["path"]}]})

    def tool_output(self, tool, text):
        self.update({"sessionUpdate": "tool_call_update", "toolCallId": self.tool_id, "status": "in_progress",
                     "content": [{"type": "content", "content": {"type": "text", "text": text}}]})

    def tool_completed(self, tool):
        if tool["kind"] == "execute":
            content = [{"type": "content", "content": {"type": "text", "text": tool["output"]}}]
        else:
            content = [{"type": "diff", "path": tool["path"], "oldText": tool["old"], "newText": tool["new"]}]
        self.update({"sessionUpdate": "tool_call_update", "toolCallId": self.tool_id, "status": "completed",
                     "content": content})

    def message_started(self):
        pass

    def message_delta(self, text):
        self.update({"sessionUpdate": "agent_message_chunk", "messageId": self.message_id,
                     "content": {"type": "text", "text": text}})

    def message_completed(self, text):
        pass

    def end(self, reason):
        reply(self.request_id, {"stopReason": reason or "end_turn"})


ACP_STATE = {"turns": 0, "turn": None}


def acp_request(message):
    method = message.get("method")
    request_id = message.get("id")
    params = message.get("params") or {}
    if method == "initialize":
        reply(request_id, {"protocolVersion": 1, "authMethods": [],
                           "agentCapabilities": {"loadSession": False,
                                                 "promptCapabilities": {"image": False, "embeddedContext": True}}})
    elif method == "authenticate":
        reply(request_id, {})
    elif method == "session/new":
        reply(request_id, {"sessionId": SESSION_ID,
                           "models": {"currentModelId": "promo-model",
                                      "availableModels": [{"modelId": "promo-model", "name": "Promo model"}]}})
    elif method in ("session/set_model", "session/set_mode", "session/set_config_option"):
        reply(request_id, {})
    elif method == "_kiro.dev/commands/options":
        reply(request_id, {"options": [{"value": "medium"}]})
    elif method == "_kiro.dev/commands/execute":
        reply(request_id, {"success": True})
    elif method == "session/prompt":
        ACP_STATE["turns"] += 1
        prompt = "".join(block.get("text", "") for block in params.get("prompt", []) if isinstance(block, dict))
        turn = Turn(prompt, ACP_STATE["turns"], AcpRoad(request_id, ACP_STATE["turns"]))
        ACP_STATE["turn"] = turn
        turn.thread.start()
    else:
        refuse(request_id, method)


def acp_notification(message):
    if message.get("method") == "session/cancel" and ACP_STATE["turn"]:
        ACP_STATE["turn"].cancel.set()
        ACP_STATE["turn"].road.finished("cancelled")


def main():
    for raw in sys.stdin:
        line = raw.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError:
            continue
        if not isinstance(message, dict) or "method" not in message:
            continue
        if "id" in message:
            (acp_request if ACP else codex_request)(message)
        elif ACP:
            acp_notification(message)


if __name__ == "__main__":
    main()
