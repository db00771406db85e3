// The Auto encoding choice of live view: start compressed, and try raw
// frames from time to time; stay raw while the link brings (nearly) every
// image the camera takes, go back to compressed when it does not. Pure:
// fed with the frames that came and the time, it says which encoding to
// ask for. Times in ms.
//
// "Keeps up" is measured by the camera's own image numbers: over a window,
// the frames received against the images the camera took (the span of
// their sequence numbers). A link too slow for raw frames makes the server
// skip images for this viewer, and the ratio falls.

export const AUTO = {
  firstTrialMs: 1500, // compressed first, then the first try of raw
  trialMs: 2500, // how long a try of raw lasts at most
  trialFrames: 12, // a try may end early once this many raw frames came
  keepUp: 0.85, // share of the camera's images a try needs to stay raw
  dropBelow: 0.6, // share below which raw is given up
  windowMs: 2000, // the window over which raw is watched
  minSpan: 6, // images the camera must have taken in a window to judge
  backoffMs: 5000, // the wait before the next try, doubled on each failure
  maxBackoffMs: 60000,
};

// Images the camera took from a to b (sequence numbers wrap at 2^32).
const span = (a, b) => ((b - a) >>> 0) + 1;

// frames: [{ t, seq }] in arrival order. The share of the camera's images
// they are, or null when they span too few to judge.
export function keptShare(frames, minSpan = AUTO.minSpan) {
  if (frames.length < 2) return null;
  const s = span(frames[0].seq, frames.at(-1).seq);
  if (s < minSpan || s > 1e6) return null;
  return Math.min(1, frames.length / s);
}

export class AutoChoice {
  constructor(now, o = AUTO) {
    this.o = o;
    this.mode = "jpeg";
    this.trial = null; // { start, frames } while raw is tried
    this.nextTrial = now + o.firstTrialMs;
    this.backoff = o.backoffMs;
    this.raw = []; // raw frames of the last window
    this.trials = 0;
    this.reason = "starting compressed";
  }

  // A frame came: its encoding ("raw" or "jpeg") and image number.
  frame(t, encoding, seq) {
    if (encoding !== "raw") return;
    if (this.trial) this.trial.frames.push({ t, seq });
    else if (this.mode === "raw") this.raw.push({ t, seq });
  }

  // The encoding to ask for now.
  decide(now) {
    const o = this.o;
    if (this.trial) {
      const f = this.trial.frames;
      // The first raw frame may have waited behind compressed ones.
      const judged = f.slice(1);
      if (judged.length + 1 >= o.trialFrames || now - this.trial.start >= o.trialMs) {
        const share = keptShare(judged);
        this.trial = null;
        if (share !== null && share >= o.keepUp) {
          this.mode = "raw";
          this.raw = judged;
          this.backoff = o.backoffMs;
          this.reason = `raw: the link brings ${Math.round(share * 100)} % of the images`;
        } else {
          this.mode = "jpeg";
          // Nothing to judge (the camera sent nothing): try again soon.
          this.nextTrial = now + (share === null ? o.backoffMs : this.backoff);
          if (share !== null) this.backoff = Math.min(o.maxBackoffMs, this.backoff * 2);
          this.reason = share === null
            ? "compressed: too few raw frames came in a try"
            : `compressed: raw brought ${Math.round(share * 100)} % of the images`;
        }
      }
    } else if (this.mode === "raw") {
      while (this.raw.length && this.raw[0].t < now - o.windowMs) this.raw.shift();
      const share = keptShare(this.raw);
      const stalled = this.raw.length === 0;
      if ((share !== null && share < o.dropBelow) || stalled) {
        this.mode = "jpeg";
        this.nextTrial = now + this.backoff;
        this.backoff = Math.min(o.maxBackoffMs, this.backoff * 2);
        this.reason = stalled ? "compressed: no raw frame came in a while"
          : `compressed: raw brought ${Math.round(share * 100)} % of the images`;
      }
    } else if (now >= this.nextTrial) {
      this.trial = { start: now, frames: [] };
      this.trials++;
      this.reason = "trying raw";
    }
    return this.trial ? "raw" : this.mode;
  }
}
