// The standard signal-graph shapes on the reactive runtime. The same shapes, with the
// same sizes and write sequences, are in js/bench.mjs; run.sh runs both.
//
// Every write goes through batch(), which drains the effects it disturbed before it
// returns (the synchronous equivalent of a write outside a batch elsewhere), and uses
// set_if_changed so that equal writes propagate nothing on either side.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "kiv/reactive/reactive.hpp"

using namespace kiv::reactive;

namespace {

// Any wrong result aborts the whole process, so a shape that propagates incorrectly never reports
// a time.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench-reactive: wrong result in %s\n", what);
        std::abort();
    }
}

// The value is moved into set_if_changed inside a batch. An equal value therefore propagates
// nothing, and the drain happens before write returns.
template <class T>
void write(const Signal<T>& s, T v) {
    batch([&] { s.set_if_changed(std::move(v)); });
}

// This does a fixed loop of 100 increments, and DoNotOptimize keeps its result alive. It gives a
// memo or effect a real cost, so reruns that could have been skipped show up in the timing.
int busy() {
    int a = 0;
    for (int i = 0; i < 100; ++i) a++;
    benchmark::DoNotOptimize(a);
    return a;
}

// Runs `body(state)` with everything it creates under one owner, disposed afterwards.
template <class F>
void scoped(F&& body) {
    OwnerKey o = Owner::create();
    with_owner(o, std::forward<F>(body));
    Owner::dispose(o);
}

// This builds a chain of 50 memos, each adding 1 to the one before it, with one effect on the
// last. After write(head, i) the last memo must be 50 + i, for example 53 for i = 3.
void BM_DeepPropagation(benchmark::State& state) {
    constexpr int len = 50, iter = 50;
    scoped([&] {
        auto head = Signal<int>::create(0);
        // read is reassigned after each memo is created. Because each memo's lambda copies read by
        // value, it captures the reader of the previous link, so memo k reads memo k - 1.
        std::function<int()> read = [head] { return head.get(); };
        std::vector<Memo<int>> chain;
        for (int i = 0; i < len; ++i) {
            chain.push_back(Memo<int>::create([read] { return read() + 1; }));
            Memo<int> m = chain.back();
            read = [m] { return m.get(); };
        }
        Memo<int> current = chain.back();
        int calls = 0;
        // The effect only subscribes to the chain's end. Its call count is kept but never checked.
        Effect::create([&] {
            (void)current.get();
            ++calls;
        });
        for (auto _ : state) {
            for (int i = 0; i < iter; ++i) {
                write(head, i);
                check(current.get() == len + i, "deep propagation");
            }
        }
    });
}

// This builds 50 independent branches of two memos and one effect each, all hanging off head. In
// the last branch, i = 49, the result is head + 49 + 1, which is i + 50.
void BM_BroadPropagation(benchmark::State& state) {
    constexpr int width = 50, iter = 50;
    scoped([&] {
        auto head = Signal<int>::create(0);
        std::vector<Memo<int>> lasts;
        int calls = 0;
        for (int i = 0; i < width; ++i) {
            auto current = Memo<int>::create([head, i] { return head.get() + i; });
            auto current2 = Memo<int>::create([current] { return current.get() + 1; });
            Effect::create([current2, &calls] {
                (void)current2.get();
                ++calls;
            });
            lasts.push_back(current2);
        }
        Memo<int> last = lasts.back();
        for (auto _ : state) {
            for (int i = 0; i < iter; ++i) {
                write(head, i);
                check(last.get() == i + width, "broad propagation");
            }
        }
    });
}

// Five memos each compute head + 1, and a single memo sums them, so there are five paths from head
// to sum. With head = i the sum is 5 * (i + 1), and head = 1 gives 10, which is 2 * width.
void BM_Diamond(benchmark::State& state) {
    constexpr int width = 5, iter = 500;
    scoped([&] {
        auto head = Signal<int>::create(0);
        std::vector<Memo<int>> current;
        for (int i = 0; i < width; ++i) current.push_back(Memo<int>::create([head] { return head.get() + 1; }));
        auto sum = Memo<int>::create([current] {
            int s = 0;
            for (auto& c : current) s += c.get();
            return s;
        });
        int calls = 0;
        Effect::create([&] {
            (void)sum.get();
            ++calls;
        });
        for (auto _ : state) {
            // Each round starts by setting head to 1. That is a real change from the 499 left by
            // the previous round, so every round performs the same sequence of writes.
            write(head, 1);
            check(sum.get() == 2 * width, "diamond");
            for (int i = 0; i < iter; ++i) {
                write(head, i);
                check(sum.get() == (i + 1) * width, "diamond");
            }
        }
    });
}

