// TODO(gpu prediction): the batched forest walk.
@group(0) @binding(0) var<storage, read_write> out: array<f32>;

@compute @workgroup_size(LINEAR_THREADS)
fn forest_predict(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x < arrayLength(&out)) {
    out[gid.x] = 0.0;
  }
}
