// The signal-graph shapes of bench-reactive, on alien-signals, with the same sizes and
// write sequences. Prints one JSON object: { shape: nanoseconds per run }.
import { signal, computed, effect, effectScope, startBatch, endBatch } from 'alien-signals';

function check(ok, what) {
  if (!ok) throw new Error(`wrong result in ${what}`);
}

function write(s, v) {
  startBatch();
  s(v);
  endBatch();
}

function busy() {
  let a = 0;
  for (let i = 0; i < 100; i++) a++;
  return a;
}

// Each shape builds its graph once and returns the function that is timed.
const shapes = {
  deep_propagation() {
    const len = 50, iter = 50;
    const head = signal(0);
    let current = head;
    for (let i = 0; i < len; i++) {
      const c = current;
      current = computed(() => c() + 1);
    }
    const last = current;
    let calls = 0;
    effect(() => { last(); calls++; });
    return () => {
      for (let i = 0; i < iter; i++) {
        write(head, i);
        check(last() === len + i, 'deep propagation');
      }
    };
  },

  broad_propagation() {
    const width = 50, iter = 50;
    const head = signal(0);
    let last;
    let calls = 0;
    for (let i = 0; i < width; i++) {
      const current = computed(() => head() + i);
      const current2 = computed(() => current() + 1);
      effect(() => { current2(); calls++; });
      last = current2;
    }
    return () => {
      for (let i = 0; i < iter; i++) {
        write(head, i);
        check(last() === i + width, 'broad propagation');
      }
    };
  },

  diamond() {
    const width = 5, iter = 500;
    const head = signal(0);
    const current = [];
    for (let i = 0; i < width; i++) current.push(computed(() => head() + 1));
    const sum = computed(() => {
      let s = 0;
      for (const c of current) s += c();
      return s;
    });
    let calls = 0;
    effect(() => { sum(); calls++; });
    return () => {
      write(head, 1);
      check(sum() === 2 * width, 'diamond');
      for (let i = 0; i < iter; i++) {
        write(head, i);
        check(sum() === (i + 1) * width, 'diamond');
      }
    };
  },

  triangle() {
    const width = 10, iter = 100;
    const head = signal(0);
    let current = head;
    const list = [];
    for (let i = 0; i < width; i++) {
      const c = current;
      list.push(current);
      current = computed(() => c() + 1);
    }
    const sum = computed(() => {
      let s = 0;
      for (const r of list) s += r();
      return s;
    });
    let calls = 0;
    effect(() => { sum(); calls++; });
    const constant = (width * (width - 1)) / 2 + width;
    return () => {
      write(head, 1);
      check(sum() === constant, 'triangle');
      for (let i = 0; i < iter; i++) {
        write(head, i);
        check(sum() === constant - width + i * width, 'triangle');
      }
    };
  },

  mux() {
    const n = 100;
    const heads = Array.from({ length: n }, () => signal(0));
    const mux = computed(() => heads.map((h) => h()));
    const splited = heads
      .map((_, i) => computed(() => mux()[i]))
      .map((x) => computed(() => x() + 1));
    for (const s of splited) effect(() => { s(); });
    return () => {
      for (let i = 0; i < 10; i++) {
        write(heads[i], i);
        check(splited[i]() === i + 1, 'mux');
      }
      for (let i = 0; i < 10; i++) {
        write(heads[i], i * 2);
        check(splited[i]() === i * 2 + 1, 'mux');
      }
    };
  },

  unstable() {
    const head = signal(0);
    const dbl = computed(() => head() * 2);
    const inverse = computed(() => -head());
    const current = computed(() => {
      let result = 0;
      for (let i = 0; i < 20; i++) result += head() % 2 ? dbl() : inverse();
      return result;
    });
    let calls = 0;
    effect(() => { current(); calls++; });
    return () => {
      write(head, 1);
      check(current() === 40, 'unstable');
      for (let i = 0; i < 100; i++) {
        write(head, i);
        check(current() === (i % 2 ? i * 40 : i * -20), 'unstable');
      }
    };
  },

  avoidable_propagation() {
    const head = signal(0);
    const c1 = computed(() => head());
    const c2 = computed(() => { c1(); return 0; });
    const c3 = computed(() => { busy(); return c2() + 1; });
    const c4 = computed(() => c3() + 2);
    const c5 = computed(() => c4() + 3);
    effect(() => { c5(); busy(); });
    return () => {
      write(head, 1);
      check(c5() === 6, 'avoidable propagation');
      for (let i = 0; i < 1000; i++) {
        write(head, i);
        check(c5() === 6, 'avoidable propagation');
      }
    };
  },

  repeated_observers() {
    const size = 30;
    const head = signal(0);
    const current = computed(() => {
      let result = 0;
      for (let i = 0; i < size; i++) result += head();
      return result;
    });
    let calls = 0;
    effect(() => { current(); calls++; });
    return () => {
      write(head, 1);
      check(current() === size, 'repeated observers');
      for (let i = 0; i < 100; i++) {
        write(head, i);
        check(current() === i * size, 'repeated observers');
      }
    };
  },
};

// Builds the layered graph and updates it once per run; the scope is disposed after
// each run, outside the measured time.
function cellx(layers) {
  let dispose = null;
  const run = () => {
    dispose = effectScope(() => {
      const s1 = signal(1), s2 = signal(2), s3 = signal(3), s4 = signal(4);
      let p1 = s1, p2 = s2, p3 = s3, p4 = s4;
      for (let i = 0; i < layers; i++) {
        const [q1, q2, q3, q4] = [p1, p2, p3, p4];
        const m1 = computed(() => q2());
        const m2 = computed(() => q1() - q3());
        const m3 = computed(() => q2() + q4());
        const m4 = computed(() => q3());
        effect(() => { m1(); });
        effect(() => { m2(); });
        effect(() => { m3(); });
        effect(() => { m4(); });
        [p1, p2, p3, p4] = [m1, m2, m3, m4];
      }
      const before = [p1(), p2(), p3(), p4()];
      startBatch();
      s1(4); s2(3); s3(2); s4(1);
      endBatch();
      const after = [p1(), p2(), p3(), p4()];
      if (before.length + after.length !== 8) throw new Error('cellx');
    });
  };
  return { run, after: () => { dispose(); dispose = null; } };
}

function measure(run, after = () => {}, minMs = 1000) {
  const now = () => Number(process.hrtime.bigint());
  // Warm-up: let the JIT settle.
  const warmEnd = now() + 300e6;
  while (now() < warmEnd) { run(); after(); }
  let total = 0, runs = 0;
  while (total < minMs * 1e6 || runs < 10) {
    const t0 = now();
    run();
    total += now() - t0;
    runs++;
    after();
  }
  return total / runs;
}

const filter = process.argv[2] ? new RegExp(process.argv[2]) : null;
const results = {};
for (const [name, make] of Object.entries(shapes)) {
  if (filter && !filter.test(name)) continue;
  let fn;
  const stop = effectScope(() => { fn = make(); });
  results[name] = measure(fn);
  stop();
}
for (const layers of [1000, 2500, 5000]) {
  const name = `cellx/${layers}`;
  if (filter && !filter.test(name)) continue;
  const c = cellx(layers);
  results[name] = measure(c.run, c.after);
}
console.log(JSON.stringify(results));
