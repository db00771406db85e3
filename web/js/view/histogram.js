// The figures of a grey image: 256 bins, the smallest and largest value,
// the mean, and how many pixels sit at 0 and at 255 (clipped dark or
// saturated). Shared by the worker that computes them and by tests.

// pixels: Uint8Array of grey values. With `stride` > 1 only every stride-th
// pixel is counted (a sample, for images too large to count whole at the
// frame rate); the counts are then of the sample.
export function histogram(pixels, stride = 1) {
  const bins = new Uint32Array(256);
  const n = pixels.length;
  // Four partial tables: consecutive equal values (flat areas) would
  // otherwise make every increment wait for the one before.
  if (stride === 1) {
    const b1 = new Uint32Array(256), b2 = new Uint32Array(256), b3 = new Uint32Array(256);
    let i = 0;
    for (; i + 3 < n; i += 4) {
      bins[pixels[i]]++;
      b1[pixels[i + 1]]++;
      b2[pixels[i + 2]]++;
      b3[pixels[i + 3]]++;
    }
    for (; i < n; i++) bins[pixels[i]]++;
    for (let v = 0; v < 256; v++) bins[v] += b1[v] + b2[v] + b3[v];
  } else {
    for (let i = 0; i < n; i += stride) bins[pixels[i]]++;
  }
  return summary(bins);
}

// The figures that follow from the bins.
export function summary(bins) {
  let count = 0, sum = 0, min = -1, max = -1;
  for (let v = 0; v < 256; v++) {
    const c = bins[v];
    if (!c) continue;
    if (min < 0) min = v;
    max = v;
    count += c;
    sum += c * v;
  }
  return {
    bins,
    count,
    min: count ? min : null,
    max: count ? max : null,
    mean: count ? sum / count : null,
    zeros: bins[0],
    saturated: bins[255],
  };
}

// How many pixels to skip between counted ones so that at most `budget`
// are counted.
export function sampleStride(pixelCount, budget) {
  return Math.max(1, Math.ceil(pixelCount / budget));
}
