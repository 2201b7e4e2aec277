// Puts the node's fixed-point gradient pairs in listing order, one thread per
// listed row, so that hist_scatter reads them sequentially.

struct GatherArgs {
  n: u32,
  pad0: u32,
  pad1: u32,
  pad2: u32,
}

@group(0) @binding(0) var<uniform> ga: GatherArgs;
@group(0) @binding(1) var<storage, read> rows: array<u32>;
@group(0) @binding(2) var<storage, read> gpair: array<vec2<i64>>;
@group(0) @binding(3) var<storage, read_write> gathered: array<vec2<i64>>;

@compute @workgroup_size(LINEAR_THREADS)
fn hist_gather(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = gid.y * GRID_X + gid.x;
  if (i >= ga.n) {
    return;
  }
  gathered[i] = gpair[rows[i]];
}
