// The control page: shows what the control files hold and sends every change to the panel,
// which writes the files. The server is the only writer; the page keeps no settings of its own
// beyond what it is editing right now.
"use strict";

const KEY = document.documentElement.dataset.key;
const POLL_MS = 400;      // outside edits show within a second
const SEND_MS = 120;      // while dragging, at most one write per this interval
const CHART = { left: 62, right: 778, top: 18, bottom: 292, fMin: 70, fMax: 10000, dbMax: 60 };

let state = null;         // the last state from the server
let current = 0;          // index of the file being edited in state.files
let draft = null;         // {lr, rfs, losses} being edited, while a change is on its way
let dragging = false;
let sendTimer = null;
let lastSent = 0;
let inFlight = false;     // one write at a time, so they reach the file in the order made
let again = false;        // a change was made while a write was on its way
// A poll answered after a write started may describe the file before that write: it must not
// put the old settings back on the page (a drag's last value lost to a late poll, and the next
// click writing the old value). Every write or action counts up `writes`; a poll's answer is
// applied only when no write started since it was sent, and only if no later poll was applied.
let writes = 0;
let polls = 0;
let appliedPoll = 0;

const $ = (id) => document.getElementById(id);

async function call(path, body) {
  const options = { headers: { "X-Dunmorel-Key": KEY }, cache: "no-store" };
  if (body !== undefined) {
    options.method = "POST";
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const res = await fetch(path, options);
  const data = await res.json().catch(() => ({ error: `HTTP ${res.status}` }));
  if (!res.ok) throw new Error(data.error || `HTTP ${res.status}`);
  return data;
}

function say(text, isError) {
  $("status").textContent = text;
  $("status").classList.toggle("error", !!isError);
}

function file() { return state && state.files[Math.min(current, state.files.length - 1)]; }
function shown() { return draft || file(); }

// --- Chart geometry: log frequency across, loss downwards as on an audiogram ---
const xOf = (f) => CHART.left + (CHART.right - CHART.left) * Math.log(f / CHART.fMin) / Math.log(CHART.fMax / CHART.fMin);
const yOf = (db) => CHART.top + (CHART.bottom - CHART.top) * db / CHART.dbMax;
const dbOf = (y) => Math.max(0, Math.min(57, Math.round((y - CHART.top) / (CHART.bottom - CHART.top) * CHART.dbMax)));

function svg(tag, attrs, parent) {
  const el = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
  if (parent) parent.appendChild(el);
  return el;
}

function drawAxes() {
  const chart = $("chart");
  chart.replaceChildren();
  for (let db = 0; db <= CHART.dbMax; db += 10) {
    svg("line", { x1: CHART.left, x2: CHART.right, y1: yOf(db), y2: yOf(db), class: "grid" }, chart);
    svg("text", { x: CHART.left - 8, y: yOf(db) + 4, "text-anchor": "end", class: "axis" }, chart).textContent = `${db}`;
  }
  for (const f of [125, 250, 500, 1000, 2000, 4000, 8000]) {
    svg("line", { x1: xOf(f), x2: xOf(f), y1: CHART.top, y2: CHART.bottom, class: "grid" }, chart);
    svg("text", { x: xOf(f), y: CHART.bottom + 18, "text-anchor": "middle", class: "axis" }, chart)
      .textContent = f >= 1000 ? `${f / 1000} kHz` : `${f} Hz`;
  }
  svg("text", { x: 14, y: CHART.top + 130, class: "axis", transform: `rotate(-90 14 ${CHART.top + 130})`,
    "text-anchor": "middle" }, chart).textContent = "hearing loss, dB";
  svg("path", { id: "area", class: "area" }, chart);
  svg("polyline", { id: "curve", class: "curve" }, chart);
  state.channels.forEach((c, i) => {
    const dot = svg("circle", { r: 6, class: "point", cx: xOf(c.nominal), cy: yOf(0), "data-channel": i }, chart);
    svg("title", {}, dot).textContent = `${c.nominal} Hz (acts most near ${Math.round(c.acting)} Hz)`;
  });
}

function buildSliders() {
  const box = $("sliders");
  box.replaceChildren();
  state.channels.forEach((c, i) => {
    const label = document.createElement("label");
    const out = document.createElement("output");
    const input = document.createElement("input");
    Object.assign(input, { type: "range", min: 0, max: 57, step: 1, id: `loss-${i}` });
    input.setAttribute("aria-label", `Loss at ${c.nominal} Hz`);
    input.addEventListener("input", () => { edit((d) => { d.losses[i] = Number(input.value); }); });
    input.addEventListener("change", () => flush());
    const name = document.createElement("span");
    name.textContent = c.nominal >= 1000 ? (c.nominal / 1000).toFixed(1) : `${c.nominal}`;
    label.append(out, input, name);
    label.style.left = `${(xOf(c.nominal) / 800) * 100}%`;  // under its point on the chart
    box.appendChild(label);
  });
}

function render() {
  if (!state) return;
  const f = file();
  const s = shown();
  $("folder").textContent = state.folder;
  document.body.classList.toggle("comparing", state.comparing);

  const tabs = $("ears");
  if (tabs.childElementCount !== state.files.length ||
      [...tabs.children].some((b, i) => b.dataset.name !== state.files[i].name)) {
    tabs.replaceChildren();
    state.files.forEach((entry, i) => {
      const b = document.createElement("button");
      b.type = "button";
      b.setAttribute("role", "tab");
      b.dataset.name = entry.name;
      b.innerHTML = `${entry.role[0].toUpperCase()}${entry.role.slice(1)}<small></small>`;
      b.querySelector("small").textContent = entry.name;
      b.addEventListener("click", () => { current = i; draft = null; render(); });
      tabs.appendChild(b);
    });
  }
  [...tabs.children].forEach((b, i) => b.setAttribute("aria-selected", String(i === current)));

  const problem = f.problem ? `${f.name}: ${f.problem}`
    : !f.exists ? `${f.name} does not exist yet: the first change creates it.`
    : f.notes.length ? `${f.name}: ${f.notes.join("; ")}. The next change writes it plainly.` : "";
  $("problem").textContent = problem;
  $("problem").style.display = problem ? "" : "none";

  const locked = state.comparing || !!f.problem;
  for (const id of ["lr", "rfs", "preset", "audiogram", "separate"]) $(id).disabled = locked;
  document.querySelectorAll("#sliders input, .tools button").forEach((el) => { el.disabled = locked; });
  $("separate").hidden = state.files.some((e) => e.name !== "control.csv");
  $("lr").checked = s.lr;
  $("rfs").checked = s.rfs;
  // Shown or not, it keeps its room: the chart must not move under a dragging pointer.
  $("silent-note").style.visibility = s.lr || s.rfs || !s.losses.some((v) => v > 0) ? "hidden" : "visible";
  $("ab-a").setAttribute("aria-pressed", String(!state.comparing));
  $("ab-b").setAttribute("aria-pressed", String(state.comparing));

  const pts = state.channels.map((c, i) => [xOf(c.nominal), yOf(s.losses[i])]);
  $("curve").setAttribute("points", pts.map((p) => p.join(",")).join(" "));
  $("area").setAttribute("d", `M${pts[0][0]},${yOf(0)} ` + pts.map((p) => `L${p[0]},${p[1]}`).join(" ") +
    ` L${pts[pts.length - 1][0]},${yOf(0)} Z`);
  document.querySelectorAll("#chart .point").forEach((dot, i) => dot.setAttribute("cy", pts[i][1]));
  document.querySelectorAll("#sliders label").forEach((label, i) => {
    const input = label.querySelector("input");
    if (document.activeElement !== input || !draft) input.value = s.losses[i];
    label.querySelector("output").textContent = s.losses[i];
  });

  const m = state.meter;
  const level = m.playing && m.levelDb !== null ? Math.max(-60, m.levelDb) : -60;
  $("meter-fill").style.width = `${((level + 60) / 60) * 100}%`;
  $("meter-text").textContent = !m.playing ? "not playing"
    : m.levelDb === null ? "playing" : m.levelDb <= -100 ? "silence" : `${m.levelDb.toFixed(1)} dBFS`;
}

function applyState(next) {
  const firstTime = !state;
  const before = file() && file().name;
  state = next;
  const same = state.files.findIndex((f) => f.name === before);
  current = same >= 0 ? same : 0;
  if (firstTime) {
    drawAxes();
    buildSliders();
    const select = $("preset");
    select.replaceChildren(...state.presets.map((p) => new Option(p, p)));
  }
  render();
}

// Starts or continues an edit of the file shown, and sends it soon.
function edit(change) {
  if (!state || state.comparing) return;
  const f = file();
  if (!draft) draft = { lr: f.lr, rfs: f.rfs, losses: [...f.losses] };
  change(draft);
  render();
  clearTimeout(sendTimer);
  sendTimer = setTimeout(flush, Math.max(0, SEND_MS - (Date.now() - lastSent)));
}

async function flush() {
  clearTimeout(sendTimer);
  if (!draft) return;
  if (inFlight) {
    again = true;
    return;
  }
  inFlight = true;
  writes++;
  const body = { file: file().name, lr: draft.lr, rfs: draft.rfs, losses: [...draft.losses] };
  lastSent = Date.now();
  try {
    const next = await call("/api/settings", body);
    if (!dragging && JSON.stringify(draft) === JSON.stringify({ lr: body.lr, rfs: body.rfs, losses: body.losses })) {
      draft = null;
    }
    applyState(next);
    say(`Written to ${body.file}.`);
  } catch (e) {
    draft = null;
    say(e.message, true);
    poll();
  } finally {
    inFlight = false;
    if (again) {
      again = false;
      flush();
    }
  }
}

async function poll() {
  const sentAfter = writes;
  const number = ++polls;
  try {
    const next = await call("/api/state");
    if (number < appliedPoll) return;
    if (!draft && !inFlight && sentAfter === writes) {
      appliedPoll = number;
      applyState(next);
    } else if (state) {
      state.meter = next.meter;
      render();
    }
  } catch (e) {
    say(`The panel does not answer (${e.message}).`, true);
  }
}

async function action(path, body, done) {
  writes++;
  try {
    const next = await call(path, body);
    draft = null;
    applyState(next);
    say(next.note ? `${done} (${next.note}).` : `${done}.`);
  } catch (e) {
    say(e.message, true);
  }
}

function channelAt(x) {
  let best = 0;
  state.channels.forEach((c, i) => {
    if (Math.abs(xOf(c.nominal) - x) < Math.abs(xOf(state.channels[best].nominal) - x)) best = i;
  });
  return best;
}

// The pointer in the chart's own coordinates, however the page scales it.
function chartPoint(event) {
  const chart = $("chart");
  const p = chart.createSVGPoint();
  p.x = event.clientX;
  p.y = event.clientY;
  const q = p.matrixTransform(chart.getScreenCTM().inverse());
  return [q.x, q.y];
}

function setupChart() {
  const chart = $("chart");
  chart.addEventListener("pointerdown", (event) => {
    if (!state || state.comparing || file().problem) return;
    dragging = true;
    chart.setPointerCapture(event.pointerId);
    drag(event);
  });
  const drag = (event) => {
    if (!dragging) return;
    const [x, y] = chartPoint(event);
    const i = channelAt(x);
    document.querySelectorAll("#chart .point").forEach((dot, k) => dot.classList.toggle("active", k === i));
    edit((d) => { d.losses[i] = dbOf(y); });
  };
  chart.addEventListener("pointermove", drag);
  const end = () => {
    if (!dragging) return;
    dragging = false;
    document.querySelectorAll("#chart .point.active").forEach((dot) => dot.classList.remove("active"));
    flush();
  };
  chart.addEventListener("pointerup", end);
  chart.addEventListener("pointercancel", end);
}

function setup() {
  $("lr").addEventListener("change", () => { edit((d) => { d.lr = $("lr").checked; }); flush(); });
  $("rfs").addEventListener("change", () => { edit((d) => { d.rfs = $("rfs").checked; }); flush(); });
  $("ab-a").addEventListener("click", () => action("/api/compare", { neutral: false }, "A: the loss is back"));
  $("ab-b").addEventListener("click", () => action("/api/compare", { neutral: true }, "B: neutral settings"));
  $("preset-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const name = $("preset").value;
    action("/api/preset", { file: file().name, name }, `Preset ${name} written to ${file().name}`);
  });
  $("audiogram-form").addEventListener("submit", (e) => {
    e.preventDefault();
    action("/api/audiogram", { file: file().name, points: $("audiogram").value },
      `Audiogram written to ${file().name}, LR and RFS on`);
  });
  $("separate").addEventListener("click", () => action("/api/separate", {}, "Each ear has its own file now"));
  setupChart();
  poll();
  setInterval(poll, POLL_MS);
}

setup();
