// Partial histograms of one (feature, bin window) per workgroup and row slice.
// Fixed-point values are split into a high piece (arithmetic shift by 16) and
// a 16-bit low piece so that 32-bit atomic additions stay exact; hist_merge
// recombines them in 64-bit integers.

struct ScatterArgs {
  n_node_rows: u32,
  rows_per_slice: u32,
  n_rows: u32,
  total_bins: u32,
  wide: u32,
  pad0: u32,
  pad1: u32,
  pad2: u32,
}

struct Window {
  feature: u32,
  fs: u32,
  nbins: u32,
  base: u32,
}

const THREADS: u32 = 256u;

@group(0) @binding(0) var<uniform> sa: ScatterArgs;
@group(0) @binding(1) var<storage, read> bins: array<u32>;
@group(0) @binding(2) var<storage, read> rows: array<u32>;
@group(0) @binding(3) var<storage, read> grad: array<vec2<i64>>;
@group(0) @binding(4) var<storage, read> windows: array<Window>;
@group(0) @binding(5) var<storage, read_write> partials: array<vec4<i32>>;

// Four counters per bin: gradient high, gradient low, Hessian high, Hessian low.
var<workgroup> counters: array<atomic<u32>, 1024>;

fn load_bin(k: u32) -> u32 {
  if (sa.wide != 0u) {
    return bins[k];
  }
  return (bins[k / 2u] >> (16u * (k % 2u))) & 65535u;
}

@compute @workgroup_size(256)
fn hist_scatter(@builtin(local_invocation_id) lid: vec3<u32>, @builtin(workgroup_id) wid: vec3<u32>) {
  let t = lid.x;
  let w = windows[wid.x];
  let window_base = w.fs + w.base;
  var n_win = 0u;
  if (w.nbins > w.base) {
    n_win = min(WINDOW_BINS, w.nbins - w.base);
  }
  // Workgroup memory starts undefined: clear it here.
  for (var c = t; c < 4u * WINDOW_BINS; c += THREADS) {
    atomicStore(&counters[c], 0u);
  }
  workgroupBarrier();

  let slice_begin = wid.y * sa.rows_per_slice;
  var slice_rows = 0u;
  if (slice_begin < sa.n_node_rows) {
    slice_rows = min(sa.rows_per_slice, sa.n_node_rows - slice_begin);
  }
  let column = w.feature * sa.n_rows;
  for (var i = t; i < slice_rows; i += THREADS) {
    // Wrapping subtraction: ids below or above the window and the missing
    // sentinel all land at or past n_win.
    let b = load_bin(column + rows[slice_begin + i]) - window_base;
    if (b < n_win) {
      let q = grad[slice_begin + i];
      atomicAdd(&counters[4u * b], bitcast<u32>(i32(q.x >> 16u)));
      atomicAdd(&counters[4u * b + 1u], u32(q.x & 65535li));
      atomicAdd(&counters[4u * b + 2u], bitcast<u32>(i32(q.y >> 16u)));
      atomicAdd(&counters[4u * b + 3u], u32(q.y & 65535li));
    }
  }
  workgroupBarrier();

  for (var b = t; b < n_win; b += THREADS) {
    partials[wid.y * sa.total_bins + window_base + b] = vec4<i32>(
        bitcast<i32>(atomicLoad(&counters[4u * b])), bitcast<i32>(atomicLoad(&counters[4u * b + 1u])),
        bitcast<i32>(atomicLoad(&counters[4u * b + 2u])), bitcast<i32>(atomicLoad(&counters[4u * b + 3u])));
  }
}
