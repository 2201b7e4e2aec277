// Margins of a block of dense rows, one thread per row: every tree of
// [tree_begin, tree_end) is walked and its leaf added, in tree order, to the
// row's initial margins. Each addition is a correctly rounded binary32 sum, so
// the result equals the processor's bit for bit: normal operands with a normal
// result use the device's addition, every other case (zeros, subnormals,
// infinities, NaN, overflow) the integer addition `soft_add`.

struct PredictArgs {
  n_rows: u32,
  n_cols: u32,
  k: u32,
  tree_begin: u32,
  tree_end: u32,
  soft: u32,
  pad0: u32,
  pad1: u32,
}

struct PTree {
  root: u32,
  output: u32,
  vector: u32,
  pad: u32,
}

@group(0) @binding(0) var<uniform> pa: PredictArgs;
@group(0) @binding(1) var<storage, read> nodes: array<vec4<u32>>;
@group(0) @binding(2) var<storage, read> categories: array<u32>;
@group(0) @binding(3) var<storage, read> leaf_vectors: array<u32>;
@group(0) @binding(4) var<storage, read> trees: array<PTree>;
@group(0) @binding(5) var<storage, read> rows: array<u32>;
@group(0) @binding(6) var<storage, read_write> out: array<u32>;

fn exponent_of(b: u32) -> u32 {
  return (b >> 23u) & 0xFFu;
}

fn is_nan(b: u32) -> bool {
  return exponent_of(b) == 255u && (b & 0x7FFFFFu) != 0u;
}

// Order-preserving key: NaN lowest (0), -0 as +0.
fn key_of(value: u32) -> u32 {
  if (is_nan(value)) {
    return 0u;
  }
  var b = value;
  if (b == 0x80000000u) {
    b = 0u;
  }
  return b ^ (bitcast<u32>(bitcast<i32>(b) >> 31u) | 0x80000000u);
}

// The category id of a value that is not NaN and not below zero: truncation,
// saturating at 2^32 - 1 (-0 is category 0).
fn category_of(b: u32) -> u32 {
  if ((b & 0x80000000u) != 0u) {
    return 0u;
  }
  if (exponent_of(b) >= 159u) {
    return 0xFFFFFFFFu;
  }
  return u32(bitcast<f32>(b));
}

// Whether category `id` is in the set of categorical split `node`, laid out
// in `categories` as the processor lays it out: `node.y` words in,
// `node.w / 4` words long; a sorted list (flag 8 of `node.x`), a list to scan
// (flag 4) or a bitset.
fn in_set(node: vec4<u32>, id: u32) -> bool {
  let first = node.y;
  let length = node.w / 4u;
  if ((node.x & 8u) != 0u) {
    if (length == 0u) {
      return false;
    }
    var base = 0u;
    var n = length;
    while (n > 1u) {
      let half = n / 2u;
      base = select(base, base + half, categories[first + base + half] <= id);
      n -= half;
    }
    return categories[first + base] == id;
  }
  if ((node.x & 4u) != 0u) {
    for (var c = 0u; c < length; c++) {
      if (categories[first + c] == id) {
        return true;
      }
    }
    return false;
  }
  let word = id / 32u;
  return word < length && ((categories[first + word] >> (id % 32u)) & 1u) != 0u;
}

