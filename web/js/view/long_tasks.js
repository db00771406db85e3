// How much of the recent time the page's thread spent in long tasks (50 ms
// or more without a break), from the browser's own long task entries.

const WINDOW_MS = 5000;
const tasks = []; // [start, duration]
const since = performance.now();

try {
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) tasks.push([e.startTime, e.duration]);
  }).observe({ type: "longtask", buffered: true });
} catch {
  // No long task entries in this browser: the share reads 0.
}

// The share (0 to 1) of the last WINDOW_MS (or of the time since the page
// loaded, when shorter) spent in long tasks.
export function longTaskFraction(now = performance.now()) {
  const from = Math.max(since, now - WINDOW_MS);
  while (tasks.length && tasks[0][0] + tasks[0][1] < from) tasks.shift();
  let busy = 0;
  for (const [start, d] of tasks) busy += Math.min(now, start + d) - Math.max(from, start);
  return now > from ? Math.max(0, Math.min(1, busy / (now - from))) : 0;
}
