// A live-view client on the Foxglove WebSocket protocol's own client library,
// for the tests: node live-view-client.mjs <url> <steps as JSON> [timeout ms]
//
// It connects (offering foxglove.websocket.v1), then runs the steps in order:
//   {"subscribe": ["/echo", ...]}       subscribe those topics (by the advertised channels)
//   {"advertise": "/echo"}              advertise a client channel on that topic
//   {"publish": "/echo", "data": <any>} send data (as JSON) on the channel advertised for that topic
//   {"raw": "<text>"}                   send a text frame as it is
//   {"messages": N}                     wait until N messages have come on the subscriptions
//   {"await": "/echo"}                  wait for the next message on that topic
//   {"until": {"topic": "/echo", "text": "..."}}  wait for a message there whose "text" is that
//   {"status": "<text>"}                wait for a status whose message contains the text
//   {"wait": ms}                        wait
// and prints one JSON line per event: {"event":"serverInfo",...},
// {"event":"advertise","channels":[...]}, {"event":"message","topic":...,
// "time":"<ns>","data":<payload parsed>}, {"event":"status",...},
// {"event":"time","time":"<ns>"}, {"event":"step","index":i} once a step
// is done, {"event":"close","code":...,"reason":...},
// {"event":"error","message":...}. It ends after the last step (exit 0), or
// with exit status 1 at the time-out.
import protocol from "@foxglove/ws-protocol";
import WebSocket from "ws";

const { FoxgloveClient } = protocol;

const [url, stepsText, timeoutText] = process.argv.slice(2);
const steps = JSON.parse(stepsText ?? "[]");
const say = (event) => process.stdout.write(JSON.stringify(event) + "\n");
setTimeout(() => {
  say({ event: "timeout" });
  process.exit(1);
}, Number(timeoutText ?? 10000));

const ws = new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
ws.on("unexpected-response", (request, response) => {
  say({ event: "refused", status: response.statusCode });
  process.exit(0);
});
const client = new FoxgloveClient({ ws });
const channels = new Map(); // topic -> channel
const subscriptions = new Map(); // subscription id -> topic
const published = new Map(); // topic -> client channel id
let messages = 0;
const perTopic = new Map(); // topic -> messages so far
let lastMessage = null;
let waiting = null; // a function that is true when the current step is done
const statuses = [];

const check = () => {
  if (waiting && waiting()) {
    waiting = null;
    next();
  }
};
client.on("serverInfo", (info) => say({ event: "serverInfo", ...info }));
client.on("advertise", (list) => {
  for (const channel of list) channels.set(channel.topic, channel);
  say({ event: "advertise", channels: list });
  if (stepIndex === -1) next();
});
client.on("status", (status) => {
  statuses.push(status.message);
  say({ event: "status", ...status });
  check();
});
client.on("time", (time) => say({ event: "time", time: String(time.timestamp) }));
client.on("message", ({ subscriptionId, timestamp, data }) => {
  messages += 1;
  const text = new TextDecoder().decode(data);
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = text;
  }
  const topic = subscriptions.get(subscriptionId);
  perTopic.set(topic, (perTopic.get(topic) ?? 0) + 1);
  lastMessage = { topic, data: parsed };
  say({ event: "message", topic, time: String(timestamp), data: parsed });
  check();
});
client.on("close", (event) => {
  say({ event: "close", code: event.code, reason: event.reason });
  process.exit(0);
});
client.on("error", (error) => say({ event: "error", message: String(error?.message ?? error) }));

let stepIndex = -1;
function next() {
  stepIndex += 1;
  if (stepIndex > 0) say({ event: "step", index: stepIndex - 1 });
  if (stepIndex >= steps.length) {
    client.close();
    setTimeout(() => process.exit(0), 100);
    return;
  }
  const step = steps[stepIndex];
  if (step.subscribe) {
    for (const topic of step.subscribe) {
      const channel = channels.get(topic);
      if (!channel) {
        say({ event: "error", message: `no channel ${topic}` });
        process.exit(1);
      }
      subscriptions.set(client.subscribe(channel.id), topic);
    }
    return setTimeout(next, 50);
  }
  if (step.advertise) {
    published.set(step.advertise, client.advertise({ topic: step.advertise, encoding: "json", schemaName: "dravon.Text" }));
    return setTimeout(next, 50);
  }
  if (step.publish) {
    client.sendMessage(published.get(step.publish), new TextEncoder().encode(JSON.stringify(step.data)));
    return next();
  }
  if (step.raw !== undefined) {
    ws.send(step.raw);
    return next();
  }
  if (step.messages !== undefined) {
    const want = messages + step.messages;
    waiting = () => messages >= want;
    return check();
  }
  if (step.await !== undefined) {
    const want = (perTopic.get(step.await) ?? 0) + 1;
    waiting = () => (perTopic.get(step.await) ?? 0) >= want;
    return check();
  }
  if (step.until !== undefined) {
    waiting = () => lastMessage?.topic === step.until.topic && lastMessage?.data?.text === step.until.text;
    return check();
  }
  if (step.status !== undefined) {
    waiting = () => statuses.some((message) => message.includes(step.status));
    return check();
  }
  if (step.wait !== undefined) return setTimeout(next, step.wait);
  say({ event: "error", message: `unknown step ${JSON.stringify(step)}` });
  process.exit(1);
}
