// The control page in a real browser: Debian's chromium, headless, driven over the DevTools
// protocol. Changes a loss by dragging its point on the chart and a switch by clicking it,
// and checks control.csv byte for byte; then an outside edit, the A/B switch, the audiogram
// entry (against dunmorel-audiogram's own output), separate ears; writes a screenshot.
//
//   node panel_test.mjs PANEL AUDIOGRAM SCREENSHOT.png
// Exit status 0 passed, 1 failed, 77 skipped (no chromium or no puppeteer-core installed).
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const [panelBin, audiogramBin, screenshot] = process.argv.slice(2);
const CHROMIUM = process.env.DUNMOREL_CHROMIUM || "/usr/bin/chromium";
const require = createRequire(import.meta.url);

let skip = function (why) {
  console.log(`SKIPPED: ${why}`);
  process.exit(77);
}
// In CI a missing browser or package is a failure, not a skip: .ci/run installs them.
if (process.env.CI === "true") skip = (why) => { console.log(`FAIL: ${why}`); process.exit(1); };
if (!fs.existsSync(CHROMIUM)) skip(`no browser at ${CHROMIUM} (Debian's chromium package)`);
let puppeteer;
try {
  puppeteer = require("puppeteer-core");
} catch {
  skip("puppeteer-core is not installed: run npm ci in tests/browser");
}

// The player's neutral control file: these labels are the channel centres truncated to Hz.
const LABELS = [100, 147, 201, 262, 333, 414, 506, 612, 732, 871, 1029, 1209, 1416, 1652, 1922,
  2231, 2584, 2988, 3450, 3978, 4582, 5273, 6063, 6966, 8000];
const controlText = (lr, rfs, losses) =>
  `LR = ${lr}\nRFS = ${rfs}\n` + LABELS.map((f, i) => `${f} Hz = ${losses[i]}\n`).join("");
const zeros = () => LABELS.map(() => 0);

