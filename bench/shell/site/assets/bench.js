// The window benchmark's side of the page, the same script in the host and in
// the bare window: calls go through the host's bridge where there is one, and
// otherwise through a plain fetch that does what the bridge does.
const H = window.__INKVALE_HOST__;
const parse = JSON.parse;
const stringify = JSON.stringify;

async function bareInvoke(command, args = {}) {
  const response = await fetch('ipc://localhost/' + encodeURIComponent(command), { method: 'POST', body: stringify(args) });
  const text = await response.text();
  let value;
  try {
    value = parse(text);
  } catch {
    value = text;
  }
  if (!response.ok) throw value;
  return value;
}
const invoke = H ? H.invoke : bareInvoke;

// The page's clock ticks in whole milliseconds. A call starts on a tick, and on
// its answer the page counts spins of the clock until the next tick, so the
// part of the last millisecond still to come is known from the spin rate.
function nextTick() {
  const t = performance.now();
  let spins = 0;
  let now;
  while ((now = performance.now()) === t) spins++;
  return { now, spins };
}
function spinsPerMs() {
  let start = nextTick().now;
  let spins = 0;
  for (let i = 0; i < 20; i++) spins += nextTick().spins;
  return spins / (performance.now() - start);
}

window.bench = {
  host: Boolean(H),
  // Each call's milliseconds, sequential.
  async sequential(command, args, calls) {
    const times = [];
    let rate = spinsPerMs();
    let start = nextTick().now;
    for (let i = 0; i < calls; i++) {
      await invoke(command, args);
      const tick = nextTick();
      times.push(tick.now - start - tick.spins / rate);
      start = tick.now;
      if (i % 200 === 199) {
        rate = spinsPerMs();
        start = nextTick().now;
      }
    }
    return times;
  },
  // Milliseconds per call with `width` calls in flight, over `rounds` rounds.
  async inFlight(command, args, width, rounds) {
    const t0 = performance.now();
    for (let r = 0; r < rounds; r++) await Promise.all(Array.from({ length: width }, () => invoke(command, args)));
    return (performance.now() - t0) / (width * rounds);
  },
  // One call: its milliseconds and the size of what came back.
  async once(command, args) {
    const t0 = performance.now();
    const value = await invoke(command, args);
    const ms = performance.now() - t0;
    return { ms, size: typeof value === 'string' ? value.length : Array.isArray(value) ? value.length : 0 };
  },
};
