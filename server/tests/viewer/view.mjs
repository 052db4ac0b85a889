// The viewer robot teams use, driven for a test: the Foxglove Studio web app
// (the built bundle of @foxglove/studio-base) in headless Chromium.
//
//   node view.mjs <recordings dir> <layout.json> <screenshots dir>
//
// It serves the app (and the recordings, with the byte ranges the app reads
// a remote file in) on 127.0.0.1, prints {"event":"serving","port":N} and
// then takes one JSON command per line on stdin, answering each with one
// JSON line on stdout:
//   {"open": "<query>"}   opens index.html?<query> with the layout:
//                         {"event":"opened"}
//   {"collect": "<name>", "problems": true}
//                         the data source's topics ([name, schema]), each
//                         panel's text by its type, and (when asked) the
//                         Problems tab's text; a screenshot <name>.png:
//                         {"event":"collected", ...}
//   {"press": "<key>"}    presses a key on the page (" " plays a recording):
//                         {"event":"pressed"}
//   {"quit": true}
// Every request to another host is refused; map tiles get a blank tile.
// Exit status 77 when Chromium cannot start (the test is skipped then).
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const [recordings, layoutFile, shots] = process.argv.slice(2);
if (!recordings || !layoutFile || !shots) {
  console.error("usage: node view.mjs <recordings dir> <layout.json> <screenshots dir>");
  process.exit(2);
}
const modules = path.join(here, "node_modules");  // npm ci of package-lock.json beside this file
const say = (what) => process.stdout.write(JSON.stringify(what) + "\n");

// A blank 256x256 map tile.
function blankTile() {
  const chunk = (kind, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(kind), data])));
    return Buffer.concat([head, Buffer.from(kind), data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(256, 0);
  header.writeUInt32BE(256, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(256 * 3, 0xe8)]);
  const image = zlib.deflateSync(Buffer.concat(Array(256).fill(row)));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header),
                        chunk("IDAT", image), chunk("IEND", Buffer.alloc(0))]);
}
function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; ++bit) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}
const tile = blankTile();

// What the app is made of, by URL path.
function fileOf(url) {
  const name = decodeURIComponent(url.pathname);
  if (name.includes("..")) return undefined;
  if (name === "/" || name === "/index.html") return path.join(here, "shell.html");
  if (name === "/react.production.min.js") return path.join(modules, "react/umd/react.production.min.js");
  if (name === "/react-dom.production.min.js") return path.join(modules, "react-dom/umd/react-dom.production.min.js");
  if (name.startsWith("/assets/")) return path.join(modules, "@foxglove/studio-base", name);
  if (name.startsWith("/recordings/")) return path.join(recordings, name.slice("/recordings/".length));
  return undefined;
}
const types = { ".html": "text/html", ".js": "application/javascript", ".wasm": "application/wasm",
                ".css": "text/css", ".png": "image/png", ".svg": "image/svg+xml", ".woff2": "font/woff2" };

// The files, with byte ranges: the app reads a recording in ranges, and
// stays on its loading skeleton without them.
const server = http.createServer((request, response) => {
  const url = new URL(request.url, "http://127.0.0.1");
  const file = fileOf(url);
  response.setHeader("Access-Control-Allow-Origin", "*");
  response.setHeader("Access-Control-Allow-Headers", "Range");
  response.setHeader("Access-Control-Expose-Headers", "Accept-Ranges, Content-Length, Content-Range");
  response.setHeader("Cache-Control", "no-store");
  if (request.method === "OPTIONS") return response.writeHead(204).end();
  let size;
  try {
    size = file && fs.statSync(file).isFile() ? fs.statSync(file).size : undefined;
  } catch {}
  if (size === undefined) return response.writeHead(404).end("no " + url.pathname + "\n");
  response.setHeader("Accept-Ranges", "bytes");
  response.setHeader("Content-Type", types[path.extname(file)] ?? "application/octet-stream");
  const range = /^bytes=(\d*)-(\d*)$/.exec(request.headers.range ?? "");
  let start = 0, end = size - 1;
  if (range && (range[1] || range[2])) {
    if (range[1]) {
      start = Number(range[1]);
      if (range[2]) end = Math.min(Number(range[2]), size - 1);
    } else {
      start = Math.max(0, size - Number(range[2]));
    }
    if (start > end) return response.writeHead(416, { "Content-Range": `bytes */${size}` }).end();
    response.writeHead(206, { "Content-Range": `bytes ${start}-${end}/${size}`, "Content-Length": end - start + 1 });
  } else {
    response.writeHead(200, { "Content-Length": size });
  }
  if (request.method === "HEAD" || size === 0) return response.end();
  fs.createReadStream(file, { start, end }).pipe(response);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const port = server.address().port;

const isLocal = (host) => host === "localhost" || /^127\.\d+\.\d+\.\d+$/.test(host);
const isTile = (url) => /\/\d+\/\d+\/\d+(@2x)?\.(png|jpg|jpeg)$/.test(url.pathname);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "dravon-viewer-"));
const args = ["--use-gl=swiftshader", "--enable-unsafe-swiftshader", "--window-size=1600,1000", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync"];
if (process.getuid?.() === 0) args.push("--no-sandbox");  // Chromium will not start as root without it
let browser;
try {
  browser = await puppeteer.launch({ executablePath: process.env.DRAVON_CHROMIUM ?? "/usr/bin/chromium", headless: true,
                                     userDataDir: profile, args, defaultViewport: { width: 1600, height: 1000 } });
} catch (error) {
  console.error(`view: Chromium does not start: ${error.message}`);
  fs.rmSync(profile, { recursive: true, force: true });
  process.exit(77);
}
const finish = async (status) => {
  await browser?.close().catch(() => {});
  fs.rmSync(profile, { recursive: true, force: true });
  server.close();
  process.exit(status);
};
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => finish(1));

