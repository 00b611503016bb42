#!/usr/bin/python3 -S
"""A stand-in for the intelligence program, speaking its two forms.

"serve": the line protocol. Each request line is appended to $FAKE_INTELLIGENCE_LOG (when set).
A request's payload may steer the answer (tests of the line client send such payloads):
  "lines": raw lines to write, "{id}" replaced by the request's id (default: a success reply)
  "hold": keep the lines until a request with "release" comes, which writes its own lines first
  "delay": seconds to wait before writing
  "invalid_utf8": write a line that is not UTF-8
  "stderr_bytes": write that many bytes to standard error first, in lines of 64
  "exit": end with that status instead of answering
  "close_stdin": close standard input before answering, and stay alive
  "stop_reading": after answering, stay alive without reading
Without those, "draft" streams two token lines for its streamId and answers a reply, and "triage"
answers a briefing of the conversations it was given. A draft's "instruction" of the form
"result:JSON" makes the answer that JSON value.

One-shot (the action name as the single argument): the input document on standard input,
recorded in $FAKE_INTELLIGENCE_LOG. $FAKE_INTELLIGENCE_OUTPUT, $FAKE_INTELLIGENCE_STDERR and
$FAKE_INTELLIGENCE_EXIT replace the output, the error output and the exit status; with
$FAKE_INTELLIGENCE_ANSWER_FIRST the answer is written before the input is read;
$FAKE_INTELLIGENCE_DELAY (seconds) makes it wait first.
"""
import json
import os
import sys
import time


def log(text):
    path = os.environ.get("FAKE_INTELLIGENCE_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(text + "\n")


def draft_answer(payload):
    conversation = payload.get("conversation", {})
    instruction = payload.get("instruction", "")
    if instruction.startswith("result:"):
        return json.loads(instruction[len("result:"):])
    return {"conversationId": conversation.get("conversationId", ""),
            "platform": conversation.get("platform", ""),
            "reply": "Hello " + conversation.get("name", "")}


def triage_answer(payload):
    conversations = payload.get("conversations", [])
    return {"headline": "%d conversations" % len(conversations),
            "attentionCount": len(conversations),
            "actionItems": ["reply"],
            "triaged": [{"conversationId": c.get("conversationId", ""),
                         "platform": c.get("platform", ""), "priority": "high",
                         "summary": c.get("name", ""), "suggestedAction": "reply"}
                        for c in conversations]}


def write(text):
    sys.stdout.buffer.write(text)
    sys.stdout.buffer.flush()


def serve():
    held = []
    stdin = sys.stdin.buffer
    while True:
        raw = stdin.readline()
        if not raw:
            return 0
        log(raw.decode("utf-8", "replace").rstrip("\n"))
        request = json.loads(raw)
        rid = request["id"]
        payload = request.get("payload")
        steer = payload if isinstance(payload, dict) else {}
        if steer.get("stderr_bytes"):
            sys.stderr.buffer.write((b"e" * 63 + b"\n") * (int(steer["stderr_bytes"]) // 64))
            sys.stderr.buffer.flush()
        if "exit" in steer:
            return int(steer["exit"])
        if steer.get("delay"):
            time.sleep(float(steer["delay"]))
        if steer.get("invalid_utf8"):
            write(b'{"id": \xff\xfe}\n')
            continue
        if "lines" in steer:
            out = [line.replace("{id}", str(rid)) for line in steer["lines"]]
        elif request.get("action") == "draft":
            answer = draft_answer(steer)
            stream = request.get("streamId")
            out = []
            if stream is not None and isinstance(answer, dict) and "reply" in answer:
                text = answer["reply"]
                out = [json.dumps({"type": "token", "streamId": stream, "value": text[:i]})
                       for i in (len(text) // 2, len(text))]
            out.append(json.dumps({"id": rid, "ok": True, "result": answer}))
        elif request.get("action") == "triage":
            out = [json.dumps({"id": rid, "ok": True, "result": triage_answer(steer)})]
        else:
            out = [json.dumps({"id": rid, "ok": True, "result": payload})]
        if steer.get("hold"):
            held.append(out)
            continue
        text = "".join(line + "\n" for line in out)
        if steer.get("release"):
            text += "".join(line + "\n" for lines in reversed(held) for line in lines)
            held = []
        # Standard input is closed before the answer goes out, so the client's next write, made
        # after it read the answer, finds no reader.
        if steer.get("close_stdin"):
            os.close(0)
        write(text.encode("utf-8"))
        if steer.get("close_stdin") or steer.get("stop_reading"):
            time.sleep(60)
            return 0


def one_shot(action):
    time.sleep(float(os.environ.get("FAKE_INTELLIGENCE_DELAY", "0")))
    answer_first = bool(os.environ.get("FAKE_INTELLIGENCE_ANSWER_FIRST"))
    output = os.environ.get("FAKE_INTELLIGENCE_OUTPUT")
    if answer_first:
        write((output or "{}").encode("utf-8"))
        sys.stdout.close()
    data = sys.stdin.buffer.read().decode("utf-8")
    log(data)
    if output is None:
        payload = json.loads(data)
        if action == "draft":
            output = json.dumps(draft_answer(payload))
        elif action == "triage":
            output = json.dumps(triage_answer(payload))
        else:
            output = json.dumps({"candidateId": payload["candidates"][0]["id"],
                                 "confidence": 90, "reason": "same name"})
    sys.stderr.write(os.environ.get("FAKE_INTELLIGENCE_STDERR", ""))
    if not answer_first:
        write(output.encode("utf-8"))
    return int(os.environ.get("FAKE_INTELLIGENCE_EXIT", "0"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(64)
    sys.exit(serve() if sys.argv[1] == "serve" else one_shot(sys.argv[1]))