const results = [];
function check(name, ok, detail = "") {
  results.push([name, ok]);
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${ok || !detail ? "" : `: ${detail}`}`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(test, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await test()) return true;
    await sleep(25);
  }
  return !!(await test());
}

// The player's folder as a user has it: run/ in the home folder (the page shows it as ~/run).
const home = fs.mkdtempSync(path.join(os.tmpdir(), "dunmorel-panel-browser-"));
const folder = path.join(home, "run");
fs.mkdirSync(folder);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "dunmorel-chromium-profile-"));
const control = path.join(folder, "control.csv");
const read = (name = "control.csv") => {
  try { return fs.readFileSync(path.join(folder, name), "utf8"); } catch { return null; }
};
fs.writeFileSync(control, controlText(0, 0, zeros()));

let panel;
let browser;
const killTimer = setTimeout(() => { console.log("FAIL: the test ran out of time"); cleanUp(); process.exit(1); }, 50000);

function cleanUp() {
  if (panel && panel.exitCode === null) panel.kill("SIGKILL");
  if (browser && browser.process()) browser.process().kill("SIGKILL");
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
}

try {
  panel = spawn(panelBin, ["--port", "0", folder],
    { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, HOME: home } });
  const url = await new Promise((resolve, reject) => {
    let out = "";
    panel.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^Control panel: (http:\/\/127\.0\.0\.1:\d+\/\?key=[0-9a-f]{32})\n/);
      if (m) resolve(m[1]);
    });
    panel.on("exit", (code) => reject(new Error(`the panel exited with ${code}`)));
  });

  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--window-size=1100,900"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await puppeteer.launch({ executablePath: CHROMIUM, headless: false, userDataDir: profile,
    args, ignoreDefaultArgs: true, defaultViewport: { width: 1100, height: 900 }, protocolTimeout: 20000 });
  const page = await browser.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(url, { waitUntil: "load", timeout: 15000 });
  await page.waitForFunction(() => document.querySelectorAll("#chart .point").length === 25, { timeout: 10000 });

  // Drag the 1416 Hz point (channel 12) down to the 30 dB line.
  const target = await page.evaluate(() => {
    const chart = document.getElementById("chart");
    const dot = chart.querySelectorAll(".point")[12];
    const ctm = chart.getScreenCTM();
    const at = (x, y) => { const p = chart.createSVGPoint(); p.x = x; p.y = y; return p.matrixTransform(ctm); };
    const cx = Number(dot.getAttribute("cx"));
    const from = at(cx, Number(dot.getAttribute("cy")));
    const to = at(cx, 18 + (292 - 18) * 30 / 60);  // the chart's 30 dB line
    return { x0: from.x, y0: from.y, x1: to.x, y1: to.y };
  });
  await page.mouse.move(target.x0, target.y0);
  await page.mouse.down();
  await page.mouse.move(target.x1, (target.y0 + target.y1) / 2, { steps: 4 });
  await page.mouse.move(target.x1, target.y1, { steps: 4 });
  await page.mouse.up();
  if (process.env.DEBUG_DRAG) console.log(JSON.stringify(target), await page.evaluate(() => [document.getElementById("loss-12").value, JSON.stringify(document.getElementById("chart").getBoundingClientRect()), JSON.stringify(document.getElementById("chart").getScreenCTM())]));
  const dragged = zeros();
  dragged[12] = 30;
  let want = controlText(0, 0, dragged);
  check("a dragged point writes its loss", await until(() => read() === want, 5000), read());

  await page.click("#lr");
  want = controlText(1, 0, dragged);
  check("the LR switch writes LR = 1", await until(() => read() === want, 5000), read());
  check("the file is whole, byte for byte", read() === want);

  // Someone edits the file with a text editor: the page follows within a second or so.
  const outside = zeros();
  outside[0] = 20;
  fs.writeFileSync(control, controlText(1, 1, outside));
  const started = Date.now();
  const shown = await until(() => page.evaluate(() =>
    document.getElementById("rfs").checked && document.getElementById("loss-0").value === "20"), 3000);
  check(`an outside edit shows on the page (${Date.now() - started} ms)`, shown);

  // A/B: neutral in the file, then the loss back byte for byte.
  const withLoss = read();
  await page.click("#ab-b");
  check("B writes neutral settings", await until(() => read() === controlText(0, 0, zeros()), 5000), read());
  check("editing is locked while comparing",
    await until(() => page.evaluate(() => document.getElementById("lr").disabled), 3000));
  await page.click("#ab-a");
  check("A puts the loss back", await until(() => read() === withLoss, 5000), read());

  // The audiogram entry gives what dunmorel-audiogram gives: one shared interpolation.
  const points = "250:10 500:15 1000:20 2000:40 4000:55 8000:60";
  await page.waitForFunction(() => !document.getElementById("audiogram").disabled, { timeout: 5000 });
  await page.type("#audiogram", points);
  await page.click("#audiogram-form button");
  const fromTool = execFileSync(audiogramBin, points.split(" "), { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  check("the audiogram entry matches dunmorel-audiogram", await until(() => read() === fromTool, 5000), read());

  // A bad audiogram is refused with its reason, and changes nothing.
  await page.evaluate(() => { document.getElementById("audiogram").value = "1000:loud"; });
  await page.click("#audiogram-form button");
  const refused = await until(() => page.evaluate(() =>
    document.getElementById("status").textContent.includes("threshold")), 3000);
  check("a bad audiogram is refused with a reason", refused && read() === fromTool);

  await page.click("#separate");
  check("separate ears: one file per ear",
    await until(() => read("control.left.csv") === fromTool && read("control.right.csv") === fromTool, 5000));
  check("the page shows a tab per ear", await until(() => page.evaluate(() =>
    [...document.querySelectorAll("#ears button")].map((b) => b.dataset.name).join() ===
    "control.left.csv,control.right.csv"), 3000));
  await page.click("#ears button:nth-child(2)");
  await page.click("#rfs");
  check("the right ear's switch writes only its file",
    await until(() => read("control.right.csv") === fromTool.replace("RFS = 1", "RFS = 0"), 5000) &&
    read("control.left.csv") === fromTool);

  await page.click("#ears button:nth-child(1)");
  await page.evaluate((p) => { document.getElementById("audiogram").value = p; }, points);
  await sleep(300);
  check("the folder is shown as ~/run", await page.evaluate(() => document.getElementById("folder").textContent) === "~/run");
  await page.screenshot({ path: screenshot });
  check("no script errors on the page", pageErrors.length === 0, pageErrors.join("; "));
  check("nothing but the control files was written",
    fs.readdirSync(folder).sort().join() === "control.csv,control.left.csv,control.right.csv",
    fs.readdirSync(folder).join());

  await browser.close();
  browser = null;
  panel.kill("SIGINT");
  const code = await new Promise((r) => (panel.exitCode !== null ? r(panel.exitCode) : panel.on("exit", r)));
  check("Ctrl-C stops the panel with status 0", code === 0, `status ${code}`);
} catch (e) {
  check(`no error (${e.message})`, false);
} finally {
  clearTimeout(killTimer);
  cleanUp();
}
const failed = results.filter(([, ok]) => !ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