// list holds the reader of head and the readers of the first nine memos, where memo k yields head
// + k. Summing the ten readers gives 10 * head + 45: 55 for head = 1, and 45 + 10 * i for head =
// i, which matches constant - width + i * width.
void BM_Triangle(benchmark::State& state) {
    constexpr int width = 10, iter = 100;
    scoped([&] {
        auto head = Signal<int>::create(0);
        std::vector<std::function<int()>> list;
        std::function<int()> current = [head] { return head.get(); };
        for (int i = 0; i < width; ++i) {
            list.push_back(current);
            auto c = current;
            auto m = Memo<int>::create([c] { return c() + 1; });
            current = [m] { return m.get(); };
        }
        // The tenth memo, which yields head + 10, is not in list, so sum never reads it.
        auto sum = Memo<int>::create([list] {
            int s = 0;
            for (auto& r : list) s += r();
            return s;
        });
        int calls = 0;
        Effect::create([&] {
            (void)sum.get();
            ++calls;
        });
        const int constant = width * (width - 1) / 2 + width;  // head = 1
        for (auto _ : state) {
            write(head, 1);
            check(sum.get() == constant, "triangle");
            for (int i = 0; i < iter; ++i) {
                write(head, i);
                check(sum.get() == constant - width + i * width, "triangle");
            }
        }
    });
}

// One hundred signals feed a single vector memo. Each pick memo reads one slot of that vector and
// adds 1 in its own memo, so writing heads[i] recomputes the vector but gives a new value only to
// pick i. When a write equals the current value, set_if_changed propagates nothing: for example, i
// = 0 always writes 0.
void BM_Mux(benchmark::State& state) {
    constexpr int n = 100;
    scoped([&] {
        std::vector<Signal<int>> heads;
        for (int i = 0; i < n; ++i) heads.push_back(Signal<int>::create(0));
        auto mux = Memo<std::vector<int>>::create([heads] {
            std::vector<int> v;
            v.reserve(heads.size());
            for (auto& h : heads) v.push_back(h.get());
            return v;
        });
        std::vector<Memo<int>> splited;
        for (int i = 0; i < n; ++i) {
            auto pick = Memo<int>::create([mux, i] { return mux.with([i](const std::vector<int>& v) { return v[i]; }); });
            splited.push_back(Memo<int>::create([pick] { return pick.get() + 1; }));
        }
        for (auto& s : splited) Effect::create([s] { (void)s.get(); });
        for (auto _ : state) {
            for (int i = 0; i < 10; ++i) {
                write(heads[i], i);
                check(splited[i].get() == i + 1, "mux");
            }
            for (int i = 0; i < 10; ++i) {
                write(heads[i], i * 2);
                check(splited[i].get() == i * 2 + 1, "mux");
            }
        }
    });
}

void BM_Unstable(benchmark::State& state) {
    scoped([&] {
        auto head = Signal<int>::create(0);
        auto dbl = Memo<int>::create([head] { return head.get() * 2; });
        auto inverse = Memo<int>::create([head] { return -head.get(); });
        // The result depends on head's parity. Each write switches current between reading dbl 20
        // times and reading inverse 20 times, so its set of dependencies changes on every write.
        // For odd i the result is 20 * 2i = 40i, for even i it is 20 * -i = -20i, and for head = 1
        // it is 40.
        auto current = Memo<int>::create([=] {
            int result = 0;
            for (int i = 0; i < 20; ++i) result += head.get() % 2 ? dbl.get() : inverse.get();
            return result;
        });
        int calls = 0;
        Effect::create([&] {
            (void)current.get();
            ++calls;
        });
        for (auto _ : state) {
            write(head, 1);
            check(current.get() == 40, "unstable");
            for (int i = 0; i < 100; ++i) {
                write(head, i);
                check(current.get() == (i % 2 ? i * 40 : i * -20), "unstable");
            }
        }
    });
}

void BM_AvoidablePropagation(benchmark::State& state) {
    scoped([&] {
        auto head = Signal<int>::create(0);
        auto c1 = Memo<int>::create([head] { return head.get(); });
        // c2 always returns 0 whatever head is, so c3, c4, c5 and the effect, each of which calls
        // busy(), keep their values. c5 is always 0 + 1 + 2 + 3 = 6.
        auto c2 = Memo<int>::create([c1] {
            (void)c1.get();
            return 0;
        });
        auto c3 = Memo<int>::create([c2] {
            busy();
            return c2.get() + 1;
        });
        auto c4 = Memo<int>::create([c3] { return c3.get() + 2; });
        auto c5 = Memo<int>::create([c4] { return c4.get() + 3; });
        Effect::create([c5] {
            (void)c5.get();
            busy();
        });
        for (auto _ : state) {
            write(head, 1);
            check(c5.get() == 6, "avoidable propagation");
            for (int i = 0; i < 1000; ++i) {
                write(head, i);
                check(c5.get() == 6, "avoidable propagation");
            }
        }
    });
}

