// Connects to the native host, says hello, sends one snapshot once the hello is acknowledged,
// reports every frame back to the host's activity log so the test can see what arrived here (a
// send by its sizes, not its text), and answers every send it is given as sent.
const profile = {id: "Default", name: "Test Person"};
const port = chrome.runtime.connectNative("com.zomet.bridge");

const snapshot = {
  type: "data",
  _profile: profile,
  version: "0.0.1",
  platforms: {
    slack: {
      accounts: [{id: "T1:U1", username: "tester", displayName: "Tester", platformUserId: "U1"}],
      conversations: [{
        conversationId: "C-browser",
        accountId: "T1:U1",
        name: "browser-test",
        messages: [
          {id: "b1", senderId: "U2", senderName: "Ada", text: "from the browser",
           timestamp: "2024-05-01T10:00:00Z"},
        ],
      }],
    },
  },
};

// What the activity log is told of a frame: a send without its text, which may be close to the
// most a frame holds, but with the sizes it arrived in.
function seen(reply) {
  if (reply.type !== "send_message") return reply;
  const {text, ...rest} = reply;
  return {...rest, textBytes: new TextEncoder().encode(text).length,
          frameBytes: new TextEncoder().encode(JSON.stringify(reply)).length};
}

port.onMessage.addListener((reply) => {
  port.postMessage({type: "activity", action: "test:reply", reply: seen(reply), _profile: profile});
  if (reply.type === "ack" && reply.hello === true) port.postMessage(snapshot);
  if (reply.type === "send_message") {
    port.postMessage({type: "send_result", actionId: reply.actionId, attemptId: reply.attemptId,
                      ok: true, messageId: "browser-" + reply.actionId, _profile: profile});
  }
});

port.postMessage({type: "hello", protocol: 1, version: "0.0.1", _profile: profile});
