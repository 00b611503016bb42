#!/usr/bin/env node
// A fake WhatsApp bridge for tests, speaking the bridge's line protocol. A test installs a copy
// of this file where the application looks for the bridge and writes its scenario beside it, as
// "<this file>.scenario.json":
//
//   "stderrBytes": N       write N bytes of lines to standard error before anything else
//   "start": [frames]      print these lines at start (objects as compact JSON, texts as they are,
//                          {"rawHex": "c3ff"} as those bytes); {"raw": "text", "times": N} writes
//                          the text N times (1 when not given) with no line feed, a mebibyte at a
//                          time
//   "replies": {action: {"ok", "result", "error", "frames": [...], "delayMs"}}
//                          answer a request of that action: print its "frames", then the reply
//                          with the request's id ("delayMs" after the request came, when given);
//                          an action without an entry gets no answer
//   "ignoreTerm": true     survive SIGTERM (only SIGKILL ends it)
//   "closeStdout": true    close standard output after the start frames, and go on running
//   "readerChild": true    leave standard input to a child process of its own, which records the
//                          requests and answers nothing: they are recorded even when the bridge
//                          is killed before it could read them (the child ends with the input)
//   "lastWithoutNewline": true
//                          print the last start frame without its line feed
//   "exitAfterStart": true exit right after the start frames
//   "stream": {"conversationId", "everyMs"}
//                          after the start frames, print a message frame of that conversation
//                          every "everyMs" (ids "s1", "s2", …) until ended; "conversationIds":
//                          [ids] in place of "conversationId" takes them in turn, and "everyMs"
//                          as a list of intervals takes those in turn
//
// Everything it sees goes to "<this file>.record.jsonl", one object a line: {"event": "start",
// "argv", "waDir", "pid"}, {"event": "printed"} once the start frames are written,
// {"event": "streamed", "id"} for each streamed message, {"event": "request", "request"},
// {"event": "stdin-closed"}, and {"event": "reader", "pid"} when the reader child has started.
'use strict';
const fs = require('fs');
const readline = require('readline');

const self = __filename;
const scenarioPath = self + '.scenario.json';
const recordPath = self + '.record.jsonl';
const scenario = fs.existsSync(scenarioPath) ? JSON.parse(fs.readFileSync(scenarioPath, 'utf8')) : {};

function record(entry) {
  fs.appendFileSync(recordPath, JSON.stringify(entry) + '\n');
}

// Writes go straight to the descriptor, so an exit right after a line loses none of it.
function writeAll(bytes) {
  let done = 0;
  while (done < bytes.length) {
    try {
      done += fs.writeSync(1, bytes, done);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}

function print(line, end = '\n') {
  if (line !== null && typeof line === 'object' && typeof line.raw === 'string') {
    const perWrite = Math.max(1, Math.floor((1 << 20) / Math.max(1, line.raw.length)));
    for (let left = line.times ?? 1; left > 0; left -= perWrite)
      writeAll(Buffer.from(line.raw.repeat(Math.min(left, perWrite))));
    return;
  }
  if (line !== null && typeof line === 'object' && typeof line.rawHex === 'string') {
    writeAll(Buffer.concat([Buffer.from(line.rawHex, 'hex'), Buffer.from(end)]));
    return;
  }
  writeAll(Buffer.from((typeof line === 'string' ? line : JSON.stringify(line)) + end));
}

if (process.argv[2] === '--reader') {
  record({ event: 'reader', pid: process.pid });
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (text) => record({ event: 'request', request: JSON.parse(text) }));
  lines.on('close', () => process.exit(0));
  return;
}

if (scenario.ignoreTerm) {
  process.on('SIGTERM', () => record({ event: 'sigterm-ignored' }));
  setInterval(() => {}, 1 << 30);  // stays up with its input closed too
}

record({ event: 'start', argv: process.argv, waDir: process.env.ZOMET_WA_DIR ?? null, pid: process.pid });

if (scenario.stderrBytes) {
  const line = 'x'.repeat(1023) + '\n';
  let left = scenario.stderrBytes;
  while (left > 0) {
    const chunk = line.slice(0, Math.min(left, line.length));
    fs.writeSync(2, chunk);  // blocks while nobody drains the pipe
    left -= chunk.length;
  }
}
const start = scenario.start ?? [];
start.forEach((frame, i) =>
  print(frame, scenario.lastWithoutNewline && i === start.length - 1 ? '' : '\n'));
record({ event: 'printed' });
if (scenario.exitAfterStart) process.exit(0);
if (scenario.stream) {
  const conversations = scenario.stream.conversationIds ?? [scenario.stream.conversationId];
  const intervals = [].concat(scenario.stream.everyMs);
  let n = 0;
  const next = () => setTimeout(() => {
    const id = 's' + ++n;
    print({
      type: 'message',
      data: { conversationId: conversations[(n - 1) % conversations.length], id, text: id,
              timestamp: new Date().toISOString() },
    });
    record({ event: 'streamed', id });
    next();
  }, intervals[n % intervals.length]);
  next();
}
if (scenario.closeStdout) {
  fs.closeSync(1);
  setInterval(() => {}, 1 << 30);
}

if (scenario.readerChild) {
  require('child_process').spawn(process.execPath, [self, '--reader'],
                                 { stdio: ['inherit', 'ignore', 'ignore'] });
  setInterval(() => {}, 1 << 30);
  return;
}

const input = readline.createInterface({ input: process.stdin });
input.on('line', (text) => {
  let request;
  try {
    request = JSON.parse(text);
  } catch {
    record({ event: 'unreadable', text });
    return;
  }
  record({ event: 'request', request });
  const reply = (scenario.replies ?? {})[request.action];
  if (!reply) return;
  const respond = () => {
    for (const frame of reply.frames ?? []) print(frame);
    const answer = { id: request.id, ok: reply.ok ?? true };
    if ('result' in reply) answer.result = reply.result;
    if ('error' in reply) answer.error = reply.error;
    print(answer);
  };
  if (reply.delayMs) setTimeout(respond, reply.delayMs);
  else respond();
});
input.on('close', () => {
  record({ event: 'stdin-closed' });
  if (!scenario.ignoreTerm) process.exit(0);
});