void BM_RepeatedObservers(benchmark::State& state) {
    constexpr int size = 30;
    scoped([&] {
        auto head = Signal<int>::create(0);
        // The memo reads head 30 times in one run, so the result is 30 * head. The same dependency
        // is tracked repeatedly within a single computation.
        auto current = Memo<int>::create([head] {
            int result = 0;
            for (int i = 0; i < size; ++i) result += head.get();
            return result;
        });
        int calls = 0;
        Effect::create([&] {
            (void)current.get();
            ++calls;
        });
        for (auto _ : state) {
            write(head, 1);
            check(current.get() == size, "repeated observers");
            for (int i = 0; i < 100; ++i) {
                write(head, i);
                check(current.get() == i * size, "repeated observers");
            }
        }
    });
}

// Builds `layers` layers of four cells each over four signals, with an effect on every
// cell, then writes the four signals in one batch and reads the last layer.
void BM_Cellx(benchmark::State& state) {
    // The number of layers comes from the benchmark argument: 1000, 2500 or 5000. The whole graph
    // is built, written and read inside each timed iteration.
    const int layers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        OwnerKey o = Owner::create();
        with_owner(o, [&] {
            auto s1 = Signal<int>::create(1), s2 = Signal<int>::create(2), s3 = Signal<int>::create(3),
                 s4 = Signal<int>::create(4);
            using Reader = std::function<int()>;
            Reader p1 = [s1] { return s1.get(); }, p2 = [s2] { return s2.get(); }, p3 = [s3] { return s3.get(); },
                   p4 = [s4] { return s4.get(); };
            // The last array holds pointers into cells. The reserve below keeps push_back from
            // reallocating, so those pointers, and the layer pointer, stay valid while layers are
            // added.
            Memo<int>* last[4] = {};
            std::vector<Memo<int>> cells;
            cells.reserve(static_cast<std::size_t>(layers) * 4);
            for (int i = 0; i < layers; ++i) {
                // Each layer computes (p2, p1 - p3, p2 + p4, p3) from the readers of the layer
                // before it. From the signals (1, 2, 3, 4), the first layer yields (2, -2, 6, 3).
                cells.push_back(Memo<int>::create([p2] { return p2(); }));
                cells.push_back(Memo<int>::create([p1, p3] { return p1() - p3(); }));
                cells.push_back(Memo<int>::create([p2, p4] { return p2() + p4(); }));
                cells.push_back(Memo<int>::create([p3] { return p3(); }));
                Memo<int>* layer = &cells[cells.size() - 4];
                for (int k = 0; k < 4; ++k) {
                    Memo<int> m = layer[k];
                    Effect::create([m] { (void)m.get(); });
                }
                // The readers are reassigned to this layer's memos, so the next layer depends on
                // this one and each change runs through every layer.
                Memo<int> m1 = layer[0], m2 = layer[1], m3 = layer[2], m4 = layer[3];
                p1 = [m1] { return m1.get(); };
                p2 = [m2] { return m2.get(); };
                p3 = [m3] { return m3.get(); };
                p4 = [m4] { return m4.get(); };
                for (int k = 0; k < 4; ++k) last[k] = &layer[k];
            }
            // The last layer is read before and after one batch that writes all four signals. Each
            // get goes through the whole depth of the graph.
            const int before[4] = {last[0]->get(), last[1]->get(), last[2]->get(), last[3]->get()};
            benchmark::DoNotOptimize(before);
            batch([&] {
                s1.set(4);
                s2.set(3);
                s3.set(2);
                s4.set(1);
            });
            const int after[4] = {last[0]->get(), last[1]->get(), last[2]->get(), last[3]->get()};
            benchmark::DoNotOptimize(after);
        });
        // Disposal runs with timing paused, so only building the graph, reading it and writing it
        // are measured.
        state.PauseTiming();
        Owner::dispose(o);
        state.ResumeTiming();
    }
}

}  // namespace

// Name() sets the label each benchmark reports in place of the function name.
BENCHMARK(BM_DeepPropagation)->Name("deep_propagation");
BENCHMARK(BM_BroadPropagation)->Name("broad_propagation");
BENCHMARK(BM_Diamond)->Name("diamond");
BENCHMARK(BM_Triangle)->Name("triangle");
BENCHMARK(BM_Mux)->Name("mux");
BENCHMARK(BM_Unstable)->Name("unstable");
BENCHMARK(BM_AvoidablePropagation)->Name("avoidable_propagation");
BENCHMARK(BM_RepeatedObservers)->Name("repeated_observers");
BENCHMARK(BM_Cellx)->Name("cellx")->Arg(1000)->Arg(2500)->Arg(5000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