// IEEE binary32 addition in integers: round to nearest, ties to even, exact
// for subnormals.
fn soft_add(a: u32, b: u32) -> u32 {
  var x = a;
  var y = b;
  if ((b & 0x7FFFFFFFu) > (a & 0x7FFFFFFFu)) {
    x = b;
    y = a;
  }
  let ex_bits = exponent_of(x);
  let ey_bits = exponent_of(y);
  if (ex_bits == 255u) {
    if ((x & 0x7FFFFFu) != 0u) {
      return x | 0x400000u;
    }
    if (ey_bits == 255u) {
      if ((y & 0x7FFFFFu) != 0u) {
        return y | 0x400000u;
      }
      if (((x ^ y) & 0x80000000u) != 0u) {
        return 0x7FC00000u;
      }
    }
    return x;
  }
  if ((y & 0x7FFFFFFFu) == 0u) {
    if ((x & 0x7FFFFFFFu) == 0u) {
      return x & y;
    }
    return x;
  }
  let sign = x & 0x80000000u;
  var mx = (x & 0x7FFFFFu) << 6u;
  var my = (y & 0x7FFFFFu) << 6u;
  var e = max(ex_bits, 1u);
  let ey = max(ey_bits, 1u);
  if (ex_bits != 0u) {
    mx = mx | 0x20000000u;
  }
  if (ey_bits != 0u) {
    my = my | 0x20000000u;
  }
  let shift = e - ey;
  if (shift >= 32u) {
    my = select(0u, 1u, my != 0u);
  } else if (shift > 0u) {
    let lost = my & ((1u << shift) - 1u);
    my = (my >> shift) | select(0u, 1u, lost != 0u);
  }
  var m = 0u;
  if (((x ^ y) & 0x80000000u) == 0u) {
    m = mx + my;
    if ((m & 0x40000000u) != 0u) {
      m = (m >> 1u) | (m & 1u);
      e = e + 1u;
    }
  } else {
    m = mx - my;
    if (m == 0u) {
      return 0u;
    }
    let normalize = min(countLeadingZeros(m) - 2u, e - 1u);
    m = m << normalize;
    e = e - normalize;
  }
  let extra = m & 0x3Fu;
  m = m >> 6u;
  if (extra > 0x20u || (extra == 0x20u && (m & 1u) != 0u)) {
    m = m + 1u;
  }
  if ((m & 0x1000000u) != 0u) {
    m = m >> 1u;
    e = e + 1u;
  }
  if (e >= 255u) {
    return sign | 0x7F800000u;
  }
  if ((m & 0x800000u) == 0u) {
    return sign | m;
  }
  return sign | (e << 23u) | (m & 0x7FFFFFu);
}

fn add_f32(a: u32, b: u32) -> u32 {
  let ea = exponent_of(a);
  let eb = exponent_of(b);
  if (pa.soft == 0u && ea >= 1u && ea <= 254u && eb >= 1u && eb <= 254u) {
    let sum = bitcast<u32>(bitcast<f32>(a) + bitcast<f32>(b));
    let es = exponent_of(sum);
    if (es >= 1u && es <= 254u) {
      return sum;
    }
  }
  return soft_add(a, b);
}

// The leaf record a row reaches from `root`.
fn leaf_of(root: u32, row_start: u32) -> vec4<u32> {
  var node = nodes[root];
  var position = root;
  loop {
    if (node.z == position) {
      break;
    }
    let v = rows[row_start + node.x / 32u];
    var next = node.z;
    if ((node.w & 1u) != 0u) {
      if (is_nan(v)) {
        next = select(node.z + 1u, node.z, (node.w & 2u) != 0u);
      } else if ((v & 0x80000000u) != 0u && v != 0x80000000u) {
        // Below zero: no category, so the side of the unlisted ones.
        next = node.z + 1u;
      } else {
        next = select(node.z + 1u, node.z, in_set(node, category_of(v)));
      }
    } else {
      var value = v;
      if ((node.x & 16u) != 0u) {
        value = value ^ 0x80000000u;
      }
      next = select(node.z, node.z + 1u, key_of(value) > node.y);
    }
    position = next;
    node = nodes[position];
  }
  return node;
}

@compute @workgroup_size(LINEAR_THREADS)
fn forest_predict(@builtin(global_invocation_id) gid: vec3<u32>) {
  let r = gid.y * GRID_X + gid.x;
  if (r >= pa.n_rows) {
    return;
  }
  let row_start = r * pa.n_cols;
  let k = pa.k;
  var accumulator = 0u;
  if (k == 1u) {
    accumulator = out[r];
  }
  for (var t = pa.tree_begin; t < pa.tree_end; t++) {
    let tree = trees[t];
    let leaf = leaf_of(tree.root, row_start);
    if (tree.vector != 0u) {
      for (var j = 0u; j < k; j++) {
        out[r * k + j] = add_f32(out[r * k + j], leaf_vectors[leaf.w + j]);
      }
    } else if (k == 1u) {
      accumulator = add_f32(accumulator, leaf.w);
    } else {
      out[r * k + tree.output] = add_f32(out[r * k + tree.output], leaf.w);
    }
  }
  if (k == 1u) {
    out[r] = accumulator;
  }
}
