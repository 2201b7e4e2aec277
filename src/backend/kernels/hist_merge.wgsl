// Adds the slices' partial histograms in 64-bit integers, one thread per bin.

struct MergeArgs {
  slices: u32,
  total_bins: u32,
  pad0: u32,
  pad1: u32,
}

@group(0) @binding(0) var<uniform> ma: MergeArgs;
@group(0) @binding(1) var<storage, read> partials: array<vec4<i32>>;
@group(0) @binding(2) var<storage, read_write> hist: array<vec2<i64>>;

@compute @workgroup_size(LINEAR_THREADS)
fn hist_merge(@builtin(global_invocation_id) gid: vec3<u32>) {
  let b = gid.y * GRID_X + gid.x;
  if (b >= ma.total_bins) {
    return;
  }
  var grad_high = 0li;
  var grad_low = 0li;
  var hess_high = 0li;
  var hess_low = 0li;
  for (var s = 0u; s < ma.slices; s++) {
    let p = partials[s * ma.total_bins + b];
    grad_high += i64(p.x);
    grad_low += i64(bitcast<u32>(p.y));
    hess_high += i64(p.z);
    hess_low += i64(bitcast<u32>(p.w));
  }
  hist[b] = vec2<i64>(grad_high * 65536li + grad_low, hess_high * 65536li + hess_low);
}