const layout = JSON.parse(fs.readFileSync(layoutFile, "utf8"));
const errors = [];
let page;

async function open(query) {
  if (page) await page.close();
  page = await browser.newPage();
  page.on("pageerror", (error) => errors.push(String(error?.message ?? error)));
  await page.setRequestInterception(true);
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.protocol === "data:" || url.protocol === "blob:") return request.continue();
    if (isTile(url)) return request.respond({ status: 200, contentType: "image/png", body: tile });
    if (!isLocal(url.hostname)) return request.abort("blockedbyclient");
    return request.continue();
  });
  // The layout, in the shell's storage, as the app's current one.
  const saved = { id: "dravon-test", name: "dravon-test", permission: "CREATOR_WRITE",
                  baseline: { data: layout, savedAt: new Date().toISOString() } };
  await page.evaluateOnNewDocument((one) => {
    try {
      localStorage.setItem("viewer.layouts.local", JSON.stringify({ [one.id]: one }));
      localStorage.setItem("studio.profile-data", JSON.stringify({ currentLayoutId: one.id }));
    } catch {}
  }, saved);
  await page.goto(`http://127.0.0.1:${port}/index.html?${query}`, { waitUntil: "load", timeout: 60000 });
  return { event: "opened" };
}

async function collect(name, problems) {
  await page.screenshot({ path: path.join(shots, name + ".png") });
  const topics = await page.evaluate(() => [...document.querySelectorAll('[data-topic-stat="count"]')].map((element) =>
    [element.dataset.topic, element.closest("li")?.querySelector(".MuiListItemText-secondary")?.innerText ?? ""]));
  const prefix = "panel-mouseenter-container ";
  const panels = await page.evaluate((start) => Object.fromEntries(
    [...document.querySelectorAll(`[data-testid^="${start}"]`)].map((element) =>
      [element.dataset.testid.slice(start.length), element.innerText])), prefix);
  let problemText;
  if (problems) {
    const tabs = await page.$$('[role="tab"]');
    for (const tab of tabs)
      if ((await tab.evaluate((element) => element.innerText.trim())).startsWith("Problems")) {
        await tab.click();
        break;
      }
    await new Promise((resolve) => setTimeout(resolve, 1500));
    problemText = await page.evaluate(() => {
      const tab = [...document.querySelectorAll('[role="tab"]')].find((one) => one.innerText.trim().startsWith("Problems"));
      return tab?.closest(".MuiTabs-root")?.parentElement?.lastElementChild?.innerText?.trim() ?? "(no Problems tab)";
    });
  }
  return { event: "collected", topics, panels, problems: problemText, errors: errors.splice(0) };
}

say({ event: "serving", port });
for await (const line of readline.createInterface({ input: process.stdin })) {
  let command;
  try {
    command = JSON.parse(line);
    if (command.quit) break;
    if (command.open !== undefined) say(await open(command.open));
    else if (command.collect !== undefined) say(await collect(command.collect, command.problems));
    else if (command.press !== undefined) {
      await page.keyboard.press(command.press === " " ? "Space" : command.press);
      say({ event: "pressed" });
    }
    else say({ event: "error", error: "no such command: " + line });
  } catch (error) {
    say({ event: "error", error: String(error?.message ?? error) });
  }
}
await finish(0);
